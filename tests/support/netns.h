// Network namespaces for the network tests: hosts on 10.200.0.0/16 joined by
// veth pairs through a bridge in a namespace of its own, with no route out,
// so nothing a test sends reaches a real network.
#pragma once

#include <string>
#include <vector>

#include "support/harness.h"

namespace kdtest {

// Why a network test skips when it is not root.
inline constexpr const char *kNetnsNeedsRoot = "needs root for network namespaces";

bool netns_have_root();
// The calling thread's network namespace is not process 1's: a socket opened
// now cannot broadcast onto the machine's own network.
bool netns_isolated();
// Removes namespaces (and their /etc/netns folders) that an earlier test
// process left behind, by the process id in their names.
void netns_sweep_stale();

// `hosts` namespaces "kdt<pid>n<seq>h<i>", each with eth0 at address(i)/16
// and lo up, their veths on bridge br0 in "kdt<pid>n<seq>br". Removed with
// everything in them when the lab goes away.
class NetnsLab {
public:
    explicit NetnsLab(int hosts);
    ~NetnsLab();
    NetnsLab(const NetnsLab &) = delete;
    NetnsLab &operator=(const NetnsLab &) = delete;

    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    int hosts() const { return static_cast<int>(names_.size()); }
    const std::string &name(int host) const { return names_[host]; }
    std::string path(int host) const { return "/run/netns/" + names_[host]; }
    // "10.200.0.<host + 2>"
    std::string address(int host) const;
    // The hosts' broadcast address, "10.200.255.255".
    static std::string broadcast() { return "10.200.255.255"; }

    // argv[0] with its arguments inside the host's namespace, through
    // `ip netns exec` (which binds /etc/netns/<name>/* over /etc).
    RunResult exec(int host, const std::vector<std::string> &argv, const EnvList &env = {},
                   const RunOptions &options = {}) const;
    // A file under /etc/netns/<name>/ (hosts, ssl/certs/...), seen as /etc/<rel>
    // by what exec runs.
    void write_etc(int host, const std::string &rel, const std::string &text) const;

private:
    std::vector<std::string> names_;
    std::string bridge_;
    bool ready_ = false;
    std::string error_;
};

// The calling thread inside a namespace (by its /run/netns path) for the
// scope; back in the one it came from afterwards. Sockets opened meanwhile
// stay in that namespace, and threads started meanwhile start there.
class NetnsEnter {
public:
    explicit NetnsEnter(const std::string &path);
    ~NetnsEnter();
    NetnsEnter(const NetnsEnter &) = delete;
    NetnsEnter &operator=(const NetnsEnter &) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

// The ip tool's path, "" when missing.
std::string ip_tool();

} // namespace kdtest
