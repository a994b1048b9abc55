// The UDP endpoint: ports, the size limit, the test network's switches, its
// loss draw and its order under jitter, and where searches go.
#include "main/settings.h"
#include "net/uds_net_support.h"

using namespace kdtest;

namespace {

// Two hosts are set up because the search test binds sockets in a second network namespace. The
// other tests talk to the transport from this machine only.
class UdsTransport : public UdsNetTest {
protected:
    int hosts() const override { return 2; }
    // Applies the switches, starts the transport and returns what it wrote to stderr. A nullptr
    // value stands for an unset switch. The overrides outlast the call, so tests that loop over
    // rows clear them after each one.
    std::string started(const std::vector<std::pair<const char *, const char *>> &env) {
        for (const auto &[k, v] : env)
            env_switch_test_override(k, v);
        UdsState &st = uds_state();
        // Read before the start: a count taken afterwards could already include the first step,
        // and the loop would then sit out its full 5000 rounds of 1 ms. A start that binds no port
        // leaves the socket negative and ends the wait at once.
        uint64_t steps = st.second_steps.load();
        testing::internal::CaptureStderr();
        uds_transport_start();
        // The network thread's first step is behind us before the test acts.
        for (int i = 0; i < 5000 && st.socket.load() >= 0 && st.second_steps.load() == steps; i++)
            usleep(1000);
        return testing::internal::GetCapturedStderr();
    }
};

const char *kLocalPlay = "(players on this network are found; others join by address)\n";

} // namespace

TEST_F(UdsTransport, BindsTheFirstFreePortOfTheRange) {
    struct Row {
        const char *port_switch; // nullptr: unset
        int taken;               // ports of the range already bound by another copy
        int expect;              // 0: none binds
    };
    // "0", "abc" and "-3" fall back to 46110. With 50000..50002 taken the next free port is 50003,
    // and eight taken ports use up 46110..46117.
    const Row rows[] = {
        {nullptr, 0, 46110}, {nullptr, 1, 46111}, {"0", 0, 46110},   {"abc", 0, 46110},
        {"-3", 0, 46110},    {"50000", 0, 50000}, {"50000", 3, 50003}, {nullptr, 8, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.port_switch ? r.port_switch : "(unset)") + " taken " +
                     std::to_string(r.taken));
        int base = r.port_switch && std::string(r.port_switch) == "50000" ? 50000 : 46110;
        // Lives for one row only, so the ports are free again before the next row binds.
        std::vector<std::unique_ptr<Peer>> others;
        for (int i = 0; i < r.taken; i++) {
            others.push_back(std::make_unique<Peer>("0.0.0.0", static_cast<uint16_t>(base + i)));
            // Without this a port held by some other program would make the row test something
            // else.
            ASSERT_GE(others.back()->fd, 0);
        }
        std::string err = started({{"TRV_UDS_PORT", r.port_switch}});
        if (r.expect) {
            EXPECT_EQ(err, "uds: local play on UDP port " + std::to_string(r.expect) + " " + kLocalPlay);
            EXPECT_EQ(uds_state().port.load(), r.expect);
            uds_transport_stop();
        } else {
            EXPECT_EQ(err, "uds: ports 46110..46117 all taken: local play has no network\n");
            EXPECT_LT(uds_state().socket.load(), 0);
            // With no port there is no thread either, so this branch has nothing to stop.
            EXPECT_FALSE(uds_state().net_thread.joinable());
        }
        env_switch_test_clear();
    }
}

// The header is 6 bytes, so 2042 bytes of payload make a datagram of exactly 2048, and 2043 would
// make 2049.
TEST_F(UdsTransport, A2042BytePayloadLeaves2043DoesNot) {
    started({});
    Peer peer;
    std::vector<uint8_t> payload(2043, 0x33);
    uds_send_message(peer.address, kUdsData, payload.data(), 2042);
    std::vector<uint8_t> got = peer.receive(5);
    ASSERT_EQ(got.size(), 2048u);
    EXPECT_EQ(0, std::memcmp(got.data(), "KDU1\x07\x00", 6));
    uds_send_message(peer.address, kUdsData, payload.data(), 2043);
    EXPECT_TRUE(peer.receive(0.2).empty());
}

