// The network thread's once-a-second step on the test's clock: silent peers
// dropped after more than 6 s, the statistics line every 30 s, and the limits
// on answers to searches and pings.
#include <regex>

#include "net/uds_net_support.h"

using namespace kdtest;

namespace {

// Runs the once-a-second step and the message receiver by hand and checks what reaches plain
// sockets, what the log says and what the state becomes. Tests start the transport for its socket,
// stop the network thread, then fill the state as a host or a client. After that second() runs one
// step at a chosen time, while the answer-limit tests move only the clock and hand messages to
// uds_receive_message. The thread has to be stopped first, or it could take a step of its own when
// the clock moves.
class UdsNetSecond : public UdsNetTest {
protected:
    // Hosting for up to 4 with node 2 at `node2`, whose name is "Ab", 0x01, 0x100.
    void host_with_node2(const Peer &node2, double heard) {
        UdsState &st = uds_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.network[kNetMostNodes] = st.status.most_nodes = 4;
        st.network[kNetNodeCount] = st.status.node_count = 2;
        st.status.status = kUdsHosting;
        st.status.own_node = 1;
        // Node ids count from 1 and the arrays from 0: node 2 is bit 1 of the mask and index 1 of
        // nodes, node_address and last_heard.
        st.status.node_mask = 0x3;
        st.nodes[0][kNodeNetworkId] = 1;
        st.nodes[1][kNodeNetworkId] = 2;
        const uint16_t name[] = {'A', 'b', 0x01, 0x100, 0};
        std::memcpy(st.nodes[1] + kNodeName, name, sizeof name);
        st.node_address[1] = node2.address;
        st.last_heard[1] = heard;
    }
    void second(double now) {
        g_uds_clock.store(now);
        // uds_net_second runs with the state's mutex already held. The mutex is not recursive, so
        // locking it again inside the step would hang.
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_net_second(now);
    }
};

size_t count_kind(const std::vector<std::vector<uint8_t>> &got, uint8_t kind) {
    size_t n = 0;
    // Byte 4 is the kind, right after the four magic bytes. The size test guards that read, and
    // the true or false result adds 1 or 0.
    for (const auto &m : got)
        n += m.size() > 4 && m[4] == kind;
    return n;
}

} // namespace

TEST_F(UdsNetSecond, ANodeSilentSixSecondsStaysLongerIsDropped) {
    start_transport();
    quiet_thread();
    Peer node2;
    host_with_node2(node2, 1000.0);
    testing::internal::CaptureStderr();
    // Exactly 6 s after the last sign of life is still within the limit: the node stays and gets
    // its ping. The step at 1006.01 is past it and drops the node without another ping.
    second(1006.0);
    std::string kept = testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept.find("stopped answering"), std::string::npos);
    auto got = node2.drain();
    ASSERT_EQ(count_kind(got, kUdsPing), 1u);
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        EXPECT_EQ(uds_state().status.node_mask, 0x3);
        EXPECT_EQ(uds_state().stats[1].pings_sent, 1u);
    }
    testing::internal::CaptureStderr();
    second(1006.01);
    std::string dropped = testing::internal::GetCapturedStderr();
    EXPECT_NE(dropped.find("uds: node 2 stopped answering: left\n"), std::string::npos) << dropped;
    EXPECT_EQ(count_kind(node2.drain(), kUdsPing), 0u);
    std::lock_guard<std::mutex> lock(uds_state().mutex);
    EXPECT_EQ(uds_state().status.node_mask, 0x1);
    EXPECT_EQ(uds_state().status.node_count, 1);
    EXPECT_EQ(uds_state().last_heard[1], 0);
}

