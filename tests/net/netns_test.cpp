// The namespace helper itself: hosts reach each other and nothing else, names
// come from the per-namespace files, and a dead run's namespaces are swept.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "net/uds_net_support.h"
#include "support/netns.h"

using namespace kdtest;

TEST(NetnsHelper, HostsReachEachOtherAndNoRouteLeadsOut) {
    if (!netns_have_root())
        GTEST_SKIP() << kNetnsNeedsRoot;
    NetnsLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    // The peer is declared outside the block so that its socket outlives the NetnsEnter. On Linux
    // a socket stays in the network namespace it was created in, so it goes on receiving in host 1
    // while this thread works in host 0.
    std::unique_ptr<Peer> listener;
    {
        NetnsEnter in1(lab.path(1));
        ASSERT_TRUE(in1.ok());
        ASSERT_TRUE(netns_isolated());
        listener = std::make_unique<Peer>(lab.address(1).c_str(), 40000);
        ASSERT_GE(listener->fd, 0);
    }
    NetnsEnter in0(lab.path(0));
    ASSERT_TRUE(in0.ok());
    ASSERT_TRUE(netns_isolated());
    Peer sender(lab.address(0).c_str(), 0);
    sender.send_to(listener->address, {1, 2, 3});
    EXPECT_EQ(listener->receive(5), (std::vector<uint8_t>{1, 2, 3}));
    // A connect on a datagram socket only looks the route up: nothing is sent.
    for (const char *outside : {"192.0.2.1", "198.51.100.1", "203.0.113.1"}) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = ipv4_address(outside, 9);
        // Cleared first so that a value left by an earlier call can't pass the check; ENETUNREACH
        // tells a missing route from other ways connect can fail.
        errno = 0;
        EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0) << outside;
        EXPECT_EQ(errno, ENETUNREACH) << outside;
        close(fd);
    }
}

TEST(NetnsHelper, NamesComeFromTheNamespacesOwnHostsFile) {
    if (!netns_have_root())
        GTEST_SKIP() << kNetnsNeedsRoot;
    NetnsLab lab(2);
    ASSERT_TRUE(lab.ready()) << lab.error();
    // Only host 0 gets the file, so the same lookup from host 1 has to fail.
    lab.write_etc(0, "hosts", "127.0.0.1 localhost\n" + lab.address(1) + " gamebox\n");
    RunResult r = lab.exec(0, {"getent", "hosts", "gamebox"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), lab.address(1));
    RunResult other = lab.exec(1, {"getent", "hosts", "gamebox"});
    EXPECT_NE(other.status, 0);
}

TEST(NetnsHelper, ARunsOwnAreRemovedAndADeadRunsSwept) {
    if (!netns_have_root())
        GTEST_SKIP() << kNetnsNeedsRoot;
    std::string kept;
    {
        NetnsLab lab(1);
        ASSERT_TRUE(lab.ready()) << lab.error();
        kept = lab.name(0);
        EXPECT_NE(kept.find(std::to_string(getpid())), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists("/run/netns/" + kept));
    }
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + kept));

    // A process id nobody has now.
    pid_t dead = 4000000;
    // Signal 0 sends nothing and only asks whether the process exists. Success or EPERM means the
    // id is taken, so the search steps down until ESRCH.
    while (kill(dead, 0) == 0 || errno != ESRCH)
        dead--;
    // With 4000000 free the name is "kdt4000000n0h0". It is added with the ip tool and not by a
    // NetnsLab, so no destructor removes it and its absence below is the sweep's work.
    std::string stale = "kdt" + std::to_string(dead) + "n0h0";
    RunResult add = run_process(ip_tool(), {"netns", "add", stale}, {}, "/");
    ASSERT_EQ(add.status, 0) << add.err;
    netns_sweep_stale();
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
}
