// Received messages by kind, payload size, status and source: what the state
// becomes and what is answered, with the fields a peer controls pushed to
// and past their limits.
#include <cmath>
#include <functional>
#include <limits>

#include "net/uds_net_support.h"

using namespace kdtest;

namespace {

// Feeds single datagrams to uds_receive_message and checks the answer, what other peers hear and
// the state left behind. The small builders make payloads, including short or contradictory ones;
// cases() pairs each with a starting situation, a source and the expected outcome, and one test
// walks that table from a fresh state each time. The tests after it cover what takes several
// messages in a row: filling a network, relaying, overflowing a queue and the trace lines. They
// all need the transport started, since answers leave through its socket.
constexpr uint8_t kOtherMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Picks the socket whose address is passed as the sender. Messages are accepted or dropped by this
// address as well as by the ids they claim, so the same payload appears in the table with
// different sources.
enum Source { kFromNode2, kFromHost, kFromStranger };
// The state set_up builds before the message arrives. In kHosting this copy is node 1 with node 2
// joined, in kConnecting it waits for a host's answer, and in kConnected it is node 2 of the
// host's network.
enum Situation { kIdle, kHosting, kConnecting, kConnected };

// Writes low byte first into space that must already exist: the vector is not grown, so at + 1 has
// to be inside it.
void put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// A 904-byte record: another host's NetworkInfo and a table with nodes 1 and 2.
std::vector<uint8_t> record(uint8_t most = 4, uint8_t app_length = 0, uint16_t second_id = 2) {
    // The record starts as zeros, so node entries 3 to 16 have id 0 and count as empty.
    std::vector<uint8_t> r(kUdsRecordBytes, 0);
    std::memcpy(r.data(), kOtherMac, 6);
    r[kNetMostNodes] = most;
    r[kNetNodeCount] = 2;
    r[kNetAppLength] = app_length;
    put16(r, kNetworkInfoBytes + kNodeNetworkId, 1);
    // The second entry lies one kNodeInfoBytes after the first. Its id can be set so that a table
    // can name a node out of range, such as 17, or swap node 2 for node 3.
    put16(r, kNetworkInfoBytes + kNodeInfoBytes + kNodeNetworkId, second_id);
    return r;
}

// The id given to the joining node, then a whole record: 2 + 904 = 906 bytes. The case with 905
// bytes is therefore one short.
std::vector<uint8_t> joined(uint16_t id, uint8_t most = 4, uint8_t app_length = 0, uint16_t second_id = 2) {
    std::vector<uint8_t> p(2, 0);
    put16(p, 0, id);
    std::vector<uint8_t> r = record(most, app_length, second_id);
    p.insert(p.end(), r.begin(), r.end());
    return p;
}

// The claimed length n and the real size are independent, so a packet can promise more than it
// carries: n 10 needs 8 + 10 = 18 bytes, and 17 must be refused. Below 8 bytes the header is not
// written and the payload is only filler.
std::vector<uint8_t> data_payload(uint16_t src, uint16_t dst, uint16_t n, size_t size) {
    std::vector<uint8_t> p(size, 0x5A);
    if (size >= 8) {
        put16(p, 0, src);
        put16(p, 2, dst);
        p[4] = 1; // channel
        p[5] = 0;
        put16(p, 6, n);
    }
    return p;
}

// Serves pings and pongs alike. The full 10 bytes are built first and then cut, so size 9 loses
// the last byte of the time and leaves the rest as it was.
std::vector<uint8_t> ping_payload(uint16_t id, double sent, size_t size = 10) {
    std::vector<uint8_t> p(10, 0);
    put16(p, 0, id);
    std::memcpy(p.data() + 2, &sent, 8);
    p.resize(size);
    return p;
}

std::vector<uint8_t> bytes(size_t n) { return std::vector<uint8_t>(n, 0); }

// One message and its expected outcome. The check, when there is one, runs with the state's mutex
// held, so it must not lock it again.
struct Case {
    const char *name;
    Situation setup;
    uint8_t kind;
    std::vector<uint8_t> payload;
    Source source;
    // Also decides whether a missing answer is required: with 0 here, a reply of whatever kind
    // fails the case.
    uint8_t reply_kind;   // 0: nothing answered
    // Counts the 6-byte header too: 910 is 6 + 904 for a beacon, 912 is 6 + 906 for a joined
    // message and 16 is 6 + 10 for a pong.
    size_t reply_size;    // whole datagram
    std::function<void(const UdsState &)> check;
};

void expect_idle_status(const UdsState &st) { EXPECT_EQ(st.status.status, kUdsNotConnected); }

// The table is built once, on the first call. Cases stand mostly in pairs around a limit, one
// value just inside and one just outside.
const std::vector<Case> &cases() {
    // Has to equal the clock SetUp sets, as ping and pong cases are judged by their distance from
    // it. Being static, it can be used in the checks without a capture.
    static const double now = 1000.0;
    static const std::vector<Case> table = {
        // search
        {"search hosting", kHosting, kUdsSearch, bytes(10), kFromStranger, kUdsBeacon, 910, nullptr},
        {"search empty payload hosting", kHosting, kUdsSearch, {}, kFromStranger, kUdsBeacon, 910, nullptr},
        {"search idle", kIdle, kUdsSearch, bytes(10), kFromStranger, 0, 0, nullptr},
        // beacon
        {"beacon 903", kIdle, kUdsBeacon, bytes(903), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.scan_count, 0); }},
        {"beacon 904", kIdle, kUdsBeacon, record(), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.scan_count, 1); }},
        {"beacon 904 while hosting", kHosting, kUdsBeacon, record(), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.scan_count, 1); }},
        {"beacon most nodes 0 app 255", kIdle, kUdsBeacon, record(0, 255), kFromStranger, 0, 0,
         [](const UdsState &st) {
             // The count of most nodes is brought up to 2 and the application data length down to
             // 200, so a beacon with bad values is still listed, only with corrected ones.
             ASSERT_EQ(st.scan_count, 1);
             EXPECT_EQ(st.scan[0].network[kNetMostNodes], 2);
             EXPECT_EQ(st.scan[0].network[kNetAppLength], 200);
         }},
        {"beacon most nodes 255 app 201", kIdle, kUdsBeacon, record(255, 201), kFromStranger, 0, 0,
         [](const UdsState &st) {
             // The upper ends: 255 nodes become 16, and 201, one past the limit, becomes 200.
             ASSERT_EQ(st.scan_count, 1);
             EXPECT_EQ(st.scan[0].network[kNetMostNodes], 16);
             EXPECT_EQ(st.scan[0].network[kNetAppLength], 200);
         }},
        {"beacon app 200 kept", kIdle, kUdsBeacon, record(8, 200), kFromStranger, 0, 0,
         [](const UdsState &st) {
             // Values within range pass unchanged, and 200 itself is still allowed.
             ASSERT_EQ(st.scan_count, 1);
             EXPECT_EQ(st.scan[0].network[kNetMostNodes], 8);
             EXPECT_EQ(st.scan[0].network[kNetAppLength], 200);
         }},
        // join
        {"join 46 bytes", kHosting, kUdsJoin, bytes(46), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"join 47 bytes", kHosting, kUdsJoin, bytes(47), kFromStranger, kUdsJoined, 912,
         [](const UdsState &st) {
             // The newcomer takes the first free id, 3, which adds bit 2 to the mask: 0x3 becomes
             // 0x7. The count is kept both in the status and in the network record, and the two
             // must agree.
             EXPECT_EQ(st.status.node_mask, 0x7);
             EXPECT_EQ(st.status.node_count, 3);
             EXPECT_EQ(st.network[kNetNodeCount], 3);
             EXPECT_EQ(st.nodes[2][kNodeNetworkId], 3);
         }},
        {"join again from node 2", kHosting, kUdsJoin, bytes(60), kFromNode2, kUdsJoined, 912,
         [](const UdsState &st) {
             // A join from an address that already belongs to a node is answered again but takes
             // no second place. A client whose first answer got lost can therefore repeat its
             // request.
             EXPECT_EQ(st.status.node_mask, 0x3);
             EXPECT_EQ(st.status.node_count, 2);
         }},
        {"join idle", kIdle, kUdsJoin, bytes(47), kFromStranger, 0, 0, expect_idle_status},
        // joined: ids 0, 1, 16, 17, 0xFFFF
        {"joined 905", kConnecting, kUdsJoined, bytes(905), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.status, kUdsConnecting); }},
        {"joined as 3", kConnecting, kUdsJoined, joined(3), kFromHost, 0, 0,
         [](const UdsState &st) {
             // The own id comes from the first two payload bytes, but mask and count come from the
             // table. That table lists nodes 1 and 2 only, so the mask is 0x3 even though this
             // copy is now node 3.
             EXPECT_EQ(st.status.status, kUdsConnected);
             EXPECT_EQ(st.status.reason, kUdsReasonMade);
             EXPECT_EQ(st.status.own_node, 3);
             EXPECT_EQ(st.status.node_mask, 0x3);
             EXPECT_EQ(st.status.node_count, 2);
             EXPECT_EQ(st.join_result, kUdsJoinDone);
             EXPECT_EQ(st.own_node[kNodeNetworkId], 3);
         }},
        {"joined as 16", kConnecting, kUdsJoined, joined(16), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.own_node, 16); }},
        {"joined as 0", kConnecting, kUdsJoined, joined(0), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.status, kUdsConnecting); }},
        {"joined as 1", kConnecting, kUdsJoined, joined(1), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.status, kUdsConnecting); }},
        {"joined as 17", kConnecting, kUdsJoined, joined(17), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.status, kUdsConnecting); }},
        {"joined as 0xFFFF", kConnecting, kUdsJoined, joined(0xFFFF), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.join_result, kUdsJoinWaiting); }},
        {"joined from a stranger", kConnecting, kUdsJoined, joined(3), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.status, kUdsConnecting); }},
        {"joined table with node 17", kConnecting, kUdsJoined, joined(3, 4, 0, 17), kFromHost, 0, 0,
         [](const UdsState &st) {
             // The join itself succeeds; only the entry with id 17 is passed over, leaving node 1
             // alone in the mask and in the slots.
             EXPECT_EQ(st.status.node_mask, 0x1);
             EXPECT_EQ(st.status.node_count, 1);
             EXPECT_EQ(st.status.slots[1], 0);
         }},
        {"joined table with node 0xFFFF", kConnecting, kUdsJoined, joined(3, 4, 0, 0xFFFF), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x1); }},
        {"joined most nodes 1", kConnecting, kUdsJoined, joined(3, 1), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.most_nodes, 2); }},
        {"joined most nodes 17", kConnecting, kUdsJoined, joined(3, 17, 201), kFromHost, 0, 0,
         [](const UdsState &st) {
             // The limits that apply to a beacon's record apply to a joined one as well.
             EXPECT_EQ(st.status.most_nodes, 16);
             EXPECT_EQ(st.network[kNetAppLength], 200);
         }},
        // reject
        {"reject from host", kConnecting, kUdsReject, {}, kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.join_result, kUdsJoinRejected); }},
        {"reject from a stranger", kConnecting, kUdsReject, {}, kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.join_result, kUdsJoinWaiting); }},
        // nodes
        {"nodes 903", kConnected, kUdsNodesMsg, bytes(903), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"nodes 904", kConnected, kUdsNodesMsg, record(4, 0, 3), kFromHost, 0, 0,
         [](const UdsState &st) {
             // The new table has nodes 1 and 3, so the mask goes from 0x3 to 0x5. The changed mask
             // holds the bits that differ, 0x3 ^ 0x5 = 0x6: node 2 left and node 3 came.
             EXPECT_EQ(st.status.node_mask, 0x5);
             EXPECT_EQ(st.status.changed_mask, 0x6);
         }},
        {"nodes from a stranger", kConnected, kUdsNodesMsg, record(4, 0, 3), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"nodes while connecting", kConnecting, kUdsNodesMsg, record(4, 0, 3), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0); }},
        // data
        {"data 7 bytes", kHosting, kUdsData, data_payload(2, 1, 0, 7), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data n 0", kHosting, kUdsData, data_payload(2, 1, 0, 8), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 1u); }},
        {"data n 10 in 17 bytes", kHosting, kUdsData, data_payload(2, 1, 10, 17), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data n 10 in 18 bytes", kHosting, kUdsData, data_payload(2, 0xFFFF, 10, 18), kFromNode2, 0, 0,
         [](const UdsState &st) {
             // Destination 0xFFFF reaches the host's own queue too. Statistics are kept by sender,
             // index 1 for node 2, and count the 10 data bytes without the headers.
             ASSERT_EQ(st.binds[0].count, 1u);
             EXPECT_EQ(st.binds[0].ring[0].source, 2);
             EXPECT_EQ(st.binds[0].ring[0].length, 10);
             EXPECT_EQ(st.stats[1].packets_received, 1u);
             EXPECT_EQ(st.stats[1].bytes_received, 10u);
         }},
        {"data n 1478", kHosting, kUdsData, data_payload(2, 1, 1478, 1486), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 1u); }},
        {"data n 1479", kHosting, kUdsData, data_payload(2, 1, 1479, 1487), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data from node 0", kHosting, kUdsData, data_payload(0, 1, 4, 12), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data from node 1", kHosting, kUdsData, data_payload(1, 1, 4, 12), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data from node 17", kHosting, kUdsData, data_payload(17, 1, 4, 12), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data from node 0xFFFF", kHosting, kUdsData, data_payload(0xFFFF, 1, 4, 12), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data as node 2 from a stranger", kHosting, kUdsData, data_payload(2, 1, 4, 12), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data to node 3 not queued here", kHosting, kUdsData, data_payload(2, 3, 4, 12), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data to the client", kConnected, kUdsData, data_payload(1, 2, 4, 12), kFromHost, 0, 0,
         [](const UdsState &st) {
             // A client receives through its host, and the packet is counted for node 1 at index
             // 0.
             EXPECT_EQ(st.binds[0].count, 1u);
             EXPECT_EQ(st.stats[0].packets_received, 1u);
         }},
        {"data from the client itself", kConnected, kUdsData, data_payload(2, 0xFFFF, 4, 12), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data to the client from a stranger", kConnected, kUdsData, data_payload(1, 2, 4, 12), kFromStranger,
         0, 0, [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        {"data idle", kIdle, kUdsData, data_payload(1, 0xFFFF, 4, 12), kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.binds[0].count, 0u); }},
        // leave: ids 0, 1, 16, 17, 0xFFFF
        {"leave 1 byte", kHosting, kUdsLeave, bytes(1), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"leave node 2", kHosting, kUdsLeave, {2, 0}, kFromNode2, 0, 0,
         [](const UdsState &st) {
             // The time last heard goes back to 0 along with the mask bit, so nothing of the old
             // node's timing stays for the next one in its place.
             EXPECT_EQ(st.status.node_mask, 0x1);
             EXPECT_EQ(st.status.node_count, 1);
             EXPECT_EQ(st.last_heard[1], 0);
         }},
        {"leave node 2 from a stranger", kHosting, kUdsLeave, {2, 0}, kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"leave node 0", kHosting, kUdsLeave, {0, 0}, kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"leave node 1", kHosting, kUdsLeave, {1, 0}, kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"leave node 16", kHosting, kUdsLeave, {16, 0}, kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"leave node 17", kHosting, kUdsLeave, {17, 0}, kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        {"leave node 0xFFFF", kHosting, kUdsLeave, {0xFF, 0xFF}, kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.node_mask, 0x3); }},
        // bye
        {"bye from host", kConnected, kUdsBye, {}, kFromHost, 0, 0,
         [](const UdsState &st) {
             // As with a host that falls silent, the reason says the network was lost and the own
             // id stays, while the mask is emptied.
             EXPECT_EQ(st.status.status, kUdsNotConnected);
             EXPECT_EQ(st.status.reason, kUdsReasonLost);
             EXPECT_EQ(st.status.own_node, 2);
             EXPECT_EQ(st.status.node_mask, 0);
         }},
        {"bye from a stranger", kConnected, kUdsBye, {}, kFromStranger, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.status.status, kUdsConnected); }},
        // ping
        {"ping 1 byte", kIdle, kUdsPing, bytes(1), kFromStranger, 0, 0, nullptr},
        {"ping 9 bytes", kIdle, kUdsPing, ping_payload(0, now, 9), kFromStranger, 0, 0, nullptr},
        {"ping 10 bytes idle", kIdle, kUdsPing, ping_payload(0, now), kFromStranger, kUdsPong, 16, nullptr},
        {"ping from node 2", kHosting, kUdsPing, ping_payload(2, now), kFromNode2, kUdsPong, 16,
         [](const UdsState &st) { EXPECT_EQ(st.last_heard[1], now); }},
        {"ping as node 2 from a stranger", kHosting, kUdsPing, ping_payload(2, now), kFromStranger, kUdsPong, 16,
         [](const UdsState &st) { EXPECT_LT(st.last_heard[1], now); }},
        {"ping from host", kConnected, kUdsPing, ping_payload(1, now), kFromHost, kUdsPong, 16,
         [](const UdsState &st) { EXPECT_EQ(st.host_heard, now); }},
        // pong
        {"pong 9 bytes", kHosting, kUdsPong, ping_payload(2, now - 0.05, 9), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.stats[1].pongs, 0u); }},
        {"pong 50 ms", kHosting, kUdsPong, ping_payload(2, now - 0.05), kFromNode2, 0, 0,
         [](const UdsState &st) {
             // The round trip is the clock now less the time carried in the pong, in seconds. It
             // is compared with a tolerance because 1000 - 0.05 has no exact double.
             EXPECT_EQ(st.stats[1].pongs, 1u);
             EXPECT_NEAR(st.stats[1].ping_sum, 0.05, 1e-9);
         }},
        {"pong from the future", kHosting, kUdsPong, ping_payload(2, now + 1), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.stats[1].pongs, 0u); }},
        {"pong 10 s old", kHosting, kUdsPong, ping_payload(2, now - 10), kFromNode2, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.stats[1].pongs, 0u); }},
        {"pong NaN", kHosting, kUdsPong, ping_payload(2, std::numeric_limits<double>::quiet_NaN()), kFromNode2,
         0, 0, [](const UdsState &st) { EXPECT_EQ(st.stats[1].pongs, 0u); }},
        {"pong node 17", kHosting, kUdsPong, ping_payload(17, now - 0.05), kFromNode2, 0, 0,
         [](const UdsState &st) {
             // Id 17 would give index 16, one past the last node, so all entries are looked at to
             // see that none was credited.
             for (const UdsNodeStats &s : st.stats) {
                 EXPECT_EQ(s.pongs, 0u);
             }
         }},
        {"pong client", kConnected, kUdsPong, ping_payload(2, now - 0.01), kFromHost, 0, 0,
         [](const UdsState &st) { EXPECT_EQ(st.stats[0].pongs, 1u); }},
        // other kinds
        {"kind 0", kHosting, 0, bytes(10), kFromStranger, 0, 0, nullptr},
        {"kind 12", kHosting, 12, bytes(10), kFromStranger, 0, 0, nullptr},
    };
    return table;
}