TEST_F(UdsNetSecond, AClientWhoseHostFallsSilentLosesTheNetwork) {
    start_transport();
    quiet_thread();
    Peer host;
    {
        UdsState &st = uds_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.status.status = kUdsConnected;
        st.status.own_node = 3;
        st.host_address = host.address;
        st.host_heard = 1000.0;
    }
    second(1006.0);
    auto pings = host.drain();
    ASSERT_EQ(count_kind(pings, kUdsPing), 1u);
    // The payload starts after the 6-byte header, so byte 6 is the low byte of the id.
    EXPECT_EQ(pings[0][6], 3); // the own node id
    testing::internal::CaptureStderr();
    second(1006.5);
    std::string gone = testing::internal::GetCapturedStderr();
    EXPECT_NE(gone.find("uds: the host's network is gone (it stopped answering)\n"), std::string::npos) << gone;
    std::lock_guard<std::mutex> lock(uds_state().mutex);
    EXPECT_EQ(uds_state().status.status, kUdsNotConnected);
    EXPECT_EQ(uds_state().status.reason, kUdsReasonLost);
    // Losing the host changes the status and reason but keeps the node id the client had.
    EXPECT_EQ(uds_state().status.own_node, 3);
}

TEST_F(UdsNetSecond, TheFirstStatisticsLineComesThirtySecondsAfterTheFirstStep) {
    start_transport();
    quiet_thread();
    Peer node2;
    host_with_node2(node2, 1000.0);
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        // The thread's first step has already run, so the time is put back to 0 for the 30 s to
        // count from the step at 1000.0 below.
        uds_state().stats_time = 0;
    }
    testing::internal::CaptureStderr();
    for (int t = 0; t < 30; t++) {
        {
            std::lock_guard<std::mutex> lock(uds_state().mutex);
            // Moved along with the clock, as 30 s without a sign of life would get node 2 dropped
            // long before the line is due.
            uds_state().last_heard[1] = 1000.0 + t;
        }
        second(1000.0 + t);
        if (t == 0) {
            // One pong of 20 ms to the first ping.
            double sent = 999.98;
            // Node id 2 in two bytes, then the sending time as an 8-byte double. Sent at 999.98
            // and received at 1000.0, it measures 20 ms.
            std::vector<uint8_t> pong = {2, 0};
            pong.resize(10);
            std::memcpy(pong.data() + 2, &sent, 8);
            std::vector<uint8_t> m = uds_message(kUdsPong, pong);
            uds_receive_message(node2.address, m.data(), m.size());
        }
    }
    std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before.find("uds: [net]"), std::string::npos) << before;
    testing::internal::CaptureStderr();
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_state().last_heard[1] = 1030.0;
    }
    second(1030.0);
    std::string line = testing::internal::GetCapturedStderr();
    // The 31 pings are those of the steps at 1000 to 1029 plus the one at 1030, which is counted
    // before the line is written. Units 0x01 and 0x100 of the name print as question marks, and
    // the backslash keeps the two marks and the bracket from reading as a trigraph.
    EXPECT_EQ(line,
              "uds: [net] player 2 (Ab?\?), the last 30 s: sent 0 packets (0.0 KB), received 0 (0.0 KB); "
              "ping 20.0 ms (20.0 to 20.0), 1 of 31 answered\n");
    // Cleared: the next line is 30 s later again.
    testing::internal::CaptureStderr();
    second(1031.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(UdsNetSecond, SearchesFromManySourcesGetAtMost64Beacons) {
    start_transport();
    quiet_thread();
    Peer node2;
    host_with_node2(node2, 1000.0);
    std::vector<std::unique_ptr<Peer>> peers;
    // Each Peer binds port 0 and so gets a port of its own, which makes it a separate source on
    // the same address.
    for (int i = 0; i < 50; i++)
        peers.push_back(std::make_unique<Peer>());
    std::vector<uint8_t> search = uds_message(kUdsSearch, std::vector<uint8_t>(10, 0));
    // 200 searches from 50 ports within one second.
    for (int round = 0; round < 4; round++) {
        // Rounds 0.3 s apart clear the 250 ms limit per source, so only the limit of 64 a second
        // holds answers back. The first round can use 50 of them, which leaves 14 for the other
        // 150 searches.
        g_uds_clock.store(1000.0 + round * 0.3);
        for (auto &p : peers)
            uds_receive_message(p->address, search.data(), search.size());
    }
    size_t total = 0;
    for (auto &p : peers) {
        size_t got = count_kind(p->drain(), kUdsBeacon);
        EXPECT_LE(got, 4u);
        total += got;
    }
    EXPECT_EQ(total, 64u);


    // More sources than the second allows.
    g_uds_clock.store(1002.0);
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 100; i++)
        crowd.push_back(std::make_unique<Peer>());
    for (auto &p : crowd)
        uds_receive_message(p->address, search.data(), search.size());
    total = 0;
    for (auto &p : crowd)
        total += count_kind(p->drain(), kUdsBeacon);
    EXPECT_EQ(total, 64u);

    // One source asking again and again within 250 ms gets one answer.
    g_uds_clock.store(1003.5);
    // The clock stands still between these calls, so the last four come 0 ms after the first.
    for (int i = 0; i < 5; i++)
        uds_receive_message(peers[1]->address, search.data(), search.size());
    EXPECT_EQ(count_kind(peers[1]->drain(), kUdsBeacon), 1u);

    // Pings share the limit: at most one pong per source in 250 ms.
    g_uds_clock.store(1004.0);
    std::vector<uint8_t> ping = uds_message(kUdsPing, std::vector<uint8_t>(10, 0));
    for (int i = 0; i < 5; i++)
        uds_receive_message(peers[0]->address, ping.data(), ping.size());
    EXPECT_EQ(count_kind(peers[0]->drain(), kUdsPong), 1u);
}

