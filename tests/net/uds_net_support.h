// The local-wireless tests' common ground: a network namespace for the test
// thread, the state record put back to a fresh run, a clock the test moves,
// and plain UDP sockets that play the other copies.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "main/env_switch.h"
#include "net/uds_internal.h"
#include "support/netns.h"

namespace kdtest {

// The test's clock: seconds, moved by the test only.
inline std::atomic<double> g_uds_clock{1000.0};
inline double uds_test_clock() { return g_uds_clock.load(); }

// Everything the service's Initialize would clear, and the transport's
// remembered texts, back to a fresh run.
inline void uds_reset_state() {
    UdsState &st = uds_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.status_event = 0;
    std::memset(st.own_node, 0, sizeof st.own_node);
    uds_mac_address(st.own_mac);
    st.status = {};
    st.status.status = kUdsNotConnected;
    std::memset(st.network, 0, sizeof st.network);
    std::memset(st.nodes, 0, sizeof st.nodes);
    for (UdsBind &b : st.binds) {
        b.in_use = 0;
        b.bind_id = 0;
        b.channel = 0;
        b.node_filter = 0;
        b.event_handle = 0;
        b.head = b.count = 0;
    }
    std::memset(st.node_address, 0, sizeof st.node_address);
    std::memset(st.last_heard, 0, sizeof st.last_heard);
    st.host_address = {};
    st.host_heard = 0;
    st.host_online = false;
    st.join_result = kUdsJoinWaiting;
    st.scan_count = 0;
    st.last_scan_found = -1;
    std::memset(st.stats, 0, sizeof st.stats);
    st.stats_time = 0;
    st.beacons_asked = 0;
    st.join_text[0] = 0;
    st.failed_host[0] = 0;
    st.name_count = 0;
    std::memset(st.answered, 0, sizeof st.answered);
    st.answer_window = 0;
    st.answers_in_window = 0;
}

inline sockaddr_in ipv4_address(const char *dotted, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket bound to an address of the namespace the calling thread is in.
struct Peer {
    int fd = -1;
    sockaddr_in address{};
    explicit Peer(const char *dotted = "127.0.0.1", uint16_t port = 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a = ipv4_address(dotted, port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &len);
    }
    ~Peer() {
        if (fd >= 0)
            close(fd);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void send_to(const sockaddr_in &to, const std::vector<uint8_t> &bytes) const {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // The datagrams waiting now (loopback delivers before sendto returns).
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    // One datagram, waiting up to `seconds`; empty when none came.
    std::vector<uint8_t> receive(double seconds) const {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(seconds);
        tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return {};
        return std::vector<uint8_t>(buf, buf + n);
    }
};

// A message as another copy would build it: magic, kind, 0, payload.
inline std::vector<uint8_t> uds_message(uint8_t kind, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> m = {'K', 'D', 'U', '1', kind, 0};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// A test thread inside namespace 0 of a lab, with the clock injected and
// the state fresh; the transport is left to the test.
class UdsNetTest : public testing::Test {
protected:
    void SetUp() override {
        if (!netns_have_root())
            GTEST_SKIP() << kNetnsNeedsRoot;
        lab_ = std::make_unique<NetnsLab>(hosts());
        ASSERT_TRUE(lab_->ready()) << lab_->error();
        enter_ = std::make_unique<NetnsEnter>(lab_->path(0));
        ASSERT_TRUE(enter_->ok());
        // Nothing a local-wireless socket broadcasts may leave the test.
        ASSERT_TRUE(netns_isolated());
        g_uds_clock.store(1000.0);
        uds_set_clock(uds_test_clock);
        uds_reset_state();
    }
    void TearDown() override {
        if (uds_state().socket.load() >= 0)
            uds_transport_stop();
        uds_set_clock(nullptr);
        env_switch_test_clear();
        if (netns_have_root())
            uds_reset_state();
        enter_.reset();
        lab_.reset();
    }
    virtual int hosts() const { return 1; }

    // Starts the transport and waits for the network thread's first
    // once-a-second step, after which a still clock keeps it quiet.
    void start_transport() {
        UdsState &st = uds_state();
        uint64_t steps = st.second_steps.load();
        uds_transport_start();
        ASSERT_GE(st.socket.load(), 0);
        for (int i = 0; i < 2000 && st.second_steps.load() == steps; i++)
            usleep(1000);
        ASSERT_GT(st.second_steps.load(), steps);
    }
    // The network thread stopped, the socket kept: the test calls the
    // once-a-second step itself and moves the clock freely.
    void quiet_thread() {
        UdsState &st = uds_state();
        st.net_running.store(false);
        if (st.net_thread.joinable())
            st.net_thread.join();
    }
    // The clock moved on and the network thread's once-a-second step after it.
    void step_thread(double seconds) {
        UdsState &st = uds_state();
        uint64_t steps = st.second_steps.load();
        g_uds_clock.store(g_uds_clock.load() + seconds);
        for (int i = 0; i < 5000 && st.second_steps.load() == steps; i++)
            usleep(1000);
        ASSERT_GT(st.second_steps.load(), steps);
    }

    std::unique_ptr<NetnsLab> lab_;
    std::unique_ptr<NetnsEnter> enter_;
};

} // namespace kdtest
