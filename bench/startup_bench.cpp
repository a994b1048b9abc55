// Whole-process time of a game start on the demo dump and module (start-up to
// the first tick, then the guest main returns and the process ends), against
// `true` as the cost of spawning any process at all.
//   bench_startup [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double run_once(const std::vector<std::string> &argv, const char *cwd) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (chdir(cwd) != 0 || posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "bench: cannot start %s\n", args[0]);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed (status %d)\n", args[0], status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

void report(const char *name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms)
        sum += v;
    std::printf("%-8s runs=%zu min=%.2f ms median=%.2f ms mean=%.2f ms\n", name, ms.size(), ms.front(),
                ms[ms.size() / 2], sum / static_cast<double>(ms.size()));
}

} // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char tmpl[] = "/tmp/kordyn-bench-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) {
        std::perror("bench: mkdtemp");
        return 1;
    }
    std::string build = KORDYN_BUILD_DIR;
    std::vector<std::string> game = {KORDYN_EXE,    "--play",
                                     "--dump",      build + "/demo/demo.3ds",
                                     "--module",    build + "/demo/libkd_aot.so",
                                     "--input=none", "--mute"};
    std::vector<std::string> baseline = {"/bin/true"};
    std::vector<double> game_ms, true_ms;
    for (int i = 0; i < runs; i++) {
        true_ms.push_back(run_once(baseline, dir));
        game_ms.push_back(run_once(game, dir));
    }
    report("true", true_ms);
    report("kordyn", game_ms);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
