#include "net/uds_driver.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/svc_support.h"
#include "net/uds_internal.h"
#include "services/sysservices_support.h"

namespace kdtest {

namespace {

constexpr int kCommandWords = 0x100 / 4 + 2; // the 64 words, then the receive slots

ino_t net_inode(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

} // namespace

UdsDriver::UdsDriver() {
    session_ = open_session("nwm::UDS");
    thread_ = svc_thread_record();
    kernel_test_bind_current(thread_);
}

UdsDriver::~UdsDriver() {
    call({0x00030000});
    kernel_test_bind_current(nullptr);
}

std::vector<uint32_t> UdsDriver::call(const std::vector<uint32_t> &words, uint32_t receive) {
    uint32_t buffer[kCommandWords] = {};
    for (size_t i = 0; i < words.size() && i < 64; i++)
        buffer[i] = words[i];
    buffer[65] = receive;
    if (!session_)
        return {};
    session_->service->handler(thread_, buffer, session_);
    const uint32_t count = 1 + ((buffer[0] >> 6) & 0x3F) + (buffer[0] & 0x3F);
    return std::vector<uint32_t>(buffer, buffer + (count < 64 ? count : 64));
}

std::string uds_reply_text(const std::vector<uint32_t> &reply) {
    std::string out;
    char word[12];
    for (uint32_t w : reply) {
        std::snprintf(word, sizeof word, " %08x", w);
        out += word;
    }
    return out;
}

std::string UdsDriver::play(const std::vector<UdsStep> &script) {
    std::string out;
    for (const UdsStep &step : script)
        out += step.name + ":" + uds_reply_text(call(step.words, step.receive)) + "\n";
    return out;
}

UdsPrivateNetwork::UdsPrivateNetwork() {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || unshare(CLONE_NEWNET) != 0) {
        why = "needs root for network namespaces";
        return;
    }
    // Never let a broadcast of a test leave into the machine's own network.
    const ino_t own = net_inode("/proc/thread-self/ns/net");
    if (own == 0 || own == net_inode("/proc/1/ns/net")) {
        why = "the test's network namespace is process 1's";
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    if (!up) {
        why = std::string("loopback not up: ") + std::strerror(errno);
        return;
    }
    ready = true;
}

UdsPrivateNetwork::~UdsPrivateNetwork() {
    if (saved_ >= 0) {
        EXPECT_EQ(setns(saved_, CLONE_NEWNET), 0);
        close(saved_);
    }
}

void uds_driver_reset() {
    UdsState &s = uds_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.status_event = 0;
    s.status = {};
    s.status.status = kUdsNotConnected;
    std::memset(s.own_node, 0, sizeof s.own_node);
    std::memset(s.network, 0, sizeof s.network);
    std::memset(s.nodes, 0, sizeof s.nodes);
    std::memset(s.binds, 0, sizeof s.binds);
    std::memset(s.node_address, 0, sizeof s.node_address);
    std::memset(s.last_heard, 0, sizeof s.last_heard);
    std::memset(s.scan, 0, sizeof s.scan);
    s.scan_count = 0;
    s.last_scan_found = -1;
    s.host_address = {};
    s.host_heard = 0;
    s.join_result = kUdsJoinWaiting;
    std::memset(s.unknown_headers, 0, sizeof s.unknown_headers);
    s.unknown_count = 0;
    s.beacons_asked = 0;
}

} // namespace kdtest
