// The local-wireless network as the game sees it: node bookkeeping on the
// host, every received message on both sides, game data into the binds'
// rings, and the networks heard by scanning.
#include <arpa/inet.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "kernel/kernel_objects.h"
#include "main/env_switch.h"
#include "net/room.h"
#include "net/uds_internal.h"

namespace {

EnvSwitch s_trace{"TRV_UDS_TRACE"};
// Null selects the system's monotonic clock in uds_now.
std::atomic<UdsClockFn> s_clock{nullptr};

constexpr double kAnswerGap = 0.25;   // per source
constexpr int kAnswersPerSecond = 64; // in all
constexpr double kOnlinePreferLocal = 4.0;

// The table is indexed by the kind byte from the wire, so its order must follow the values of the
// message kinds; a value past the end gives the question mark.
const char *kind_name(uint8_t kind) {
    static const char *const kNames[] = {"?",     "search", "beacon", "join", "joined", "reject",
                                         "nodes", "data",   "leave",  "bye",  "ping",   "pong"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}


// Both fields stay in network byte order, which is enough for equality. The port counts too, so
// two players behind one IP address remain distinct.
bool same_address(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool connected(const UdsState &st) {
    return st.status.status == kUdsConnected || st.status.status == kUdsSpectator;
}

bool from_host(const UdsState &st, const sockaddr_in &from) { return same_address(st.host_address, from); }

// The parameter is unsigned, so a negative int passed in becomes a huge number and fails the same
// upper test.
bool node_id_valid(uint32_t n) { return n >= 1 && n <= kUdsNodes; }

// Anyone on the network sends these records: the most-nodes byte bounds loops
// over node ids and the application length a copy of 0x40 + n bytes.
void clamp_network(uint8_t *network) {
    // The reference edits the record in place: 0 or 1 becomes 2, and a value above kUdsNodes
    // becomes kUdsNodes.
    uint8_t &most = network[kNetMostNodes];
    if (most < 2)
        most = 2;
    if (most > kUdsNodes)
        most = kUdsNodes;
    if (network[kNetAppLength] > kNetAppMax)
        network[kNetAppLength] = kNetAppMax;
}

// The record must hold kUdsRecordBytes, which the callers check first. Node ids are copied as they
// came; uds_status_from_nodes, called afterwards, sorts out the invalid ones.
void take_record(UdsState &st, const uint8_t *record) {
    std::memcpy(st.network, record, kNetworkInfoBytes);
    clamp_network(st.network);
    std::memcpy(st.nodes, record + kNetworkInfoBytes, sizeof st.nodes);
}


void clear_status_keep_node(UdsState &st, uint32_t status, uint32_t reason) {
    // Saved first because the assignment below wipes the whole status, including the pending
    // change mask.
    uint16_t own = st.status.own_node;
    st.status = {};
    st.status.status = status;
    st.status.reason = reason;
    st.status.own_node = own;
}

// The per-source and overall limits on answers to "search" and "ping".
bool may_answer(UdsState &st, const sockaddr_in &from, double now) {
    // The overall limit counts within a one-second window that restarts when it expires or when
    // the clock goes back.
    if (now - st.answer_window >= 1.0 || now < st.answer_window) {
        st.answer_window = now;
        st.answers_in_window = 0;
    }
    // Refusing before any slot is touched means a busy second does not push known sources out of
    // the table.
    if (st.answers_in_window >= kAnswersPerSecond)
        return false;
    UdsAnswerSlot *slot = nullptr;
    UdsAnswerSlot *oldest = &st.answered[0];
    for (UdsAnswerSlot &s : st.answered) {
        if (s.last > 0 && s.address == from.sin_addr.s_addr && s.port == from.sin_port) {
            slot = &s;
            break;
        }
        // Unused slots have a last time of 0 and so win as the oldest; once the table is full, the
        // source answered longest ago gives up its slot.
        if (s.last < oldest->last)
            oldest = &s;
    }
    // A source answered at 10.00 is refused at 10.20 and answered again at 10.25. A refusal leaves
    // the time alone, so frequent asking does not postpone the next answer.
    if (slot && now - slot->last < kAnswerGap && now >= slot->last)
        return false;
    if (!slot)
        slot = oldest;
    slot->address = from.sin_addr.s_addr;
    slot->port = from.sin_port;
    slot->last = now;
    st.answers_in_window++;
    return true;
}

void send_beacon(const sockaddr_in &to) {
    uint8_t record[kUdsRecordBytes];
    uds_record_of(record);
    uds_send_message(to, kUdsBeacon, record, sizeof record);
}

// last_heard goes to zero and the entry is cleared before the table is sent, so the leaver gets no
// copy and the rest see it gone. Signalling the status event is left to the caller.
void drop_node(UdsState &st, int n) {
    st.last_heard[n - 1] = 0;
    uds_node_remove(n);
    uds_send_nodes(0);
}

// ---- by kind ----

void on_join(UdsState &st, const sockaddr_in &from, const uint8_t *p, size_t n, double now) {
    // 47 bytes are what uds_send_join builds: six of address, one of connection type, then the
    // node information read at p + 7.
    if (st.status.status != kUdsHosting || n < 47)
        return;
    int id = 0;
    // A join repeated from a known address, for example because the reply was lost, gets the same
    // node number back instead of using up a second place.
    for (int m = 2; m <= kUdsNodes && !id; m++)
        if (st.last_heard[m - 1] > 0 && same_address(st.node_address[m - 1], from))
            id = m;
    int most = st.status.most_nodes > kUdsNodes ? kUdsNodes : st.status.most_nodes;
    // Bit m - 1 of the mask stands for node m and the lowest free number wins. With mask 0x0005,
    // nodes 1 and 3 are taken and the newcomer becomes node 2.
    for (int m = 2; m <= most && !id; m++)
        if (!(st.status.node_mask & (1u << (m - 1))))
            id = m;
    if (!id) {
        uds_send_message(from, kUdsReject, nullptr, 0);
        return;
    }
    uint8_t *entry = st.nodes[id - 1];
    std::memcpy(entry, p + 7, kNodeInfoBytes);
    // The number chosen here replaces whatever id the player sent in its node information.
    uds_wr16(entry + kNodeNetworkId, static_cast<uint16_t>(id));
    st.node_address[id - 1] = from;
    st.last_heard[id - 1] = now;
    // Must come before uds_record_of so the reply carries the new count. For a repeated join it
    // changes nothing.
    uds_node_add(id);

    uint8_t joined[2 + kUdsRecordBytes];
    uds_wr16(joined, static_cast<uint16_t>(id));
    uds_record_of(joined + 2);
    uds_send_message(from, kUdsJoined, joined, sizeof joined);
    // The new node is left out because the joined reply already gave it the same table.
    uds_send_nodes(id);
    std::fprintf(stderr, "uds: a player joined as node %d (%d of %d)\n", id, st.status.node_count,
                 st.status.most_nodes);
    uds_signal_status();
}

void on_joined(UdsState &st, const sockaddr_in &from, const uint8_t *p, size_t n, double now) {
    // Accepted only while connecting and only from the host asked, so a duplicate reply after
    // success is ignored. The 906 bytes cover the two-byte node number and the record.
    if (st.status.status != kUdsConnecting || !from_host(st, from) || n < 906)
        return;
    uint16_t id = uds_rd16(p);
    if (id < 2 || id > kUdsNodes)
        return;
    take_record(st, p + 2);
    // Clearing the status before uds_status_from_nodes makes the old mask zero, so each node
    // present in the table is reported as changed.
    st.status = {};
    st.status.status = kUdsConnected;
    st.status.reason = kUdsReasonMade;
    st.status.own_node = id;
    uds_status_from_nodes();
    // Starts the silence timer now; an old value could make the next uds_net_second declare the
    // new host gone.
    st.host_heard = now;
    uds_wr16(st.own_node + kNodeNetworkId, id);
    st.join_result = kUdsJoinDone;
    std::fprintf(stderr, "uds: joined the network as node %u (%d players)\n", static_cast<unsigned>(id),
                 st.status.node_count);
    uds_signal_status();
}

void on_data(UdsState &st, const sockaddr_in &from, const uint8_t *p, size_t size, double now) {
    // The eight header bytes are source, destination, channel, flags and length, as uds_send_data
    // writes them.
    if (size < 8)
        return;
    uint16_t src = uds_rd16(p), dst = uds_rd16(p + 2);
    uint8_t channel = p[4];
    uint16_t n = uds_rd16(p + 6);
    // The stated length must fit the bytes that arrived: 100 bytes of data need a payload of at
    // least 108. Extra bytes at the end are tolerated and not passed on.
    if (n > kUdsDataMax || size < 8u + n)
        return;
    if (st.status.status == kUdsHosting) {
        // The source number must belong to a present node at the sending address, so a packet is
        // accepted only under the sender's own number.
        if (src < 2 || src > kUdsNodes || st.last_heard[src - 1] <= 0 ||
            !same_address(st.node_address[src - 1], from))
            return;
        // Data counts as a sign of life just like a ping, so a busy player is not dropped when its
        // pings are lost.
        st.last_heard[src - 1] = now;
        st.stats[src - 1].packets_received++;
        st.stats[src - 1].bytes_received += n;
        if (dst == 1 || dst == kUdsEveryNode)
            uds_queue_packet(src, dst, channel, p + 8, n);
        // Clients send only to the host, which relays for them. With nodes 2, 3 and 4 present, a
        // packet from 2 to every node is queued here and forwarded to 3 and 4.
        for (int m = 2; m <= kUdsNodes; m++) {
            if (m == src || st.last_heard[m - 1] <= 0 || (dst != m && dst != kUdsEveryNode))
                continue;
            uds_send_message(st.node_address[m - 1], kUdsData, p, 8u + n);
            st.stats[m - 1].packets_sent++;
            st.stats[m - 1].bytes_sent += n;
        }
    } else if (connected(st) && from_host(st, from)) {
        st.stats[0].packets_received++;
        st.stats[0].bytes_received += n;
        st.host_heard = now;
        uint16_t own = st.status.own_node;
        // The source test keeps a client from receiving its own packet.
        if (src != own && (dst == own || dst == kUdsEveryNode))
            uds_queue_packet(src, dst, channel, p + 8, n);
    }
}

// The sender's heard time is refreshed before the answer limit is consulted, so a ping that gets
// no pong still keeps the peer present.
void on_ping(UdsState &st, const sockaddr_in &from, const uint8_t *p, size_t n, double now) {
    if (n >= 2) {
        uint16_t id = uds_rd16(p);
        if (st.status.status == kUdsHosting && id >= 2 && id <= kUdsNodes && st.last_heard[id - 1] > 0 &&
            same_address(st.node_address[id - 1], from))
            st.last_heard[id - 1] = now;
        else if (connected(st) && from_host(st, from))
            st.host_heard = now;
    }
    // The whole payload goes back untouched, since the sender needs its own node number and time
    // from it. A ping of 2 to 9 bytes counts as heard but gets no answer.
    if (n >= 10 && may_answer(st, from, now))
        uds_send_message(from, kUdsPong, p, n);
}

void on_pong(UdsState &st, const uint8_t *p, size_t n, double now) {
    if (n < 10)
        return;
    double sent;
    // Copied bytewise because p + 2 need not be aligned for a double.
    std::memcpy(&sent, p + 2, sizeof sent);
    double t = now - sent;
    UdsNodeStats *s = nullptr;
    uint16_t id = uds_rd16(p);
    // The host finds the player's slot by the echoed number, while a client has one peer and uses
    // slot 0 whatever the number says.
    if (st.status.status == kUdsHosting && node_id_valid(id))
        s = &st.stats[id - 1];
    else if (connected(st))
        s = &st.stats[0];
    // NaN fails both comparisons; a time from the future or 10 s old is noise.
    if (!s || !(t >= 0 && t < 10))
        return;
    // The first pong sets both extremes. Starting from the cleared zero, the shortest time could
    // not be beaten by a later one.
    if (s->pongs == 0) {
        s->ping_shortest = t;
        s->ping_longest = t;
    } else {
        if (t < s->ping_shortest)
            s->ping_shortest = t;
        if (t > s->ping_longest)
            s->ping_longest = t;
    }
    s->ping_sum += t;
    s->pongs++;
}

} // namespace

// ---- state, clock and trace ----

UdsState &uds_state() {
    // Never destroyed: the network and delayed-send threads may still run
    // while the process exits.
    static UdsState *state = new UdsState;
    return *state;
}

// Seconds as a double. The monotonic clock is unaffected by changes to the wall time, so timeouts
// and ping times stay right; a function set through uds_set_clock replaces it entirely.
double uds_now() {
    if (UdsClockFn fn = s_clock.load(std::memory_order_acquire))
        return fn();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void uds_set_clock(UdsClockFn fn) { s_clock.store(fn, std::memory_order_release); }

bool uds_trace() { return env_switch_set(s_trace); }

// Network information first, then the node table, the layout take_record reads back. No lock is
// taken: uds_net_second and uds_receive_message reach this with the state mutex already held.
void uds_record_of(uint8_t out[kUdsRecordBytes]) {
    const UdsState &st = uds_state();
    std::memcpy(out, st.network, kNetworkInfoBytes);
    std::memcpy(out + kNetworkInfoBytes, st.nodes, sizeof st.nodes);
}

// ---- bookkeeping ----

void uds_status_from_nodes() {
    // Rebuilds mask, slots and count from the node table, which a client needs after taking in a
    // host's record. The host itself keeps them in step through uds_node_add and uds_node_remove.
    UdsState &st = uds_state();
    uint16_t mask = 0;
    int count = 0;
    for (int i = 0; i < kUdsNodes; i++) {
        uint16_t id = uds_rd16(st.nodes[i] + kNodeNetworkId);
        // An id outside 1..16 from a peer's table is an empty slot here.
        if (!node_id_valid(id))
            id = 0;
        st.status.slots[i] = id;
        if (id) {
            mask = static_cast<uint16_t>(mask | (1u << (id - 1)));
            count++;
        }
    }
    // The exclusive or marks both arrivals and departures: going from 0x0003 to 0x0005 gives
    // 0x0006, as node 2 left and node 3 came. It is merged with changes already pending.
    st.status.changed_mask = static_cast<uint16_t>(st.status.changed_mask | (st.status.node_mask ^ mask));
    st.status.node_count = static_cast<uint8_t>(count);
    st.status.most_nodes = st.network[kNetMostNodes];
    st.status.node_mask = mask;
}

// Does nothing for a node already in the mask, so a repeated join is not counted twice. The count
// is copied into the network information because that is what beacons advertise; the node's table
// entry is filled by the caller.
void uds_node_add(int n) {
    UdsState &st = uds_state();
    if (!node_id_valid(static_cast<uint32_t>(n)))
        return;
    uint16_t bit = static_cast<uint16_t>(1u << (n - 1));
    if (st.status.node_mask & bit)
        return;
    st.status.changed_mask |= bit;
    st.status.node_mask |= bit;
    st.status.slots[n - 1] = static_cast<uint16_t>(n);
    st.status.node_count++;
    st.network[kNetNodeCount] = st.status.node_count;
}

// Reverses uds_node_add and also clears the table entry, so later records no longer list the node.
// last_heard is not touched; the caller must zero it, or the node still counts as present for
// sending.
void uds_node_remove(int n) {
    UdsState &st = uds_state();
    if (!node_id_valid(static_cast<uint32_t>(n)))
        return;
    uint16_t bit = static_cast<uint16_t>(1u << (n - 1));
    if (!(st.status.node_mask & bit))
        return;
    st.status.changed_mask |= bit;
    st.status.node_mask = static_cast<uint16_t>(st.status.node_mask & ~bit);
    st.status.slots[n - 1] = 0;
    if (st.status.node_count > 0)
        st.status.node_count--;
    st.network[kNetNodeCount] = st.status.node_count;
    std::memset(st.nodes[n - 1], 0, kNodeInfoBytes);
}

// Presence rests on last_heard and not on the status mask: zero means absent, which is why each
// removal path on the host resets it.
bool uds_node_present(int node) {
    return node >= 1 && node <= kUdsNodes && uds_state().last_heard[node - 1] > 0;
}

// The handle is looked up at each signal, so a zero or no longer known handle is passed over
// quietly.
void uds_signal_status() {
    UdsState &st = uds_state();
    if (st.status_event)
        if (KernelObject *o = kernel_handle_get(st.status_event))
            kernel_object_signal(o);
}

void uds_signal_bind(const UdsBind &bind) {
    if (bind.event_handle)
        if (KernelObject *o = kernel_handle_get(bind.event_handle))
            kernel_object_signal(o);
}

void uds_release_binds() {
    for (UdsBind &b : uds_state().binds) {
        if (!b.in_use)
            continue;
        // Cleared before the signal so that a thread woken by it finds the bind already released.
        b.in_use = 0;
        uds_signal_bind(b);
    }
}

void uds_stats_clear(double now) {
    UdsState &st = uds_state();
    std::memset(st.stats, 0, sizeof st.stats);
    // Restarting the period here as well keeps time spent unconnected out of the first span after
    // a network is made or joined.
    st.stats_time = now;
}

// Acts only while connecting or connected. The status changes at once, so a second report of the
// same loss returns early and is neither printed nor signalled again.
void uds_host_gone(const char *reason) {
    UdsState &st = uds_state();
    uint32_t s = st.status.status;
    if (s != kUdsConnecting && s != kUdsConnected && s != kUdsSpectator)
        return;
    clear_status_keep_node(st, kUdsNotConnected, kUdsReasonLost);
    std::fprintf(stderr, "uds: the host's network is gone (%s)\n", reason);
    uds_signal_status();
    // Wakes threads waiting on a bind for data that will not come. Unlike uds_release_binds, the
    // binds stay in use.
    for (const UdsBind &b : st.binds)
        if (b.in_use)
            uds_signal_bind(b);
}

void uds_scan_store(const sockaddr_in &source, const uint8_t record[kUdsRecordBytes]) {
    UdsState &st = uds_state();
    // Skips our own network, since a host can hear its own broadcast.
    if (std::memcmp(record + kNetHostMac, st.own_mac, 6) == 0)
        return;
    double now = uds_now();
    UdsScanEntry *e = nullptr;
    for (int i = 0; i < st.scan_count && !e; i++)
        if (std::memcmp(st.scan[i].network + kNetHostMac, record + kNetHostMac, 6) == 0)
            e = &st.scan[i];
    // Entries are keyed by the host's MAC, so a network heard by two routes fills one entry. If it
    // was heard locally 3 seconds ago, the room's copy is ignored; from 4 seconds on it takes
    // over.
    if (e) {
        // The same network heard on the local network just now wins over the
        // room list's copy of it.
        if (room_is_member_address(source) && !room_is_member_address(e->source) &&
            now - e->heard < kOnlinePreferLocal)
            return;
    } else if (st.scan_count < kUdsScanMax) {
        e = &st.scan[st.scan_count++];
    } else {
        // With the list full, the last entry is overwritten, so a new network still shows up while
        // the earlier entries stay.
        e = &st.scan[kUdsScanMax - 1];
    }
    e->source = source;
    std::memcpy(e->network, record, kNetworkInfoBytes);
    clamp_network(e->network);
    std::memcpy(e->nodes, record + kNetworkInfoBytes, sizeof e->nodes);
    e->heard = now;
}

void uds_queue_packet(uint16_t source, uint16_t destination, uint8_t channel, const uint8_t *data,
                      uint16_t length) {
    UdsState &st = uds_state();
    if (length > kUdsDataMax)
        return;
    UdsBind *bind = nullptr;
    // The first matching bind takes the packet and the search ends, so with overlapping filters
    // the order of the binds decides. kUdsEveryNode as the filter accepts any source.
    for (UdsBind &b : st.binds) {
        if (b.in_use && b.channel == channel && (b.node_filter == source || b.node_filter == kUdsEveryNode)) {
            bind = &b;
            break;
        }
    }
    if (!bind) {
        if (uds_trace())
            std::fprintf(stderr, "uds: packet from node %u to %04x, channel %u, %u bytes: no bind for it\n",
                         static_cast<unsigned>(source), static_cast<unsigned>(destination),
                         static_cast<unsigned>(channel), static_cast<unsigned>(length));
        return;
    }
    // A full ring loses its oldest packet to make room. If head was 3, it moves to 4 and the new
    // packet lands in slot 3, the one just freed.
    if (bind->count >= kUdsRingPackets) {
        bind->head = (bind->head + 1) % kUdsRingPackets;
        bind->count = kUdsRingPackets - 1;
    }
    UdsPacket &slot = bind->ring[(bind->head + bind->count) % kUdsRingPackets];
    slot.source = source;
    slot.length = length;
    if (length)
        std::memcpy(slot.data, data, length);
    bind->count++;
    // The signal follows the count, so the packet is already in the ring when a waiter looks.
    uds_signal_bind(*bind);
    if (uds_trace()) {
        // Each byte takes two digits and a space; the terminator of each piece is overwritten by
        // the next. Longer packets show their first 512 bytes, though the printed length is the
        // full one.
        char hex[512 * 3 + 1];
        size_t shown = length < 512 ? length : 512;
        for (size_t i = 0; i < shown; i++)
            std::snprintf(hex + i * 3, 4, "%02x ", data[i]);
        hex[shown * 3] = 0;
        std::fprintf(stderr, "uds: packet from node %u to %04x, channel %u, %u bytes: queued (%d waiting): %s\n",
                     static_cast<unsigned>(source), static_cast<unsigned>(destination),
                     static_cast<unsigned>(channel), static_cast<unsigned>(length), static_cast<int>(bind->count),
                     hex);
    }
}

// Points into the ring itself, so the packet must be read before uds_ring_pop or before a full
// ring lets uds_queue_packet reuse the slot. Null means empty.
const UdsPacket *uds_ring_front(const UdsBind &bind) {
    return bind.count ? &bind.ring[bind.head % kUdsRingPackets] : nullptr;
}

void uds_ring_pop(UdsBind &bind) {
    if (!bind.count)
        return;
    bind.head = (bind.head + 1) % kUdsRingPackets;
    bind.count--;
}

// ---- sending to peers ----

void uds_send_to_node(int node, uint8_t kind, const void *payload, size_t length) {
    // Node 1 is refused because it is the host; clients reach it through uds_send_to_host.
    if (node < 2 || node > kUdsNodes)
        return;
    uds_send_message(uds_state().node_address[node - 1], kind, payload, length);
}

void uds_send_to_host(uint8_t kind, const void *payload, size_t length) {
    uds_send_message(uds_state().host_address, kind, payload, length);
}

// Sends the same full table to each present player. Passing 0 leaves nobody out, since players
// start at node 2.
void uds_send_nodes(int except_node) {
    UdsState &st = uds_state();
    uint8_t record[kUdsRecordBytes];
    uds_record_of(record);
    for (int n = 2; n <= kUdsNodes; n++)
        if (n != except_node && st.last_heard[n - 1] > 0)
            uds_send_to_node(n, kUdsNodesMsg, record, sizeof record);
}

void uds_send_join(uint8_t connection_type) {
    UdsState &st = uds_state();
    // The layout must match what on_join reads: address, connection type at byte 6, node
    // information from byte 7.
    uint8_t join[47];
    std::memcpy(join, st.own_mac, 6);
    join[6] = connection_type;
    std::memcpy(join + 7, st.own_node, kNodeInfoBytes);
    uds_send_to_host(kUdsJoin, join, sizeof join);
}

void uds_send_bye_all() {
    for (int n = 2; n <= kUdsNodes; n++)
        if (uds_node_present(n))
            uds_send_to_node(n, kUdsBye, nullptr, 0);
}

void uds_send_leave() {
    uint8_t leave[2];
    // The host accepts the leave only if this number belongs to our address, so own_node must
    // still be set when this is called.
    uds_wr16(leave, uds_state().status.own_node);
    uds_send_to_host(kUdsLeave, leave, sizeof leave);
}

void uds_eject(uint16_t node) {
    UdsState &st = uds_state();
    if (st.status.status == kUdsHosting) {
        for (int n = 2; n <= kUdsNodes; n++) {
            if (!uds_node_present(n) || (node != kUdsEveryNode && node != n))
                continue;
            // The bye goes out before the node is removed, while it still counts as present; the
            // remaining players then get one table after the loop instead of one per node ejected.
            uds_send_to_node(n, kUdsBye, nullptr, 0);
            st.last_heard[n - 1] = 0;
            uds_node_remove(n);
        }
    }
    uds_send_nodes(0);
    uds_signal_status();
}

void uds_send_data(uint16_t destination, uint8_t channel, uint8_t flags, const uint8_t *data, uint16_t length) {
    UdsState &st = uds_state();
    if (length > kUdsDataMax)
        return;
    uint8_t payload[8 + kUdsDataMax];
    uds_wr16(payload, st.status.own_node);
    uds_wr16(payload + 2, destination);
    payload[4] = channel;
    payload[5] = flags;
    uds_wr16(payload + 6, length);
    // Without data the payload is zeros of the given length, so no stale stack bytes are sent.
    if (data)
        std::memcpy(payload + 8, data, length);
    else
        std::memset(payload + 8, 0, length);
    size_t size = 8u + length;
    if (st.status.status == kUdsHosting) {
        for (int n = 2; n <= kUdsNodes; n++) {
            // The host sends straight to each addressed player. A packet addressed to node 1
            // matches nobody in this loop.
            if (!uds_node_present(n) || (destination != kUdsEveryNode && destination != n))
                continue;
            uds_send_to_node(n, kUdsData, payload, size);
            st.stats[n - 1].packets_sent++;
            st.stats[n - 1].bytes_sent += length;
        }
    } else if (connected(st)) {
        // A client sends one copy to the host whatever the destination, and on_data there queues
        // or relays it. It therefore counts as one packet even when meant for every node.
        uds_send_to_host(kUdsData, payload, size);
        st.stats[0].packets_sent++;
        st.stats[0].bytes_sent += length;
    }
}

// ---- receiving ----

void uds_receive_message(const sockaddr_in &from, const uint8_t *message, size_t size) {
    if (size <= 5 || std::memcmp(message, kUdsMagic, 4) != 0)
        return;
    uint8_t kind = message[4];
    // Data and pings are left out because they come constantly and would bury the rare messages
    // that change state.
    if (uds_trace() && kind != kUdsData && kind != kUdsPing && kind != kUdsPong) {
        char dotted[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
        std::fprintf(stderr, "uds: got a %s message (%zu bytes) from %s:%u\n", kind_name(kind), size, dotted,
                     static_cast<unsigned>(ntohs(from.sin_port)));
    }
    UdsState &st = uds_state();
    // Held through the whole handler, which is why the handlers and bookkeeping functions do not
    // lock. Callers must not hold it already.
    std::lock_guard<std::mutex> lock(st.mutex);
    // A datagram of exactly 6 bytes has an empty payload.
    const uint8_t *p = message + kUdsHeaderBytes;
    size_t n = size >= kUdsHeaderBytes ? size - kUdsHeaderBytes : 0;
    double now = uds_now();
    switch (kind) {
    case kUdsSearch:
        // The status is tested first, so searches arriving while not hosting do not use up the
        // answer allowance.
        if (st.status.status == kUdsHosting && may_answer(st, from, now))
            send_beacon(from);
        break;
    case kUdsBeacon:
        if (n >= kUdsRecordBytes)
            uds_scan_store(from, p);
        break;
    case kUdsJoin:
        on_join(st, from, p, n, now);
        break;
    case kUdsJoined:
        on_joined(st, from, p, n, now);
        break;
    case kUdsReject:
        // Only the result is recorded; the status remains connecting at this point. A reject from
        // any other address, or one arriving after the join succeeded, is ignored.
        if (st.status.status == kUdsConnecting && from_host(st, from))
            st.join_result = kUdsJoinRejected;
        break;
    case kUdsNodesMsg:
        if (connected(st) && from_host(st, from) && n >= kUdsRecordBytes) {
            // The table has to be taken in before the status is derived from it, and the event
            // signalled last so that a reader sees the finished state.
            take_record(st, p);
            uds_status_from_nodes();
            st.host_heard = now;
            uds_signal_status();
        }
        break;
    case kUdsData:
        on_data(st, from, p, n, now);
        break;
    case kUdsLeave:
        if (st.status.status == kUdsHosting && n >= 2) {
            uint16_t id = uds_rd16(p);
            // The leave must come from the address registered for that number, as with data, so a
            // stray or late message does not remove a node reused by someone else.
            if (id >= 2 && id <= kUdsNodes && st.last_heard[id - 1] > 0 &&
                same_address(st.node_address[id - 1], from)) {
                drop_node(st, id);
                std::fprintf(stderr, "uds: node %u left\n", static_cast<unsigned>(id));
                uds_signal_status();
            }
        }
        break;
    case kUdsBye:
        if (connected(st) && from_host(st, from))
            uds_host_gone("it closed");
        break;
    case kUdsPing:
        on_ping(st, from, p, n, now);
        break;
    case kUdsPong:
        on_pong(st, p, n, now);
        break;
    default:
        break;
    }
}

// Messages from the online room go through the same handling as local datagrams, with the member's
// address in place of the sender's. The state mutex is taken further down, so it must be free
// here.
void uds_deliver_online(const sockaddr_in &member, const uint8_t *message, size_t size) {
    if (size > 5 && std::memcmp(message, kUdsMagic, 4) == 0)
        uds_receive_message(member, message, size);
}

void uds_peer_left(const sockaddr_in &member, const char *reason) {
    UdsState &st = uds_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.status.status == kUdsHosting) {
        // The loop goes on after a match, so each node registered at that address is dropped.
        for (int n = 2; n <= kUdsNodes; n++) {
            if (st.last_heard[n - 1] <= 0 || !same_address(st.node_address[n - 1], member))
                continue;
            drop_node(st, n);
            std::fprintf(stderr, "uds: node %d left (%s)\n", n, reason);
            uds_signal_status();
        }
    } else if (connected(st) && from_host(st, member)) {
        uds_host_gone(reason);
    } else if (st.status.status == kUdsConnecting && from_host(st, member)) {
        // While still connecting there is no session to tear down, so the failure is left in
        // join_result and the status is not changed here.
        st.join_result = kUdsJoinOnlineFailed;
        std::fprintf(stderr, "uds: [net] the online room's connection failed (%s)\n", reason);
    }
}