class UdsProtocolTable : public UdsNetTest {
protected:
    // Fills the state by hand rather than through messages, so a case does not depend on the join
    // code. It expects a state just reset, because each situation writes only the fields that
    // differ from idle.
    void set_up(Situation setup, const Peer &node2, const Peer &host) {
        UdsState &st = uds_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        double now = g_uds_clock.load();
        // One bind in every situation, listening on channel 1, the channel data_payload writes,
        // and to every node. The data cases read their result from its packet count.
        st.binds[0].in_use = 1;
        st.binds[0].channel = 1;
        st.binds[0].node_filter = kUdsEveryNode;
        switch (setup) {
        case kIdle:
            break;
        case kHosting:
            st.network[kNetMostNodes] = 4;
            st.network[kNetNodeCount] = 2;
            st.status.status = kUdsHosting;
            st.status.own_node = 1;
            st.status.most_nodes = 4;
            st.status.node_mask = 0x3;
            st.status.node_count = 2;
            st.status.slots[0] = 1;
            st.status.slots[1] = 2;
            st.nodes[0][kNodeNetworkId] = 1;
            st.nodes[1][kNodeNetworkId] = 2;
            st.node_address[1] = node2.address;
            // One second in the past, so a ping that counts as a sign of life visibly moves it to
            // now, and one that does not leaves it behind.
            st.last_heard[1] = now - 1;
            break;
        case kConnecting:
            st.status.status = kUdsConnecting;
            // Answers to a join are taken only from this address. The mask stays 0 here, which is
            // how the case of a node table arriving too early shows that it was ignored.
            st.host_address = host.address;
            break;
        case kConnected:
            st.status.status = kUdsConnected;
            st.status.own_node = 2;
            st.status.node_mask = 0x3;
            st.status.node_count = 2;
            st.host_address = host.address;
            // Set back by a second for the same reason as the host's last_heard above.
            st.host_heard = now - 1;
            break;
        }
    }
};

} // namespace

