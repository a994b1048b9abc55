// 200,000 lines of 100 bytes from four threads through the session log into
// its file, beside the same lines written by fprintf straight into a file:
// lines per second for both and the writers' p99 cost per line (does the
// 1 MiB pipe absorb bursts from guest threads?). Each side runs in a child
// process, since the log takes over fd 2; the console is a pipe we drain.
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "main/clock.h"
#include "main/session_log.h"

namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 50000;

struct Writer {
    FILE *out;
    int id;
    std::vector<double> costs;
};

void *write_lines(void *p) {
    auto *w = static_cast<Writer *>(p);
    w->costs.reserve(kLinesPerThread);
    char pad[80];
    std::memset(pad, 'x', sizeof pad);
    for (int i = 0; i < kLinesPerThread; i++) {
        double t0 = mono_seconds();
        // 100 bytes with the newline.
        std::fprintf(w->out, "bench: thread %d line %07d %.*s\n", w->id, i, 70, pad);
        w->costs.push_back(mono_seconds() - t0);
    }
    return nullptr;
}

struct Result {
    double seconds;
    double p99_us;
};

Result run_writers(FILE *out) {
    Writer writers[kThreads];
    pthread_t threads[kThreads];
    double t0 = mono_seconds();
    for (int i = 0; i < kThreads; i++) {
        writers[i].out = out;
        writers[i].id = i;
        pthread_create(&threads[i], nullptr, write_lines, &writers[i]);
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    std::fflush(out);
    double elapsed = mono_seconds() - t0;
    std::vector<double> all;
    for (Writer &w : writers)
        all.insert(all.end(), w.costs.begin(), w.costs.end());
    std::sort(all.begin(), all.end());
    return {elapsed, all[all.size() * 99 / 100] * 1e6};
}

// In a child: the lines through the log; the time runs until the log thread
// has taken them all.
void child_log(int result_fd) {
    static char buffer[64 * 1024];
    setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    if (log_session_open("user/logs") != 0)
        _exit(3);
    double t0 = mono_seconds();
    Result r = run_writers(stderr);
    // The file keeps only its first 10 MB of these, so the end is when the
    // log thread has read the whole pipe.
    int queued = 1;
    while (ioctl(STDERR_FILENO, FIONREAD, &queued) == 0 && queued > 0 && mono_seconds() - t0 < 60) {
        timespec ts{0, 200000};
        nanosleep(&ts, nullptr);
    }
    r.seconds = mono_seconds() - t0;
    if (write(result_fd, &r, sizeof r) != sizeof r)
        _exit(4);
    log_session_end("bench done");
    _exit(0);
}

void child_plain(int result_fd) {
    FILE *f = std::fopen("plain.log", "w");
    if (!f)
        _exit(3);
    static char buffer[64 * 1024];
    setvbuf(f, buffer, _IOFBF, sizeof buffer);
    Result r = run_writers(f);
    std::fclose(f);
    if (write(result_fd, &r, sizeof r) != sizeof r)
        _exit(4);
    _exit(0);
}

bool run_child(void (*fn)(int), Result *out) {
    int results[2], console[2];
    if (pipe(results) != 0 || pipe(console) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(results[0]);
        close(console[0]);
        dup2(console[1], STDERR_FILENO);
        close(console[1]);
        fn(results[1]);
    }
    close(results[1]);
    close(console[1]);
    char drain[65536];
    while (read(console[0], drain, sizeof drain) > 0) {
    }
    close(console[0]);
    bool ok = read(results[0], out, sizeof *out) == sizeof *out;
    close(results[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return ok;
}

} // namespace

int main() {
    char folder[] = "/tmp/kd-log-bench-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0)
        return 1;
    Result log_side{}, plain{};
    if (!run_child(child_log, &log_side) || !run_child(child_plain, &plain)) {
        std::fprintf(stderr, "bench: a child failed\n");
        return 1;
    }
    const double lines = static_cast<double>(kThreads) * kLinesPerThread;
    std::printf("session log: %.0f lines/s into the file, writers' p99 %.2f us per line\n",
                lines / log_side.seconds, log_side.p99_us);
    std::printf("plain fprintf: %.0f lines/s into the file, writers' p99 %.2f us per line\n",
                lines / plain.seconds, plain.p99_us);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
