// Test helpers that run the real kordyn program (or any other) in a scratch
// folder and collect what it printed and logged.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kdtest {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A fresh folder under $TMPDIR (or /tmp) with user/kd and user/logs in it,
// itself inside a fresh folder of its own, both removed with everything inside
// when it goes away, unless KDTEST_KEEP is set.
struct TempTree {
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return root_; }
    // rel is relative to path(); missing folders are made.
    std::string write_file(const std::string& rel, const std::string& text) const;
    // Empty when the file is missing.
    std::string read_file(const std::string& rel) const;
    bool exists(const std::string& rel) const;

private:
    std::string holder_; // what mkdtemp made; the tree is inside it
    std::string root_;
};

struct RunResult {
    int status = -1;       // exit status; -1 when killed by a signal or not started
    int signal = 0;        // the signal that ended it
    bool timed_out = false; // killed by the harness with SIGKILL
    std::string out, err, log;
};

// Runs on its own thread once the process exists; the run waits for it to
// return before collecting the process, so the pid stays valid meanwhile.
using AfterStart = std::function<void(pid_t)>;

struct RunOptions {
    double timeout_s = 20;
    AfterStart after_start = nullptr;
    unsigned long vm_limit_kib = 0; // like `ulimit -v`; 0: none
};

// Runs program with exactly argv[1..] = args and the environment env (nothing
// inherited but the sanitizers' ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS),
// stdin from /dev/null, in cwd. When it cannot be started, status
// is -1 and err starts with "kdtest:". log stays empty.
RunResult run_process(const std::string& program, const std::vector<std::string>& args, const EnvList& env,
                      const std::string& cwd, const RunOptions& options = {});

// The environment kordyn gets: PATH=/usr/bin:/bin, HOME=cwd, the offscreen
// SDL video driver (OpenGL through EGL, no X) and the dummy audio driver;
// a pair in extra with the same name replaces the default.
EnvList kordyn_env(const EnvList& extra, const std::string& cwd);

// Like run_kordyn, for another program (tests of the harness itself).
RunResult run_as_kordyn(const std::string& program, const std::vector<std::string>& args, const EnvList& env,
                        const std::string& cwd, const RunOptions& options);

RunResult run_kordyn(const std::vector<std::string>& args, const EnvList& env, const std::string& cwd,
                     double timeout_s = 20, AfterStart after_start = nullptr);

// Same with the address space limited to vm_limit_kib KiB, as `ulimit -v`
// does (set in the child before exec, no shell involved).
RunResult run_kordyn_limited(const std::vector<std::string>& args, const EnvList& env, const std::string& cwd,
                             unsigned long vm_limit_kib, double timeout_s = 20, AfterStart after_start = nullptr);

// An after_start that waits delay_s, then sends sig.
AfterStart signal_after(int sig, double delay_s);

// The text of the newest user/logs/kordyn_*.log under cwd; empty when none.
std::string newest_log(const std::string& cwd);

std::string fixture(const std::string& name);
std::string first_line(const std::string& text);
// The text split at newlines; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text);
// The text without its lines that begin with `prefix` (lines a loaded
// machine may add, such as a slow list's).
std::string without_lines_starting(const std::string& text, const std::string& prefix);
std::string read_whole_file(const std::string& path);

} // namespace kdtest
