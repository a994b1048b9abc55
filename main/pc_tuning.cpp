/*
 * Switches the processor's frequency governor by running steamosctl, and puts the earlier one back
 * when the setting goes off or the process ends. The public functions take the lock in
 * GovernorState and pass the state on to the _locked helpers, which must not lock again. Success
 * is judged by reading the governor file after the tool has run. The governor found before the
 * first successful switch is remembered, and an empty remembered name means there is nothing to
 * undo. pc_clear_vrs stands apart from this: it edits the environment and leaves a flag that
 * cpu_governor_start reports.
 */
#include "main/pc_tuning.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/child_env.h"
#include "main/file_io.h"
#include "main/pc_tuning_testing.h"

namespace {

constexpr const char *kTool = "/usr/bin/steamosctl";
constexpr const char *kGovernorFile = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
constexpr const char *kEnergyFile = "/sys/devices/system/cpu/cpu0/cpufreq/energy_performance_preference";
constexpr const char *kMaxFreqFile = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_max_freq";
constexpr size_t kTextMax = 31;

enum class Availability { Unknown, No, Yes };

// Everything runs on the main thread but the restore, which an exit handler
// may run on whichever thread ends the process; one lock covers both.
struct GovernorState {
    std::mutex lock;
    Availability available = Availability::Unknown;
    // The governor to go back to; empty while this program has changed nothing.
    std::string remembered;
    bool restore_registered = false;
    std::string tool = kTool;
    // Put before the system paths, so a test can point them at a directory of its own; empty means
    // the real files.
    std::string sys_root;
    // How long the tool may take: a hanging one must not hold the start or
    // the exit.
    int wait_ms = 5000;
};

// Exit handlers run after static destructors may have begun: never destroyed.
GovernorState &state() {
    static GovernorState *s = new GovernorState;
    return *s;
}

bool g_vrs_cleared = false;

// The first line, at most 31 characters, trailing newlines and blanks cut;
// empty when unreadable.
std::string read_first_line(const std::string &path) {
    std::string line;
    if (read_small_file(path.c_str(), kTextMax + 1, false, &line) != FileRead::ok)
        return std::string();
    size_t nl = line.find('\n');
    if (nl != std::string::npos)
        line.resize(nl);
    if (line.size() > kTextMax)
        line.resize(kTextMax);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.pop_back();
    return line;
}

std::string system_file(const GovernorState &s, const char *path) { return s.sys_root + path; }

std::string governor_now(const GovernorState &s) { return read_first_line(system_file(s, kGovernorFile)); }

// Looks once and keeps the answer: the governor file must give a name and the tool must be
// executable. The caller holds the lock.
bool available_locked(GovernorState &s) {
    if (s.available == Availability::Unknown)
        s.available = !governor_now(s).empty() && access(s.tool.c_str(), X_OK) == 0 ? Availability::Yes
                                                                                   : Availability::No;
    return s.available == Availability::Yes;
}

// Waits for the child by its own pid (other children's statuses are not ours
// to take), at most wait_ms; false after it was killed for taking longer.
bool wait_bounded(pid_t pid, int wait_ms, int *status) {
    // The steady clock is used because a change of the system time must not stretch or cut the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid)
            return true;
        // The status then keeps the 0 that set_governor_locked gave it, and reading the governor
        // back decides.
        if (r < 0 && errno != EINTR)
            return true; // already collected elsewhere: nothing to wait for
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The minus sign addresses the whole process group, which exists because set_governor_locked
    // starts the tool as the leader of its own.
    kill(-pid, SIGKILL);
    // A child stuck in the kernel may not go at once: look a little, then
    // leave it (init collects it when we are gone).
    for (int i = 0; i < 20; i++) {
        if (waitpid(pid, status, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs the tool and returns 1 only when the governor file then shows the wanted name, otherwise 0.
// It blocks for up to wait_ms, plus about 100 ms after a kill, with the caller's lock held
// throughout.
int set_governor_locked(GovernorState &s, const char *name) {
    std::vector<char *> env = child_env_without_loader();

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return 0;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own process group, so that a tool given up on goes with whatever
    // it started.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return 0;
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, the number wait_bounded kills.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string tool = s.tool;
    char arg0[] = "/usr/bin/steamosctl";
    char arg1[] = "set-cpu-scaling-governor";
    std::string arg2 = name;
    // posix_spawn wants pointers to writable characters and a closing null, hence the local copies
    // instead of literals.
    char *argv[] = {arg0, arg1, arg2.data(), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, tool.c_str(), &actions, &attr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        std::fprintf(stderr, "pc: CPU governor %s: steamosctl did not start (%s)\n", name, std::strerror(err));
        return 0;
    }
    int status = 0;
    if (!wait_bounded(pid, s.wait_ms, &status)) {
        std::fprintf(stderr,
                     "pc: CPU governor %s: steamosctl did not finish in %d ms (hang?): stopped, going on without it\n",
                     name, s.wait_ms);
        return 0;
    }
    std::string now = governor_now(s);
    // The mask ignores the core dump bit; any exit code or signal left over is a failure, so exit
    // code 1 shows as 256. A tool that exits with 0 without changing the governor counts as failed
    // too.
    if ((status & ~0x80) != 0 || now != name) {
        std::fprintf(stderr, "pc: CPU governor %s: steamosctl failed (status %d; the governor now %s)\n", name,
                     status, now.c_str());
        return 0;
    }
    return 1;
}

void restore_at_exit() { cpu_governor_restore(); }

} // namespace

// The RADV shading-rate overrides make the driver cache no pipelines; drop
// them before any graphics library reads the environment.
void pc_clear_vrs() {
    if (std::getenv("RADV_FORCE_VRS_CONFIG_FILE") || std::getenv("RADV_FORCE_VRS")) {
        unsetenv("RADV_FORCE_VRS_CONFIG_FILE");
        unsetenv("RADV_FORCE_VRS");
        g_vrs_cleared = true;
    }
}

bool pc_vrs_cleared() { return g_vrs_cleared; }

void cpu_governor_start(bool full_cpu_speed) {
    if (g_vrs_cleared)
        std::fprintf(stderr, "pc: Game Mode's shading-rate option (RADV_FORCE_VRS_CONFIG_FILE) cleared for this "
                             "game: with it the driver caches no pipelines, and they were all compiled again at "
                             "every start\n");
    {
        // The inner block releases the lock before cpu_governor_set takes it again; the mutex is
        // not recursive, so holding it on would deadlock.
        GovernorState &s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        std::string governor = governor_now(s);
        std::string energy = read_first_line(system_file(s, kEnergyFile));
        // The file is in kHz: 3500000 gives 3500 MHz. An unreadable file gives an empty line,
        // which atoi turns into 0.
        int max_mhz = std::atoi(read_first_line(system_file(s, kMaxFreqFile)).c_str()) / 1000;
        if (!governor.empty()) {
            bool available = available_locked(s);
            std::fprintf(stderr, "pc: CPU policy: governor %s, energy preference %s, highest clock %d MHz%s\n",
                         governor.c_str(), energy.empty() ? "-" : energy.c_str(), max_mhz,
                         available ? " (SteamOS: setting Full CPU speed)" : "");
        }
    }
    cpu_governor_set(full_cpu_speed);
}

int cpu_governor_available() {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return available_locked(s) ? 1 : 0;
}

void cpu_governor_set(bool on) {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!available_locked(s))
        return;
    std::string current = governor_now(s);
    if (on) {
        // A governor already at performance is left alone and not remembered, so nothing is undone
        // later.
        if (current == "performance" || !set_governor_locked(s, "performance"))
            return;
        // Switching on again must not replace the name remembered first, or the way back would
        // lead to a later governor.
        if (s.remembered.empty()) {
            s.remembered = current;
            // An exit handler can't be withdrawn, so it is registered once; it does nothing when
            // the name is empty.
            if (!s.restore_registered) {
                s.restore_registered = true;
                std::atexit(restore_at_exit);
            }
        }
        std::fprintf(stderr, "pc: CPU governor %s -> performance while the game runs (setting Full CPU speed)\n",
                     current.c_str());
        return;
    }
    // The name is cleared only after success, so a failed switch back is tried again by
    // cpu_governor_restore.
    if (!s.remembered.empty() && set_governor_locked(s, s.remembered.c_str())) {
        std::fprintf(stderr, "pc: CPU governor back to %s (setting Full CPU speed off)\n", s.remembered.c_str());
        s.remembered.clear();
    }
}

void cpu_governor_restore() {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.remembered.empty())
        return;
    if (set_governor_locked(s, s.remembered.c_str()))
        std::fprintf(stderr, "pc: CPU governor back to %s\n", s.remembered.c_str());
    // Cleared even after a failure, so a second call, as from the exit handler, does not wait for
    // the tool again.
    s.remembered.clear();
}

// Bypasses the availability test and remembers nothing, so a governor set this way is not put back
// by cpu_governor_restore.
int steamosctl_set_governor(const char *name) {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return set_governor_locked(s, name);
}

// An availability already found outlives the new paths until pc_tuning_test_reset forgets it; null
// brings back the real tool or paths.
void pc_tuning_test_use(const char *tool, const char *sys_root) {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.tool = tool ? tool : kTool;
    s.sys_root = sys_root ? sys_root : "";
}

// Leaves the tool, the root and restore_registered as they are, the last because the exit handler
// stays registered.
void pc_tuning_test_reset() {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.available = Availability::Unknown;
    s.remembered.clear();
    s.wait_ms = 5000;
}

void pc_tuning_test_wait(int ms) {
    GovernorState &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.wait_ms = ms;
}