TEST_F(UdsTransport, TestNetworkSwitches) {
    struct Row {
        const char *delay, *jitter, *loss;
        bool thread;
        double delay_s, jitter_s, loss_pct;
        const char *line; // the test network's line, "" for none
    };
    // Loss alone is enough to start the thread. A negative delay counts as 0 and so leaves the
    // test network off, while a loss of 150 is held to 100. The switches are in milliseconds and
    // the fields in seconds: "100" gives 0.1.
    const Row rows[] = {
        {nullptr, nullptr, nullptr, false, 0, 0, 0, ""},
        {"0", "0", "0", false, 0, 0, 0, ""},
        {"-5", nullptr, nullptr, false, 0, 0, 0, ""},
        {nullptr, nullptr, "100", true, 0, 0, 100,
         "uds: test network: each packet sent waits 0 ms (plus up to 0 ms), 100.0 % dropped (TRV_UDS_DELAY, "
         "TRV_UDS_JITTER, TRV_UDS_LOSS)\n"},
        {nullptr, nullptr, "150", true, 0, 0, 100,
         "uds: test network: each packet sent waits 0 ms (plus up to 0 ms), 100.0 % dropped (TRV_UDS_DELAY, "
         "TRV_UDS_JITTER, TRV_UDS_LOSS)\n"},
        {"100", "50", "2.5", true, 0.1, 0.05, 2.5,
         "uds: test network: each packet sent waits 100 ms (plus up to 50 ms), 2.5 % dropped (TRV_UDS_DELAY, "
         "TRV_UDS_JITTER, TRV_UDS_LOSS)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.delay ? r.delay : "-") + " " + (r.jitter ? r.jitter : "-") + " " +
                     (r.loss ? r.loss : "-"));
        std::string err =
            started({{"TRV_UDS_DELAY", r.delay}, {"TRV_UDS_JITTER", r.jitter}, {"TRV_UDS_LOSS", r.loss}});
        UdsTestNet &tn = uds_state().testnet;
        EXPECT_EQ(tn.thread.joinable(), r.thread);
        EXPECT_EQ(tn.on.load(), r.thread);
        EXPECT_DOUBLE_EQ(tn.delay, r.delay_s);
        EXPECT_DOUBLE_EQ(tn.jitter, r.jitter_s);
        EXPECT_DOUBLE_EQ(tn.loss, r.loss_pct);
        // The test network's line comes before the port line.
        std::string expect = std::string(r.line) + "uds: local play on UDP port 46110 " + kLocalPlay;
        EXPECT_EQ(err, expect);
        // Only at 100 % is the outcome of each draw certain, so the count can be compared exactly.
        if (r.loss_pct == 100) {
            Peer peer;
            uint8_t b[4] = {};
            for (int i = 0; i < 100; i++)
                uds_send_message(peer.address, kUdsPing, b, sizeof b);
            {
                std::lock_guard<std::mutex> lock(tn.mutex);
                EXPECT_EQ(tn.dropped, 100u);
            }
            EXPECT_TRUE(peer.receive(0.2).empty());
        }
        if (!r.thread) {
            // Straight out, no queue.
            Peer peer;
            uint8_t b[4] = {};
            uds_send_message(peer.address, kUdsPing, b, sizeof b);
            // drain() directly after the send must already find the datagram, which a detour
            // through another thread would not guarantee.
            EXPECT_EQ(peer.drain().size(), 1u);
        }
        uds_transport_stop();
        EXPECT_FALSE(tn.on.load());
        env_switch_test_clear();
    }
}

TEST_F(UdsTransport, HalfTheDatagramsAreDroppedAtFiftyPercent) {
    started({{"TRV_UDS_LOSS", "50"}});
    sockaddr_in nowhere = ipv4_address("127.0.0.1", 9); // discard: nobody listens
    uint8_t b[4] = {};
    for (int i = 0; i < 10000; i++)
        uds_send_raw(nowhere, b, sizeof b);
    UdsTestNet &tn = uds_state().testnet;
    std::lock_guard<std::mutex> lock(tn.mutex);
    // 10000 even draws give 5000 on average with a standard deviation of 50, so the limits lie
    // four deviations to either side.
    EXPECT_GE(tn.dropped, 4800u);
    EXPECT_LE(tn.dropped, 5200u);
}

TEST_F(UdsTransport, NoDatagramLeavesBeforeAnEarlierOneUnderJitter) {
    started({{"TRV_UDS_DELAY", "100"}, {"TRV_UDS_JITTER", "50"}});
    Peer peer;
    UdsTestNet &tn = uds_state().testnet;
    const int kCount = 50;
    for (int i = 0; i < kCount; i++) {
        uint8_t b[4] = {static_cast<uint8_t>(i), 0, 0, 0};
        uds_send_message(peer.address, kUdsData, b, sizeof b);
        // The clock moves 1 ms per send, so datagram i is sent at 1000 + i/1000 s. Datagram 0 may
        // draw a due time of 1000.150 and datagram 1 one of 1000.101, which must not let the
        // second overtake the first.
        g_uds_clock.store(g_uds_clock.load() + 0.001);
    }
    // 50 ms on the clock: none is due before 100 ms.
    EXPECT_TRUE(peer.drain().empty());
    {
        // The network's thread takes packets from this list, so it is held still during the walk.
        std::lock_guard<std::mutex> lock(tn.mutex);
        double last = 0;
        for (UdsDelayedPacket *p = tn.head; p; p = p->next) {
            EXPECT_GE(p->due, last);
            EXPECT_GE(p->due, 1000.1);
            // The last send is at 1000.049 and waits 150 ms at most, which gives 1000.199. The
            // 1e-9 absorbs rounding from the repeated additions.
            EXPECT_LE(p->due, 1000.0 + 0.049 + 0.15 + 1e-9);
            last = p->due;
        }
    }
    g_uds_clock.store(g_uds_clock.load() + 1.0);
    // Storing a new time wakes nobody, so the thread has to be told to look at the clock again.
    tn.wake.notify_all();
    for (int i = 0; i < kCount; i++) {
        std::vector<uint8_t> got = peer.receive(5);
        // 6 bytes of header and 4 of payload; byte 6 is the first of the payload and holds the
        // send's number.
        ASSERT_EQ(got.size(), 10u) << "datagram " << i;
        EXPECT_EQ(got[6], i);
    }
}

