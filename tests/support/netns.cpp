/*
 * Builds throwaway network namespaces by running the ip tool, and moves the calling thread into
 * and out of one. The lab constructor checks for root and for the tool, sweeps leftovers, then
 * adds a bridge namespace and one namespace per host, stopping at the first command that fails and
 * keeping its message. Names carry the process id and a sequence number, which lets a later
 * process recognise and delete what a dead one left.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kdtest {

namespace {

// Shared by the whole process, so two labs alive at once get different names.
std::atomic<int> s_lab_seq{0};

std::string ns_link(const char *path);
// Read while static objects are made, before any test enters a namespace.
const std::string s_start_ns = ns_link("/proc/thread-self/ns/net");

// The closing "n" marks where the process id ends; netns_sweep_stale reads the digits between
// "kdt" and that letter.
std::string prefix_of_process() { return "kdt" + std::to_string(getpid()) + "n"; }

RunResult ip(const std::vector<std::string> &args) {
    return run_process(ip_tool(), args, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, "/");
}

// Only the first failure is noted: a message already in error is not overwritten.
bool ok_or_note(const RunResult &r, const std::string &what, std::string *error) {
    if (r.status == 0)
        return true;
    if (error->empty())
        *error = what + ": " + r.err;
    return false;
}

// Failures are ignored, since the name may be half made or have no /etc/netns folder.
void remove_namespace(const std::string &name) {
    ip({"netns", "del", name});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
}

// the link text; readlink works where a stat of another process's link may not.
std::string ns_link(const char *path) {
    char buf[64];
    // readlink writes no ending zero, so the length comes from n; a failure gives "".
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

std::string ip_tool() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

bool netns_have_root() { return geteuid() == 0; }

// Compares link texts, which name the namespace itself. If the thread's own link cannot be read
// the answer is false, so doubt counts as not isolated.
bool netns_isolated() {
    std::string mine = ns_link("/proc/thread-self/ns/net");
    // Where process 1's link is hidden from us, the namespace this process
    // started in stands for it (no test starts inside a namespace of its own).
    std::string init = ns_link("/proc/1/ns/net");
    if (init.empty())
        init = s_start_ns;
    return !mine.empty() && !init.empty() && mine != init;
}

void netns_sweep_stale() {
    std::error_code ec;
    // Given ec, a missing /run/netns makes an end iterator instead of throwing, and the loop does
    // not run.
    for (const auto &entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("kdt", 0) != 0)
            continue;
        // In "kdt123n0h1" the search from index 3 finds the "n" at 6, leaving "123"; an end of 3
        // means no digits at all.
        size_t end = name.find('n', 3);
        if (end == std::string::npos || end == 3)
            continue;
        pid_t pid = static_cast<pid_t>(std::atoi(name.substr(3, end - 3).c_str()));
        // kill takes 0 and negative numbers as process groups, and our own id belongs to labs that
        // may still be alive.
        if (pid <= 0 || pid == getpid())
            continue;
        // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM, means
        // it may be alive, so its namespaces stay.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            remove_namespace(name);
    }
}

std::string NetnsLab::address(int host) const { return "10.200.0." + std::to_string(host + 2); }

NetnsLab::NetnsLab(int hosts) {
    if (!netns_have_root()) {
        error_ = kNetnsNeedsRoot;
        return;
    }
    if (ip_tool().empty()) {
        error_ = "the ip tool (iproute2) is missing";
        return;
    }
    netns_sweep_stale();
    std::string base = prefix_of_process() + std::to_string(s_lab_seq.fetch_add(1));
    // Set before the namespace is added, so the destructor also cleans up after a failure part
    // way; names_ is filled early for the same reason.
    bridge_ = base + "br";
    bool ok = ok_or_note(ip({"netns", "add", bridge_}), "netns add", &error_);
    ok = ok && ok_or_note(ip({"-n", bridge_, "link", "add", "br0", "type", "bridge"}), "bridge", &error_);
    ok = ok && ok_or_note(ip({"-n", bridge_, "link", "set", "br0", "up"}), "bridge up", &error_);
    for (int i = 0; i < hosts && ok; i++) {
        std::string name = base + "h" + std::to_string(i);
        std::string peer = "v" + std::to_string(i);
        names_.push_back(name);
        ok = ok_or_note(ip({"netns", "add", name}), "netns add", &error_);
        // Both ends are made directly in their namespaces, so neither shows up in the caller's.
        // Every host can call its end eth0, but the peers share the bridge's namespace and need
        // the numbers.
        ok = ok && ok_or_note(ip({"link", "add", "eth0", "netns", name, "type", "veth", "peer", "name", peer,
                                  "netns", bridge_}),
                              "veth", &error_);
        ok = ok && ok_or_note(ip({"-n", bridge_, "link", "set", peer, "master", "br0", "up"}), "port", &error_);
        ok = ok && ok_or_note(ip({"-n", name, "addr", "add", address(i) + "/16", "brd", "+", "dev", "eth0"}),
                              "address", &error_);
        ok = ok && ok_or_note(ip({"-n", name, "link", "set", "eth0", "up"}), "eth0 up", &error_);
        ok = ok && ok_or_note(ip({"-n", name, "link", "set", "lo", "up"}), "lo up", &error_);
    }
    ready_ = ok;
}

NetnsLab::~NetnsLab() {
    for (const std::string &n : names_)
        remove_namespace(n);
    if (!bridge_.empty())
        remove_namespace(bridge_);
}

// host is not checked and must be below hosts().
RunResult NetnsLab::exec(int host, const std::vector<std::string> &argv, const EnvList &env,
                         const RunOptions &options) const {
    std::vector<std::string> args{"netns", "exec", names_[host]};
    args.insert(args.end(), argv.begin(), argv.end());
    EnvList full = env;
    bool has_path = false;
    for (const auto &[k, v] : env)
        has_path = has_path || k == "PATH";
    if (!has_path)
        full.push_back({"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"});
    return run_process(ip_tool(), args, full, "/", options);
}

void NetnsLab::write_etc(int host, const std::string &rel, const std::string &text) const {
    // rel must be relative: an absolute path on the right of / would replace the whole path.
    std::filesystem::path p = std::filesystem::path("/etc/netns") / names_[host] / rel;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary) << text;
}

// setns moves only the calling thread, so the object must be destroyed on the thread that made it.
// If either open fails, the thread stays where it was and ok() is false.
NetnsEnter::NetnsEnter(const std::string &path) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && fd >= 0)
        ok_ = setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
}

NetnsEnter::~NetnsEnter() {
    if (home_ < 0)
        return;
    if (ok_)
        setns(home_, CLONE_NEWNET);
    close(home_);
}

} // namespace kdtest
