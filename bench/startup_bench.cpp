// A game start on the demo dump and module, timed from the spawn to the first
// guest instruction (the "native: boot" line, written just before the guest's
// main thread starts) and to the first presented frame (the screenshot that
// TRV_TEST_SHOT=0 takes of it, written after its present), with the session's
// peak memory. The demo runs until its window is closed, so once the frame is
// there the benchmark ends it as a window manager would (SIGTERM, which SDL
// turns into a quit). `true` stands beside it as the cost of any spawn.
//   bench_startup [runs]   (needs an X server in DISPLAY)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

struct Run {
    double boot_ms = -1, frame_ms = -1, total_ms = 0;
    long peak_kib = 0;
};

// Spawns argv in cwd with stderr (and, when lines is set, a pipe for it) and
// waits for the end; the lines seen are timed from the spawn.
Run run_once(const std::vector<std::string> &argv, const char *cwd, bool lines) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (lines && pipe2(pipe_fds, O_CLOEXEC) != 0)
        fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (lines)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    auto start = Clock::now();
    pid_t pid;
    if (chdir(cwd) != 0 || posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        fail(std::string("cannot start ") + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    if (lines) {
        close(pipe_fds[1]);
        std::string pending, tail;
        bool ended = false;
        // A start that never shows its frame must not hang the benchmark.
        const double deadline_ms = 120000;
        while (!ended) {
            pollfd p{pipe_fds[0], POLLIN, 0};
            int ready = poll(&p, 1, 500);
            if (ms_since(start) > deadline_ms) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                fail("no presented frame within 120 s; the last lines:\n" + tail);
            }
            if (ready <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                tail = (tail.size() > 2000 ? tail.substr(tail.size() - 2000) : tail) + line + "\n";
                if (run.boot_ms < 0 && line.rfind("native: boot (", 0) == 0)
                    run.boot_ms = ms_since(start);
                if (run.frame_ms < 0 && line.rfind("video: TRV_TEST_SHOT: ", 0) == 0) {
                    run.frame_ms = ms_since(start);
                    kill(pid, SIGTERM);
                }
                ended = line.rfind("exit: ", 0) == 0;
            }
        }
        close(pipe_fds[0]);
        if (run.boot_ms < 0 || run.frame_ms < 0)
            fail("the game ended before its first frame; the last lines:\n" + tail);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.total_ms = ms_since(start);
    run.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(std::string(args[0]) + " failed (status " + std::to_string(status) + ")");
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char *name, const std::vector<double> &ms) {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    std::printf("%-24s runs=%zu min=%.1f ms median=%.1f ms max=%.1f ms\n", name, v.size(), v.front(), median(v),
                v.back());
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (!std::getenv("DISPLAY"))
        fail("no X server in DISPLAY (the demo opens a window)");
    char tmpl[] = "/tmp/kordyn-bench-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        fail("mkdtemp failed");
    // Every line at once, and a screenshot of the first presented frame.
    setenv("TRV_LOG_UNBUFFERED", "1", 1);
    setenv("TRV_TEST_SHOT", "0", 1);
    std::string build = KORDYN_BUILD_DIR;
    std::vector<std::string> game = {KORDYN_EXE,    "--play",
                                     "--dump",      build + "/demo/demo.3ds",
                                     "--module",    build + "/demo/libkd_aot.so",
                                     "--input=none", "--mute"};
    std::vector<std::string> baseline = {"/bin/true"};
    std::vector<double> true_ms, boot_ms, frame_ms, peak_mb;
    for (int i = 0; i < runs; i++) {
        true_ms.push_back(run_once(baseline, dir, false).total_ms);
        Run r = run_once(game, dir, true);
        boot_ms.push_back(r.boot_ms);
        frame_ms.push_back(r.frame_ms);
        peak_mb.push_back(static_cast<double>(r.peak_kib) / 1024.0);
    }
    report("true", true_ms);
    report("first guest instruction", boot_ms);
    report("first presented frame", frame_ms);
    std::vector<double> peak = peak_mb;
    std::sort(peak.begin(), peak.end());
    std::printf("%-24s runs=%zu min=%.1f MB median=%.1f MB max=%.1f MB\n", "peak memory", peak.size(), peak.front(),
                median(peak), peak.back());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