TEST_F(UdsNetSecond, ACopySearchingOnceASecondGetsEveryAnswer) {
    start_transport();
    quiet_thread();
    Peer node2, searcher;
    host_with_node2(node2, 1000.0);
    std::vector<uint8_t> search = uds_message(kUdsSearch, std::vector<uint8_t>(10, 0));
    for (int i = 0; i < 10; i++) {
        // Only the clock moves and no step runs, so node 2 is not dropped although it was last
        // heard 9 s before the final search.
        g_uds_clock.store(1000.0 + i);
        uds_receive_message(searcher.address, search.data(), search.size());
    }
    auto got = searcher.drain();
    ASSERT_EQ(count_kind(got, kUdsBeacon), 10u);
    // The 6-byte header and the 904-byte record.
    EXPECT_EQ(got[0].size(), 910u);
}

TEST_F(UdsNetSecond, AClientsStatisticsNameItsHostAndTheTestNetworksDrops) {
    // A loss of 100 percent drops each outgoing packet. The pings still count as sent, so the
    // statistics show 31 sent and 31 dropped while the host's socket stays empty.
    env_switch_test_override("TRV_UDS_LOSS", "100");
    start_transport();
    quiet_thread();
    Peer host;
    {
        UdsState &st = uds_state();
        std::lock_guard<std::mutex> lock(st.mutex);
        st.status.status = kUdsConnected;
        st.status.own_node = 2;
        st.host_address = host.address;
        // With no terminating zero, the name has to end at its tenth unit. 0x7F prints as a
        // question mark.
        const uint16_t name[] = {'H', 'o', 's', 't', 0x7F, 'x', 'y', 'z', 'w', 'v'}; // all ten units
        std::memcpy(st.nodes[0] + kNodeName, name, sizeof name);
        st.stats_time = 0;
    }
    testing::internal::CaptureStderr();
    for (int t = 0; t <= 30; t++) {
        {
            std::lock_guard<std::mutex> lock(uds_state().mutex);
            // Keeps the host from counting as silent, which would end the connection before the
            // line at 1030.
            uds_state().host_heard = 1000.0 + t;
        }
        second(1000.0 + t);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "uds: [net] host, node 1 (Host?xyzwv), the last 30 s: sent 0 packets (0.0 KB), received 0 (0.0 KB); "
              "no pings answered (31 sent)\n"
              "uds: [net] test network: 31 packets dropped\n");
    EXPECT_TRUE(host.drain().empty());
}
