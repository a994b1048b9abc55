/*
 * Starts a program as a child process, captures its two output streams, and reports its exit
 * status or signal. The work is done in run_process; the kordyn variants only fill in an
 * environment and options, then attach the newest log. A close-on-exec pipe tells the parent
 * whether exec succeeded, then a poll loop drains the output under a deadline. The child is reaped
 * last, because its pid must stay reserved while the loop or the after_start thread may still
 * signal it. TempTree supplies the scratch folder such runs use as cwd, and the remaining helpers
 * cut up the collected text.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kdtest {
namespace {

using Clock = std::chrono::steady_clock;

// After the child is gone, descendants may still hold the pipes open.
constexpr auto kDrainGrace = std::chrono::seconds(2);

// The value travels through the failure pipe as the first int, and the parent picks its error
// wording by it.
enum ChildStage : int { stage_chdir = 1, stage_rlimit = 2, stage_exec = 3 };

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_fail(int fd, int stage) {
    // errno is copied before write can change it. Two ints are far below the pipe's atomic write
    // size, so the parent gets them in one read.
    int msg[2] = {stage, errno};
    ssize_t ignored = write(fd, msg, sizeof msg);
    (void)ignored;
    // _exit skips the atexit handlers and stdio buffers that fork copied from the test process;
    // exit would run and flush them a second time.
    _exit(127);
}

// Tells whether waitpid would return at once, without reaping. ECHILD counts as exited, so the
// loops that wait on this cannot spin forever on a child that is already gone.
bool child_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT: the zombie keeps the pid reserved until waitpid below.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then keeps the 0 from
    // the initializer and the comparison fails.
    return info.si_pid == pid;
}

// The -1 marks the stream as finished: the drain loop skips it, and closing it again does nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

TempTree::TempTree() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string templ = base + "/kdtest.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("kdtest: mkdtemp in " + base + ": " + std::strerror(errno));
    // The tree one level down: a start without "user/kd/settings.ini" falls
    // back to "../kd/settings.ini" and makes the mod folders beside it, which
    // then stay inside the scratch space too.
    holder_ = buf.data();
    root_ = holder_ + "/run";
    fs::create_directories(root_ + "/user/kd");
    fs::create_directories(root_ + "/user/logs");
}

TempTree::~TempTree() {
    // Only the variable's presence counts; even an empty value keeps the tree.
    if (std::getenv("KDTEST_KEEP")) {
        std::fprintf(stderr, "kdtest: kept %s\n", root_.c_str());
        return;
    }
    // With an error_code, a removal that fails is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(holder_, ec);
}

std::string TempTree::write_file(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(root_) / rel;
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing flushes the buffer, so the check after it also catches errors that show up only
    // then, such as a full disk.
    f.close();
    if (!f) throw std::runtime_error("kdtest: cannot write " + p.string());
    return p.string();
}

std::string TempTree::read_file(const std::string& rel) const { return read_whole_file(root_ + "/" + rel); }

bool TempTree::exists(const std::string& rel) const {
    std::error_code ec;
    return fs::exists(fs::path(root_) / rel, ec);
}

// A file that cannot be opened gives the same empty string as an empty file; use exists to tell
// them apart.
std::string read_whole_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

RunResult run_process(const std::string& program, const std::vector<std::string>& args, const EnvList& env,
                      const std::string& cwd, const RunOptions& options) {
    RunResult r;
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // The sanitizer run's settings reach the sanitized programs it spawns,
    // unless the test names its own.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        // A name in env wins even with an empty value; adding the inherited one too would put the
        // name in the environment twice.
        bool named = false;
        for (const auto& e : env) named = named || e.first == name;
        if (value && !named) env_s.push_back(std::string(name) + "=" + value);
    }
    // These arrays point into argv_s and env_s, which must not change from here on. They are built
    // before fork because allocating in the child is not async-signal-safe.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2], fail_pipe[2];
    // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and 2
    // lose the flag and stay open. For fail_pipe the closing itself is the signal that exec
    // worked.
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(fail_pipe, O_CLOEXEC)) {
        r.err = std::string("kdtest: pipe: ") + std::strerror(errno);
        return r;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const rlim_t vm_limit = rlim_t(options.vm_limit_kib) * 1024;

    pid_t pid = fork();
    if (pid == 0) {
        // The child leads a group of its own, so that kill(-pid) also reaches the processes it
        // starts and spares the test process.
        setpgid(0, 0);
        // A blocked signal mask and ignored signals survive exec. Both are reset so that the
        // program reacts to signals in the default way whatever the test process has set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (chdir(cwd.c_str()) != 0) child_fail(fail_pipe[1], stage_chdir);
        // Set in the child, so the test process keeps its own limit. Soft and hard limit are the
        // same; 0 leaves the inherited one.
        if (vm_limit) {
            struct rlimit lim = {vm_limit, vm_limit};
            if (setrlimit(RLIMIT_AS, &lim) != 0) child_fail(fail_pipe[1], stage_rlimit);
        }
        // execve does no PATH search, and a relative program path is resolved from cwd because
        // chdir has already happened. It returns only on failure.
        execve(program.c_str(), argv.data(), envp.data());
        child_fail(fail_pipe[1], stage_exec);
    }
    if (null_fd >= 0) close(null_fd);
    // The parent must drop its write ends: while one is open, the reads below would never see the
    // end of the pipe.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(fail_pipe[1]);
    if (pid < 0) {
        r.err = std::string("kdtest: fork: ") + std::strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(fail_pipe[0]);
        return r;
    }
    setpgid(pid, pid); // also in the child: whichever runs first

    // Blocks until the child has either exec'd, which gives 0 bytes, or reported a stage and
    // errno. Beyond this block the program is known to be running.
    int msg[2] = {0, 0};
    ssize_t got;
    do got = read(fail_pipe[0], msg, sizeof msg);
    while (got < 0 && errno == EINTR);
    close(fail_pipe[0]);
    if (got > 0) {
        waitpid(pid, nullptr, 0);
        close(out_pipe[0]);
        close(err_pipe[0]);
        const char* what = msg[0] == stage_chdir    ? "cannot enter cwd "
                           : msg[0] == stage_rlimit ? "cannot limit address space for "
                                                    : "cannot run ";
        r.err = std::string("kdtest: ") + what + (msg[0] == stage_chdir ? cwd : program) + ": " +
                std::strerror(msg[1]);
        return r;
    }

    // Runs beside the drain loop, so a callback that sleeps does not stop the output from being
    // read. It uses pid and options by reference and is joined before this function returns.
    std::thread after;
    if (options.after_start) after = std::thread([&] { options.after_start(pid); });

    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&r.out, &r.err};
    // Non-blocking reads let the loop empty one stream and move on; a blocking read on a silent
    // stream could leave the child stuck on the other, full one.
    for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.timeout_s));
    bool killed = false;
    Clock::time_point gone{};
    char buf[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
        auto now = Clock::now();
        if (!killed && now >= deadline) {
            // The group takes the descendants along; the second call covers a child that has left
            // the group. The flag makes this happen once.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = r.timed_out = true;
        }
        // The first sighting of the exit starts the grace period: a descendant holding the pipes
        // delays the result by about 2 s, not until the deadline.
        if (gone == Clock::time_point{} && child_exited(pid)) gone = now;
        if (gone != Clock::time_point{} && now - gone > kDrainGrace) break;

        pollfd p[2];
        int n = 0;
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
        // The 50 ms limit brings the loop back to the deadline and exit checks even when the child
        // prints nothing.
        int rc = poll(p, nfds_t(n), 50);
        if (rc < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0) continue;
            for (;;) {
                ssize_t k = read(fds[i], buf, sizeof buf);
                if (k > 0) {
                    sinks[i]->append(buf, size_t(k));
                    continue;
                }
                if (k < 0 && errno == EINTR) continue;
                // 0 bytes is the end of the stream, and a real error closes it too. EAGAIN only
                // means empty for now, so the descriptor stays for the next round.
                if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(fds[i]);
                break;
            }
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);

    // The process is done writing; wait for it (with the same deadline).
    while (!child_exited(pid)) {
        // A program can close both outputs and keep running, so the deadline has to be enforced
        // here as well.
        if (!killed && Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            killed = r.timed_out = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joined before waitpid: until then the zombie holds the pid, so a late signal from the
    // callback cannot hit an unrelated process.
    if (after.joinable()) after.join();
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

EnvList kordyn_env(const EnvList& extra, const std::string& cwd) {
    EnvList env = {{"PATH", "/usr/bin:/bin"},
                   {"HOME", cwd},
                   {"SDL_VIDEODRIVER", "offscreen"},
                   {"SDL_AUDIODRIVER", "dummy"}};
    // Pairs are applied in order, so the last one of a repeated name wins, and names without a
    // default are appended.
    for (const auto& [k, v] : extra) {
        bool replaced = false;
        for (auto& e : env)
            if (e.first == k) {
                e.second = v;
                replaced = true;
            }
        if (!replaced) env.emplace_back(k, v);
    }
    return env;
}

RunResult run_as_kordyn(const std::string& program, const std::vector<std::string>& args, const EnvList& env,
                        const std::string& cwd, const RunOptions& options) {
    RunResult r = run_process(program, args, kordyn_env(env, cwd), cwd, options);
    // Read after the process has been collected, so its writing is over. It is the newest log
    // under cwd, whichever run wrote it.
    r.log = newest_log(cwd);
    return r;
}

RunResult run_kordyn(const std::vector<std::string>& args, const EnvList& env, const std::string& cwd,
                     double timeout_s, AfterStart after_start) {
    RunOptions o;
    o.timeout_s = timeout_s;
    o.after_start = std::move(after_start);
    return run_as_kordyn(KORDYN_EXE, args, env, cwd, o);
}

RunResult run_kordyn_limited(const std::vector<std::string>& args, const EnvList& env, const std::string& cwd,
                             unsigned long vm_limit_kib, double timeout_s, AfterStart after_start) {
    RunOptions o;
    o.timeout_s = timeout_s;
    o.after_start = std::move(after_start);
    o.vm_limit_kib = vm_limit_kib;
    return run_as_kordyn(KORDYN_EXE, args, env, cwd, o);
}

// The values are captured by copy because the callback runs after this function has returned. The
// signal goes to the process alone, not to its group.
AfterStart signal_after(int sig, double delay_s) {
    return [sig, delay_s](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::duration<double>(delay_s));
        kill(pid, sig);
    };
}

std::string newest_log(const std::string& cwd) {
    std::error_code ec;
    fs::path dir = fs::path(cwd) / "user" / "logs";
    fs::path best;
    fs::file_time_type best_time{};
    // A missing folder sets ec and ends the loop at once, which gives an empty result.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The shortest name that passes is "kordyn_.log" with 11 characters; the size test also
        // keeps size() - 4 from wrapping around.
        if (name.rfind("kordyn_", 0) != 0 || name.size() < 11 || name.substr(name.size() - 4) != ".log") continue;
        if (!it->is_regular_file(ec)) continue;
        auto t = it->last_write_time(ec);
        // A file that vanished since it was listed is skipped; the increment sets ec anew, so the
        // scan goes on.
        if (ec) continue;
        // On equal times the greater path wins, so the choice does not depend on directory order.
        if (best.empty() || t > best_time || (t == best_time && it->path() > best)) {
            best = it->path();
            best_time = t;
        }
    }
    return best.empty() ? std::string() : read_whole_file(best.string());
}

std::string fixture(const std::string& name) { return std::string(KORDYN_FIXTURE_DIR) + "/" + name; }

// Text without a newline is returned whole, and a CR before the newline is dropped: "a\r\nb" gives
// "a".
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Empty lines in the middle are kept and a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines, and a CR stays on its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string without_lines_starting(const std::string& text, const std::string& prefix) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // end is one past the newline, so a kept line keeps its own ending: "slow 1\nok\n" without
        // "slow" is "ok\n".
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(start, prefix.size(), prefix) != 0)
            kept.append(text, start, end - start);
        start = end;
    }
    return kept;
}

} // namespace kdtest
