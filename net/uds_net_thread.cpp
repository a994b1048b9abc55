// The local-wireless network thread: receives datagrams, drives the online
// room client, and once a second pings peers, drops silent ones, advertises a
// hosted network, searches for hosts and writes the statistics lines. Join
// address names are looked up here, off the state mutex.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "net/room.h"
#include "net/uds_internal.h"

namespace {

// Seconds without a message before a peer counts as gone. The test is a strict greater-than, made
// about once a second for both the host's players and a client's host, so several lost pings in a
// row are tolerated.
constexpr double kSilentPeer = 6.0;
constexpr double kStatsPeriod = 30.0;
constexpr double kNameRefresh = 10.0;
constexpr double kSearchAfterScan = 10.0;
constexpr int kPollMs = 100;

// The payload is a node number followed by this side's clock as a raw double. The peer echoes the
// bytes unchanged, so on_pong subtracts two readings of the same clock and the machines' clocks
// need not agree.
void send_ping(const sockaddr_in &to, uint16_t node, double now) {
    uint8_t ping[10];
    uds_wr16(ping, node);
    std::memcpy(ping + 2, &now, sizeof now);
    uds_send_message(to, kUdsPing, ping, sizeof ping);
}

// Peer text is printable ASCII here, whatever the table holds.
void node_name(const uint8_t *entry, char out[kNodeNameUnits + 1]) {
    // Stops at a zero unit or after kNodeNameUnits; the extra byte in out leaves room for the
    // terminator even when the name fills its field.
    size_t i = 0;
    for (; i < kNodeNameUnits; i++) {
        uint16_t unit = uds_rd16(entry + kNodeName + 2 * i);
        if (!unit)
            break;
        out[i] = unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '?';
    }
    out[i] = 0;
}

void stats_line(UdsState &st, const char *label, int node, double span) {
    const UdsNodeStats &s = st.stats[node - 1];
    char name[kNodeNameUnits + 1];
    node_name(st.nodes[node - 1], name);
    char ping[160];
    // With no pongs the average would divide by zero, hence the separate wording. A ping_sum of
    // 0.06 over 3 pongs prints 20.0 ms.
    if (s.pongs)
        std::snprintf(ping, sizeof ping, "ping %.1f ms (%.1f to %.1f), %u of %u answered",
                      s.ping_sum / s.pongs * 1000, s.ping_shortest * 1000, s.ping_longest * 1000, s.pongs,
                      s.pings_sent);
    else
        std::snprintf(ping, sizeof ping, "no pings answered (%u sent)", s.pings_sent);
    // On a client, node 1 is the host and its address lives in host_address; node_address is
    // filled by on_join while hosting.
    const sockaddr_in &address = node == 1 && st.status.status != kUdsHosting ? st.host_address
                                                                             : st.node_address[node - 1];
    char path[64] = "";
    room_member_path(address, path, sizeof path);
    char online[80] = "";
    if (path[0])
        std::snprintf(online, sizeof online, "; online, %s", path);
    std::fprintf(stderr,
                 "uds: [net] %s %d (%s), the last %.0f s: sent %u packets (%.1f KB), received %u (%.1f KB); %s%s\n",
                 label, node, name, span, s.packets_sent, static_cast<double>(s.bytes_sent) / 1024,
                 s.packets_received, static_cast<double>(s.bytes_received) / 1024, ping, online);
}

// The first call, with stats_time still 0, just starts the period. Later calls return until 30
// seconds have passed, then print and let uds_stats_clear begin the next period, so each line
// covers its own span and not a running total.
void statistics(UdsState &st, double now) {
    if (st.stats_time == 0) {
        st.stats_time = now;
        return;
    }
    double span = now - st.stats_time;
    if (span < kStatsPeriod)
        return;
    if (st.status.status == kUdsHosting) {
        for (int n = 2; n <= kUdsNodes; n++)
            if (st.last_heard[n - 1] > 0)
                stats_line(st, "player", n, span);
    } else if (st.status.status == kUdsConnected || st.status.status == kUdsSpectator) {
        stats_line(st, "host, node", 1, span);
    }
    UdsTestNet &tn = st.testnet;
    if (tn.on.load()) {
        uint32_t dropped;
        {
            // Reading and zeroing under one lock keeps a drop counted in between from being lost;
            // the printing waits until the lock is released.
            std::lock_guard<std::mutex> lock(tn.mutex);
            dropped = tn.dropped;
            tn.dropped = 0;
        }
        if (tn.loss > 0)
            std::fprintf(stderr, "uds: [net] test network: %u packets dropped\n", dropped);
    }
    uds_stats_clear(now);
}

// The join-address names due for a look-up, resolved without the state
// mutex and stored under it.
void refresh_names(UdsState &st, double now) {
    // Names are copied out because the table may change while the mutex is free. Each copy takes
    // 256 bytes, so e.host must be at least that long.
    char due[kUdsNameCache][256];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        for (int i = 0; i < st.name_count; i++) {
            const UdsNameEntry &e = st.names[i];
            // Due means not tried yet, last looked up ten or more seconds ago, or stamped later
            // than now because the clock went back.
            if (!e.tried || now - e.looked_up >= kNameRefresh || now < e.looked_up)
                std::memcpy(due[count++], e.host, sizeof due[0]);
        }
    }
    for (int i = 0; i < count; i++) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        // A look-up can block for seconds, so it must stay outside the mutex or message handling
        // would wait for it.
        bool ok = getaddrinfo(due[i], nullptr, &hints, &found) == 0 && found;
        in_addr address{};
        if (ok)
            address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
        if (found)
            freeaddrinfo(found);
        std::lock_guard<std::mutex> lock(st.mutex);
        // Entries are matched by name, not by the earlier index, since they may have moved or gone
        // during the look-up. A failure also overwrites an earlier good address with zero.
        for (int j = 0; j < st.name_count; j++) {
            UdsNameEntry &e = st.names[j];
            if (std::strcmp(e.host, due[i]) != 0)
                continue;
            e.tried = true;
            e.resolved = ok;
            e.address = address;
            e.looked_up = now;
        }
        // Remembers the last name that failed, so one bad name is not reported again at each
        // ten-second retry.
        if (!ok && std::strcmp(st.failed_host, due[i]) != 0) {
            std::memcpy(st.failed_host, due[i], sizeof st.failed_host);
            st.failed_host[sizeof st.failed_host - 1] = 0;
            std::fprintf(stderr, "uds: a Join address is not found: it is not an address or a known name\n");
        }
    }
}

} // namespace