TEST_F(UdsProtocolTable, EachKindSizeStatusAndSource) {
    // Started once for the whole table. The network thread keeps running, but the clock stands
    // still, so it sends no pings that would turn up among the replies.
    start_transport();
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Also clears the record of recent answers. Otherwise the limits on answers, with the
        // clock standing still, could swallow the replies of later cases.
        uds_reset_state();
        // New sockets for each case, so a datagram left over from one cannot be read in the next.
        Peer node2, host, stranger;
        ASSERT_GE(node2.fd, 0);
        set_up(c.setup, node2, host);
        const Peer &from = c.source == kFromNode2 ? node2 : c.source == kFromHost ? host : stranger;
        std::vector<uint8_t> m = uds_message(c.kind, c.payload);
        // Called directly on the test's thread, so the message has been handled and its answer
        // sent by the time this returns.
        uds_receive_message(from.address, m.data(), m.size());

        // No waiting is needed, as loopback delivers before the send returns.
        auto replies = from.drain();
        if (c.reply_kind) {
            ASSERT_EQ(replies.size(), 1u);
            // Must hold before bytes 4 and 6 are touched below, so it ends the test instead of
            // going on.
            ASSERT_GE(replies[0].size(), 6u);
            EXPECT_EQ(0, std::memcmp(replies[0].data(), "KDU1", 4));
            EXPECT_EQ(replies[0][4], c.reply_kind);
            EXPECT_EQ(replies[0].size(), c.reply_size);
            if (c.reply_kind == kUdsPong) {
                // A pong gives the ping's payload back byte for byte. The sender relies on this to
                // get its own sending time back and needs no clock shared with the other copy.
                EXPECT_EQ(std::vector<uint8_t>(replies[0].begin() + 6, replies[0].end()), c.payload);
            }
        } else {
            EXPECT_EQ(replies.size(), 0u);
        }
        // Nobody else hears anything, but node 2 the "nodes" of a new player.
        bool newcomer = c.reply_kind == kUdsJoined && &from != &node2;
        // All three sockets exist in each case, even when the situation does not use them, so a
        // message sent to the wrong peer is noticed.
        for (const Peer *p : {&node2, &host, &stranger}) {
            if (p == &from)
                continue;
            auto heard = p->drain();
            // The host tells the nodes it already had about a new one. Node 2 joining again adds
            // nobody, and then it is the sender itself, so newcomer is false.
            if (newcomer && p == &node2) {
                ASSERT_EQ(heard.size(), 1u);
                EXPECT_EQ(heard[0][4], kUdsNodesMsg);
                EXPECT_EQ(heard[0].size(), 910u);
            } else {
                EXPECT_EQ(heard.size(), 0u);
            }
        }
        if (c.check) {
            // The network thread still shares this state, so the check reads it under the lock.
            std::lock_guard<std::mutex> lock(uds_state().mutex);
            c.check(uds_state());
        }
    }
}

