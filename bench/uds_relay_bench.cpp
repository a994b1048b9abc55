// A local-wireless host sending one 1478-byte data message to 15 nodes
// (SendTo to every node) and relaying one from node 2 to the other 14, in
// microseconds per message, beside the same number of bare sendto calls of
// the same datagram. Loopback only; no network thread runs.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_median.h"
#include "net/uds_internal.h"

namespace {

// Builds a hosting state by hand, with loopback UDP sockets in place of the other nodes, and times
// the send and relay paths beside plain sendto loops. main fills in the node addresses under the
// state's mutex and then stores the host's socket, both before the first message. Each run adds
// one time per message to four lists, which report reduces to a median and a spread.
constexpr int kMessages = 2000;
constexpr int kRuns = 9;

double seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int udp_on_loopback(sockaddr_in *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays 0, so the system picks a free one, and getsockname below reads back which it
    // was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (bound)
        *bound = a;
    return fd;
}

void report(const char *name, const std::vector<double> &us) {
    BenchSpread s = bench_spread(us);
    std::printf("%-46s median %8.2f us per message (spread %.0f %%)\n", name, s.median, s.percent());
}

} // namespace

int main() {
    UdsState &st = uds_state();
    sockaddr_in sinks[kUdsNodes] = {};
    std::vector<int> sink_fds;
    // Node n uses index n - 1, so the host's own entry, index 0, stays zeroed. Nothing reads these
    // sockets: once a receive buffer is full, further datagrams to it are dropped, for the kernel
    // paths and the bare calls alike.
    for (int n = 2; n <= kUdsNodes; n++)
        sink_fds.push_back(udp_on_loopback(&sinks[n - 1]));
    int host_fd = udp_on_loopback(nullptr);
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.status = {};
        st.status.status = kUdsHosting;
        st.status.own_node = 1;
        st.network[kNetMostNodes] = st.status.most_nodes = kUdsNodes;
        for (int n = 2; n <= kUdsNodes; n++) {
            st.node_address[n - 1] = sinks[n - 1];
            st.last_heard[n - 1] = 1;
            uds_node_add(n);
        }
    }
    st.socket.store(host_fd);

    std::vector<uint8_t> game(kUdsDataMax, 0x6B);
    // The datagram a relay sends, for the bare calls.
    const uint8_t head[14] = {'K', 'D', 'U', '1', kUdsData, 0, 2, 0, 0xFF, 0xFF, 1, 0,
                              static_cast<uint8_t>(kUdsDataMax & 0xFF), static_cast<uint8_t>(kUdsDataMax >> 8)};
    // The 14-byte header is followed by the payload. Its last two bytes are the length, low byte
    // first: 1478 is 0x05C6, stored as 0xC6 0x05, and the whole datagram is 1492 bytes.
    std::vector<uint8_t> datagram(sizeof head + kUdsDataMax, 0x6B);
    std::memcpy(datagram.data(), head, sizeof head);
    // This is node 2's address, which has to agree with the sender number 2 in the header.
    sockaddr_in from = sinks[1];

    std::vector<double> send_all, bare15, relay, bare14;
    for (int run = 0; run < kRuns; run++) {
        double t0 = seconds();
        for (int i = 0; i < kMessages; i++) {
            std::lock_guard<std::mutex> lock(st.mutex);
            uds_send_data(kUdsEveryNode, 1, 0, game.data(), kUdsDataMax);
        }
        double t1 = seconds();
        for (int i = 0; i < kMessages; i++)
            for (int n = 2; n <= kUdsNodes; n++)
                sendto(host_fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&sinks[n - 1]), sizeof(sockaddr_in));
        double t2 = seconds();
        // Called without st.mutex held, unlike uds_send_data above.
        for (int i = 0; i < kMessages; i++)
            uds_receive_message(from, datagram.data(), datagram.size());
        double t3 = seconds();
        // Starts at node 3, since a relayed message does not go back to node 2, its sender.
        for (int i = 0; i < kMessages; i++)
            for (int n = 3; n <= kUdsNodes; n++)
                sendto(host_fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr *>(&sinks[n - 1]), sizeof(sockaddr_in));
        double t4 = seconds();
        // Seconds per run become microseconds per message: 0.06 s for 2,000 messages is 30 us.
        send_all.push_back((t1 - t0) / kMessages * 1e6);
        bare15.push_back((t2 - t1) / kMessages * 1e6);
        relay.push_back((t3 - t2) / kMessages * 1e6);
        bare14.push_back((t4 - t3) / kMessages * 1e6);
    }
    std::printf("uds relay: %d messages of %u bytes, %d runs\n", kMessages, kUdsDataMax, kRuns);
    report("host SendTo 0xFFFF to 15 nodes", send_all);
    report("15 bare sendto calls", bare15);
    report("host relays node 2's 0xFFFF to 14 nodes", relay);
    report("14 bare sendto calls", bare14);
    // Taken out of the shared state before the close, so the state does not keep a closed
    // descriptor.
    st.socket.store(-1);
    close(host_fd);
    for (int fd : sink_fds)
        close(fd);
    return 0;
}