// Runs with the state mutex held by uds_net_thread. The branch is picked from the status at entry,
// although uds_host_gone can change it on the way; statistics then sees the new status and prints
// no host line.
void uds_net_second(double now) {
    UdsState &st = uds_state();
    uint32_t status = st.status.status;
    int players = st.network[kNetNodeCount];
    int most = st.network[kNetMostNodes];
    if (status == kUdsHosting) {
        for (int n = 2; n <= kUdsNodes; n++) {
            if (st.last_heard[n - 1] <= 0)
                continue;
            if (now - st.last_heard[n - 1] > kSilentPeer) {
                // Order matters: last_heard is zeroed so the lost node gets no table, and the node
                // is removed first so the others receive the updated one.
                st.last_heard[n - 1] = 0;
                uds_node_remove(n);
                uds_send_nodes(0);
                std::fprintf(stderr, "uds: node %d stopped answering: left\n", n);
                uds_signal_status();
            } else {
                // The number sent is the recipient's own, so the echoed pong tells on_pong which
                // statistics slot to update.
                send_ping(st.node_address[n - 1], static_cast<uint16_t>(n), now);
                st.stats[n - 1].pings_sent++;
            }
        }
        uint8_t record[kUdsRecordBytes];
        uds_record_of(record);
        uint16_t port = htons(uds_base_port());
        sockaddr_in everyone{};
        everyone.sin_family = AF_INET;
        everyone.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        everyone.sin_port = port;
        uds_send_message(everyone, kUdsBeacon, record, sizeof record);
        sockaddr_in bcast[kUdsBroadcastMax];
        int nb = uds_broadcast_addresses(bcast);
        for (int i = 0; i < nb; i++) {
            bcast[i].sin_port = port;
            uds_send_message(bcast[i], kUdsBeacon, record, sizeof record);
        }
        // The counts are read afresh because a removal above may have lowered the node count since
        // players was set.
        room_keepalive(1, record, sizeof record, st.network[kNetNodeCount], st.network[kNetMostNodes], nullptr);
        statistics(st, now);
    } else if (status == kUdsConnected || status == kUdsSpectator) {
        if (now - st.host_heard > kSilentPeer) {
            uds_host_gone("it stopped answering");
        } else {
            send_ping(st.host_address, st.status.own_node, now);
            st.stats[0].pings_sent++;
        }
        room_keepalive(0, nullptr, 0, players, most, &st.host_address);
        statistics(st, now);
    } else if (status == kUdsConnecting) {
        room_keepalive(0, nullptr, 0, players, most, &st.host_address);
        uds_stats_clear(now);
    } else {
        room_keepalive(0, nullptr, 0, players, most, nullptr);
        // Searching continues for ten seconds after the last request for beacons; zero means none
        // was made.
        if (status == kUdsNotConnected && st.beacons_asked > 0 && now - st.beacons_asked < kSearchAfterScan)
            uds_search();
        uds_stats_clear(now);
    }
}

void uds_net_thread() {
    UdsState &st = uds_state();
    int wake = room_wake_fd();
    uint8_t buffer[kUdsMessageMax];
    // The first pass steps at once, whatever an earlier run's thread left.
    st.second_step = 0;
    while (st.net_running.load()) {
        // poll, not select: a descriptor above 1023 would write past an fd_set.
        pollfd fds[2] = {};
        // Loaded anew each pass so a replaced socket is picked up. poll ignores a negative
        // descriptor, and the wake descriptor is left out when it is negative.
        int fd = st.socket.load(std::memory_order_acquire);
        fds[0].fd = fd;
        fds[0].events = POLLIN;
        fds[1].fd = wake;
        fds[1].events = POLLIN;
        int ready = poll(fds, wake >= 0 ? 2 : 1, kPollMs);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            // At most one datagram is read per pass. MSG_DONTWAIT matters because poll can report
            // a socket readable and the read still find nothing, which would otherwise block the
            // thread.
            ssize_t got = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                                   &from_len);
            if (got > 5 && std::memcmp(buffer, kUdsMagic, 4) == 0 && from.sin_family == AF_INET)
                uds_receive_message(from, buffer, static_cast<size_t>(got));
        }
        // The state mutex must be free here: uds_deliver_online and uds_peer_left lock it
        // themselves, and it is not recursive.
        room_online_step();
        double now = uds_now();
        if (now - st.second_step >= 1.0 || now < st.second_step) {
            refresh_names(st, now);
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                uds_net_second(now);
            }
            // Set to now instead of advanced by one, so a three-second delay leads to one step and
            // not three.
            st.second_step = now;
            st.second_steps.fetch_add(1);
        }
        st.passes.fetch_add(1);
    }
}