TEST_F(UdsProtocolTable, ShortOrForeignDatagramsAreDroppedUnread) {
    start_transport();
    Peer stranger;
    // In the hosting state even a stranger's search gets a beacon, so silence here comes from the
    // datagrams themselves and not from an idle service.
    set_up(kHosting, stranger, stranger);
    // Five bytes are one short of the 6-byte header, the second has a wrong last magic byte, and
    // the third is empty.
    for (const std::vector<uint8_t> &m : {std::vector<uint8_t>{'K', 'D', 'U', '1', 1},
                                          std::vector<uint8_t>{'K', 'D', 'U', '2', 1, 0, 0, 0},
                                          std::vector<uint8_t>{}}) {
        uds_receive_message(stranger.address, m.data(), m.size());
        EXPECT_EQ(stranger.drain().size(), 0u);
    }
}

TEST_F(UdsProtocolTable, JoinFillsToMostNodesThenRejects) {
    start_transport();
    Peer node2, a, b, c;
    // Starts with 2 of 4 places taken, so the first two joins fit and the third finds the network
    // full.
    set_up(kHosting, node2, node2);
    std::vector<uint8_t> join = uds_message(kUdsJoin, bytes(47));
    uds_receive_message(a.address, join.data(), join.size());
    uds_receive_message(b.address, join.data(), join.size());
    uds_receive_message(c.address, join.data(), join.size());
    auto ra = a.drain(), rb = b.drain(), rc = c.drain();
    // The first joiner also hears "nodes" when the second comes; the
    // rejected one changes nothing for anyone.
    ASSERT_EQ(ra.size(), 2u);
    // The second joiner has no nodes message, since its own joined message already carries the
    // table with itself in it.
    ASSERT_EQ(rb.size(), 1u);
    ASSERT_EQ(rc.size(), 1u);
    EXPECT_EQ(ra[0][4], kUdsJoined);
    // Low byte of the id handed out: 3 for the first joiner and 4 for the next.
    EXPECT_EQ(ra[0][6], 3);
    EXPECT_EQ(ra[1][4], kUdsNodesMsg);
    EXPECT_EQ(rb[0][4], kUdsJoined);
    EXPECT_EQ(rb[0][6], 4);
    EXPECT_EQ(rc[0][4], kUdsReject);
    // A reject is the header alone, with no payload.
    EXPECT_EQ(rc[0].size(), 6u);
    // One nodes message for each successful join and none for the rejected one.
    EXPECT_EQ(node2.drain().size(), 2u);
    std::lock_guard<std::mutex> lock(uds_state().mutex);
    EXPECT_EQ(uds_state().status.node_count, 4);
    EXPECT_EQ(uds_state().status.node_mask, 0xF);
}