TEST_F(UdsTransport, SearchesGoToTheRangeTheBroadcastsAndTheJoinAddresses) {
    // The other copies on this machine are looked for on 50000..50007 here, so
    // that the join address "localhost" (46110..46117) is told apart.
    std::vector<std::unique_ptr<Peer>> far, copies, named;
    {
        // A socket stays in the namespace it was made in, so these peers remain on the other host
        // after the block ends.
        NetnsEnter other(lab_->path(1));
        ASSERT_TRUE(other.ok());
        for (int p = 47000; p < 47008; p++)
            far.push_back(std::make_unique<Peer>(lab_->address(1).c_str(), static_cast<uint16_t>(p)));
        // Bound to the wildcard address because a socket bound to one unicast address gets no
        // broadcasts.
        far.push_back(std::make_unique<Peer>("0.0.0.0", 50005)); // hears the broadcasts
    }
    // Starts at 50001 since the transport under test takes 50000 itself.
    for (int p = 50001; p < 50008; p++)
        copies.push_back(std::make_unique<Peer>("127.0.0.1", static_cast<uint16_t>(p)));
    for (int p = 46110; p < 46118; p++)
        named.push_back(std::make_unique<Peer>("127.0.0.1", static_cast<uint16_t>(p)));
    // The setting first, then TRV_UDS_PEER after a comma.
    Settings saved = GetSettings();
    Settings with = saved;
    with.join_address = "10.200.0.3:47000";
    SetSettings(with);
    // A failed ASSERT returns from the test early; the destructor puts the settings back even
    // then.
    struct Restore {
        Settings s;
        ~Restore() { SetSettings(s); }
    } restore{saved};
    // The spaces around the names must be trimmed. Names under .invalid are reserved and never
    // resolve.
    std::string start = started({{"TRV_UDS_PORT", "50000"}, {"TRV_UDS_PEER", " localhost , no-such-host.invalid"}});
    ASSERT_NE(start.find("port 50000"), std::string::npos) << start;
    uint8_t word[4] = {1, 2, 3, 4};
    uint8_t mac[6];
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        std::memcpy(uds_state().network + kNetWord, word, 4);
        std::memcpy(mac, uds_state().own_mac, 6);
    }
    std::vector<uint8_t> expect = {'K', 'D', 'U', '1', kUdsSearch, 0, 1, 2, 3, 4};
    expect.insert(expect.end(), mac, mac + 6);

    testing::internal::CaptureStderr();
    {
        // uds_search() is called with the state's mutex already held.
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_search();
    }
    std::string first = testing::internal::GetCapturedStderr();
    // Three counts the entries of the list, including the two names not yet looked up.
    EXPECT_EQ(first, "uds: a search asks 3 more hosts too (Join address; not written here)\n");
    for (size_t i = 0; i < 8; i++) {
        auto got = far[i]->drain();
        ASSERT_EQ(got.size(), 1u) << "port " << 47000 + i;
        EXPECT_EQ(got[0], expect);
    }
    EXPECT_GE(far[8]->drain().size(), 1u);
    for (auto &c : copies)
        EXPECT_EQ(c->drain().size(), 1u);
    // Names are looked up by the network thread, not inside the search.
    for (auto &n : named)
        EXPECT_EQ(n->drain().size(), 0u);

    testing::internal::CaptureStderr();
    step_thread(1.0);
    step_thread(11.0); // looked up again: the failure is not written twice
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_search();
    }
    std::string later = testing::internal::GetCapturedStderr();
    EXPECT_EQ(later, "uds: a Join address is not found: it is not an address or a known name\n");
    // "localhost" without a port reaches 46110..46117, now that the thread has looked it up.
    for (auto &n : named)
        EXPECT_EQ(n->drain().size(), 1u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(far[i]->drain().size(), 1u);
}