TEST_F(UdsProtocolTable, HostRelaysEveryNodeButTheSenderOrOneNode) {
    start_transport();
    Peer n2, n3, n4;
    set_up(kHosting, n2, n2);
    {
        UdsState &st = uds_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        // set_up knows node 2 only; nodes 3 and 4 are added by giving them addresses, times and
        // mask bits, with the limit raised to 8.
        st.network[kNetMostNodes] = st.status.most_nodes = 8;
        double now = g_uds_clock.load();
        st.node_address[2] = n3.address;
        st.node_address[3] = n4.address;
        st.last_heard[2] = st.last_heard[3] = now;
        st.status.node_mask = 0xF;
    }
    std::vector<uint8_t> all = uds_message(kUdsData, data_payload(2, 0xFFFF, 20, 28));
    uds_receive_message(n2.address, all.data(), all.size());
    auto r3 = n3.drain(), r4 = n4.drain();
    ASSERT_EQ(r3.size(), 1u);
    ASSERT_EQ(r4.size(), 1u);
    // The host passes the datagram on unchanged, header included, so the receivers see node 2 as
    // the source and not the host.
    EXPECT_EQ(r3[0], all);
    EXPECT_EQ(r4[0], all);
    EXPECT_EQ(n2.drain().size(), 0u);

    std::vector<uint8_t> to3 = uds_message(kUdsData, data_payload(2, 3, 20, 28));
    uds_receive_message(n2.address, to3.data(), to3.size());
    EXPECT_EQ(n3.drain().size(), 1u);
    EXPECT_EQ(n4.drain().size(), 0u);
    // The sender gets no copy back, whether it sent to everyone or to one node.
    EXPECT_EQ(n2.drain().size(), 0u);

    std::lock_guard<std::mutex> lock(uds_state().mutex);
    const UdsState &st = uds_state();
    EXPECT_EQ(st.binds[0].count, 1u); // the 0xFFFF one only
    // Node 3 got both the packet to everyone and the one to itself, node 4 only the first. Bytes
    // count data alone: 2 x 20 = 40.
    EXPECT_EQ(st.stats[2].packets_sent, 2u);
    EXPECT_EQ(st.stats[3].packets_sent, 1u);
    EXPECT_EQ(st.stats[2].bytes_sent, 40u);
}

TEST_F(UdsProtocolTable, The65thUnpulledPacketDropsTheOldest) {
    start_transport();
    Peer n2;
    set_up(kHosting, n2, n2);
    for (int i = 0; i < 65; i++) {
        std::vector<uint8_t> p = data_payload(2, 1, 4, 12);
        // The first data byte numbers the packets 0 to 64, which tells afterwards which one was
        // lost.
        p[8] = static_cast<uint8_t>(i);
        std::vector<uint8_t> m = uds_message(kUdsData, p);
        uds_receive_message(n2.address, m.data(), m.size());
    }
    std::lock_guard<std::mutex> lock(uds_state().mutex);
    UdsBind &b = uds_state().binds[0];
    // The queue stays at 64 when full. Packet 0 gave way to packet 64, so the front is now 1, and
    // popping it brings up 2: order is kept across the overflow.
    EXPECT_EQ(b.count, 64u);
    const UdsPacket *front = uds_ring_front(b);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->data[0], 1);
    uds_ring_pop(b);
    EXPECT_EQ(uds_ring_front(b)->data[0], 2);
}

TEST_F(UdsProtocolTable, TraceLinesNameKindsSourcesAndQueuedPackets) {
    start_transport();
    Peer n2;
    set_up(kHosting, n2, n2);
    env_switch_test_override("TRV_UDS_TRACE", "1");
    // Sizes in the lines are whole datagrams for most kinds, such as 6 + 10 = 16 for the search,
    // but data bytes only for a data packet. An empty line means the kind must print nothing, as
    // with pings.
    struct Row {
        uint8_t kind;
        std::vector<uint8_t> payload;
        std::string line; // "%u" stands for the source port
    } rows[] = {
        {kUdsSearch, bytes(10), "uds: got a search message (16 bytes) from 127.0.0.1:%u\n"},
        {kUdsBye, {}, "uds: got a bye message (6 bytes) from 127.0.0.1:%u\n"},
        {12, bytes(3), "uds: got a ? message (9 bytes) from 127.0.0.1:%u\n"},
        {kUdsPing, ping_payload(2, 1000.0), ""},
        {kUdsData, data_payload(2, 1, 3, 11),
         "uds: packet from node 2 to 0001, channel 1, 3 bytes: queued (1 waiting): 5a 5a 5a \n"},
    };
    for (const Row &r : rows) {
        std::string want = r.line;
        // The port is chosen by the system when the socket is bound, so it can be filled in only
        // now. Rows without the mark are compared as they stand.
        size_t at = want.find("%u");
        if (at != std::string::npos)
            want.replace(at, 2, std::to_string(ntohs(n2.address.sin_port)));
        std::vector<uint8_t> m = uds_message(r.kind, r.payload);
        testing::internal::CaptureStderr();
        uds_receive_message(n2.address, m.data(), m.size());
        // Compared in full, so an extra line fails as surely as a missing one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
        n2.drain();
    }
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        // With the bind out of use the packet is still accepted from node 2 but has no queue to go
        // to, and the trace says so instead of giving a count and the bytes.
        uds_state().binds[0].in_use = 0;
    }
    std::vector<uint8_t> m = uds_message(kUdsData, data_payload(2, 0xFFFF, 2, 10));
    testing::internal::CaptureStderr();
    uds_receive_message(n2.address, m.data(), m.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "uds: packet from node 2 to ffff, channel 1, 2 bytes: no bind for it\n");
}
