// The session log: stderr becomes a pipe; one detached thread reads it, echoes
// every line to the original console and writes it with a time prefix into
// the session's file. The crash handler and the end line switch stderr onto
// the file itself so the last words land even when no thread runs any more.
#include "main/session_log.h"
#include "main/session_log_testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "main/clock.h"
#include "main/file_io.h"

namespace {

constexpr size_t kFileBufferSize = 256 * 1024;
constexpr size_t kLineBufferSize = 64 * 1024;
constexpr size_t kEchoBufferSize = 64 * 1024;
constexpr uint64_t kFailureOnlyBytes = 10ull * 1024 * 1024;
constexpr uint64_t kStopBytes = 12ull * 1024 * 1024;
constexpr int kCrashChecks = 200; // 2 ms apart: 0.4 s
constexpr int kEndChecks = 500;   // 1 s
constexpr size_t kMaxNames = 512;
constexpr size_t kFailureScan = 511;
constexpr char kSyncMark[] = "\x01log-sync ";
constexpr size_t kSyncMarkLen = sizeof kSyncMark - 1;
constexpr char kCapNotice[] =
    "log: this session's log reached 10 MB: from here on only errors, crash reports and its last line";
constexpr const char *kFailureWords[] = {"crash", "error", "fail",  "lost",    "exception",
                                         "abort", "exit:", "hang",  "watchdog"};

// Trivially destructible and never freed: a failed start runs exit() while
// the log thread still reads and writes these buffers.
struct SessionLog {
    std::mutex open_lock;
    std::atomic<bool> open;
    std::atomic<bool> ended;
    std::atomic<bool> direct;
    std::atomic<bool> switching;
    int file_fd;
    char path[1024];
    int pipe_read;
    std::atomic<int> console_fd;
    bool stdout_to_log;
    double start_mono;
    char home[512];
    size_t home_len;
    char home2[512];
    size_t home2_len;
    // The local time's offset from UTC, refreshed by the log thread, so the
    // crash path can print local time without calling into the time zone code.
    std::atomic<long> utc_offset;
    std::atomic<uint32_t> sync_counter;
    std::atomic<uint32_t> acked;
    std::atomic<bool> stall;
    // Only the log thread touches these.
    time_t offset_second;
    char file_buffer[kFileBufferSize];
    size_t file_fill;
    uint64_t written;
    bool failure_only;
    char line_buffer[kLineBufferSize];
    char echo_buffer[kEchoBufferSize];
    size_t echo_fill;
};

constinit SessionLog g_log{};
static_assert(std::is_trivially_destructible_v<SessionLog>);

void sleep_2ms() {
    timespec ts{0, 2 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

char *put_digits(char *p, unsigned long long v, int width) {
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n < width)
        tmp[n++] = '0';
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

// "[hh:mm:ss.mmm +s.sss] " into out (at least 64 bytes), digits by hand so
// neither the locale nor the time-zone code is involved (the crash path).
size_t make_prefix(char *out, bool refresh_offset) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long offset = g_log.utc_offset.load(std::memory_order_relaxed);
    if (refresh_offset && now.tv_sec != g_log.offset_second) {
        tm local{};
        if (localtime_r(&now.tv_sec, &local)) {
            offset = local.tm_gmtoff;
            g_log.utc_offset.store(offset, std::memory_order_relaxed);
        }
        g_log.offset_second = now.tv_sec;
    }
    long long day_second = (static_cast<long long>(now.tv_sec) + offset) % 86400;
    if (day_second < 0)
        day_second += 86400;
    double elapsed = mono_seconds() - g_log.start_mono;
    unsigned long long ms = elapsed > 0 ? static_cast<unsigned long long>(elapsed * 1000.0 + 0.5) : 0;
    char *p = out;
    *p++ = '[';
    p = put_digits(p, static_cast<unsigned long long>(day_second / 3600), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned long long>(day_second / 60 % 60), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned long long>(day_second % 60), 2);
    *p++ = '.';
    p = put_digits(p, static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
    *p++ = ' ';
    *p++ = '+';
    p = put_digits(p, ms / 1000, 1);
    *p++ = '.';
    p = put_digits(p, ms % 1000, 3);
    *p++ = ']';
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}

// ---- the file side (log thread only, until the switch) ----

void log_file_flush() {
    if (g_log.file_fill > 0) {
        g_log.written += write_all(g_log.file_fd, g_log.file_buffer, g_log.file_fill);
        g_log.file_fill = 0;
    }
}

void log_file_write(const char *p, size_t n) {
    if (g_log.file_fill + n > kFileBufferSize)
        log_file_flush();
    if (n > kFileBufferSize) {
        g_log.written += write_all(g_log.file_fd, p, n);
        return;
    }
    std::memcpy(g_log.file_buffer + g_log.file_fill, p, n);
    g_log.file_fill += n;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The length of a home-folder form that starts at p and ends at the end of
// the line or before a character that cannot continue a name; else 0.
size_t log_home_prefix_len(const char *p, size_t left) {
    const char *forms[2] = {g_log.home, g_log.home2};
    const size_t lens[2] = {g_log.home_len, g_log.home2_len};
    for (int i = 0; i < 2; i++) {
        size_t n = lens[i];
        if (n == 0 || n > left || std::memcmp(p, forms[i], n) != 0)
            continue;
        if (n == left || !is_name_char(p[n]))
            return n;
    }
    return 0;
}

void write_with_home(const char *p, size_t n) {
    if (g_log.home_len == 0) {
        log_file_write(p, n);
        return;
    }
    const char first1 = g_log.home[0];
    const char first2 = g_log.home2_len ? g_log.home2[0] : first1;
    size_t run = 0; // start of the bytes not written yet
    for (size_t i = 0; i < n;) {
        if (p[i] == first1 || p[i] == first2) {
            size_t m = log_home_prefix_len(p + i, n - i);
            if (m > 0) {
                log_file_write(p + run, i - run);
                log_file_write("~", 1);
                i += m;
                run = i;
                continue;
            }
        }
        i++;
    }
    log_file_write(p + run, n - run);
}

bool has_failure_word(const char *p, size_t n) {
    char lower[kFailureScan];
    size_t m = std::min(n, kFailureScan);
    for (size_t i = 0; i < m; i++) {
        char c = p[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const char *word : kFailureWords)
        if (memmem(lower, m, word, std::strlen(word)))
            return true;
    return false;
}

void write_prefixed(const char *p, size_t n) {
    char prefix[64];
    log_file_write(prefix, make_prefix(prefix, true));
    write_with_home(p, n);
    log_file_write("\n", 1);
}

void log_write_line(const char *line, size_t n) {
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
        n--;
    if (!g_log.failure_only &&
        n + g_log.written + g_log.file_fill + 64 > kFailureOnlyBytes) {
        g_log.failure_only = true;
        if (g_log.written + g_log.file_fill < kStopBytes)
            write_prefixed(kCapNotice, sizeof kCapNotice - 1);
    }
    if (g_log.failure_only) {
        // Buffered bytes count too, so the file never grows far past the cap.
        if (g_log.written + g_log.file_fill >= kStopBytes)
            return;
        if (!has_failure_word(line, n))
            return;
    }
    write_prefixed(line, n);
}

// ---- the console side ----

void drop_console() {
    int fd = g_log.console_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

void console_write(const char *p, size_t n) {
    int fd = g_log.console_fd.load(std::memory_order_relaxed);
    if (fd < 0 || n == 0)
        return;
    if (write_all(fd, p, n) != n)
        drop_console();
}

void echo_flush() {
    if (g_log.echo_fill > 0) {
        console_write(g_log.echo_buffer, g_log.echo_fill);
        g_log.echo_fill = 0;
    }
}

void echo_line(const char *p, size_t n) {
    if (g_log.console_fd.load(std::memory_order_relaxed) < 0)
        return;
    if (g_log.echo_fill + n + 1 > kEchoBufferSize)
        echo_flush();
    if (n + 1 > kEchoBufferSize) {
        console_write(p, n);
        console_write("\n", 1);
        return;
    }
    std::memcpy(g_log.echo_buffer + g_log.echo_fill, p, n);
    g_log.echo_buffer[g_log.echo_fill + n] = '\n';
    g_log.echo_fill += n + 1;
}

// One line as read from the pipe, without its '\n'.
void handle_line(const char *p, size_t n) {
    // The token normally starts a line; one that follows a partial line (a
    // crash in the middle of a line) is split off so it is still seen.
    const char *mark = static_cast<const char *>(std::memchr(p, 0x01, n));
    if (mark && static_cast<size_t>(p + n - mark) >= kSyncMarkLen + 1 &&
        std::memcmp(mark, kSyncMark, kSyncMarkLen) == 0) {
        if (mark > p) {
            echo_line(p, static_cast<size_t>(mark - p));
            log_write_line(p, static_cast<size_t>(mark - p));
        }
        uint32_t token = 0;
        for (const char *d = mark + kSyncMarkLen; d < p + n && *d >= '0' && *d <= '9'; d++)
            token = token * 10 + static_cast<uint32_t>(*d - '0');
        // Everything before the token must be in the file before the
        // switching thread writes there itself.
        log_file_flush();
        echo_flush();
        g_log.acked.store(token, std::memory_order_release);
        return;
    }
    echo_line(p, n);
    log_write_line(p, n);
}

void *log_thread_main(void *) {
    // A console that went away must not kill the process through SIGPIPE:
    // the write fails instead and the echo stops.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    char *buf = g_log.line_buffer;
    size_t fill = 0;
    for (;;) {
        while (g_log.stall.load(std::memory_order_relaxed))
            sleep_2ms();
        ssize_t got = read(g_log.pipe_read, buf + fill, kLineBufferSize - fill);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        fill += static_cast<size_t>(got);
        size_t start = 0;
        for (;;) {
            const char *nl = static_cast<const char *>(std::memchr(buf + start, '\n', fill - start));
            if (!nl)
                break;
            size_t end = static_cast<size_t>(nl - buf);
            handle_line(buf + start, end - start);
            start = end + 1;
        }
        if (start == 0 && fill == kLineBufferSize) {
            handle_line(buf, fill);
            fill = 0;
        } else if (start > 0) {
            std::memmove(buf, buf + start, fill - start);
            fill -= start;
        }
        log_file_flush();
        echo_flush();
    }
    if (fill > 0)
        handle_line(buf, fill);
    log_file_flush();
    echo_flush();
    return nullptr;
}

// ---- opening ----

void read_home() {
    g_log.home_len = 0;
    g_log.home2_len = 0;
    const char *home = std::getenv("HOME");
    if (!home)
        return;
    size_t n = std::strlen(home);
    if (n < 4 || n > 511)
        return;
    while (n > 1 && (home[n - 1] == '/' || home[n - 1] == '\\'))
        n--;
    std::memcpy(g_log.home, home, n);
    g_log.home[n] = '\0';
    g_log.home_len = n;
    bool differs = false;
    for (size_t i = 0; i < n; i++) {
        char c = home[i] == '\\' ? '/' : home[i];
        differs |= c != home[i];
        g_log.home2[i] = c;
    }
    g_log.home2[n] = '\0';
    g_log.home2_len = differs ? n : 0;
}

void make_folders(const std::string &folder) {
    std::string part = folder;
    for (size_t i = 1; i < part.size(); i++) {
        if (part[i] != '/' && part[i] != '\\')
            continue;
        char keep = part[i];
        part[i] = '\0';
        mkdir(part.c_str(), 0777);
        part[i] = keep;
    }
    mkdir(folder.c_str(), 0777);
}

bool log_file_name(char *out, size_t size, const char *folder, time_t when, const char *suffix) {
    tm local{};
    if (!localtime_r(&when, &local))
        return false;
    int n = std::snprintf(out, size, "%s/kordyn_%04d-%02d-%02d_%02d-%02d-%02d%s.log", folder,
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, suffix);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Moves an old single-file log beside the logs folder into it, named by its
// modification time; never over an existing name.
void log_adopt_old_file(const char *folder, const char *old_name, const char *suffix) {
    char old_path[1024];
    const char *slash = std::strrchr(folder, '/');
    int n;
    if (!slash)
        n = std::snprintf(old_path, sizeof old_path, "./%s", old_name);
    else if (slash == folder)
        n = std::snprintf(old_path, sizeof old_path, "/%s", old_name);
    else
        n = std::snprintf(old_path, sizeof old_path, "%.*s/%s", static_cast<int>(slash - folder), folder,
                          old_name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof old_path)
        return;
    struct stat st {};
    if (lstat(old_path, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    char target[1024];
    if (!log_file_name(target, sizeof target, folder, st.st_mtime, suffix))
        return;
    if (renameat2(AT_FDCWD, old_path, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        return;
    // A file system without the no-replace form.
    struct stat existing {};
    if (lstat(target, &existing) != 0 && errno == ENOENT)
        rename(old_path, target);
}

bool log_name_newer_first(const std::string &a, const std::string &b) { return a > b; }

void rotate(const char *folder) {
    DIR *dir = opendir(folder);
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        if (n >= 11 && std::strncmp(e->d_name, "kordyn_", 7) == 0 &&
            std::strcmp(e->d_name + n - 4, ".log") == 0) {
            names.emplace_back(e->d_name);
            if (names.size() >= kMaxNames)
                break;
        }
    }
    std::sort(names.begin(), names.end(), log_name_newer_first);
    // unlinkat removes a planted link itself, never what it points at.
    for (size_t i = kLogKeep - 1; i < names.size(); i++)
        unlinkat(dirfd(dir), names[i].c_str(), 0);
    closedir(dir);
}

int create_log(const char *folder) {
    static const char *const suffixes[] = {"", "_2", "_3", "_4", "_5", "_6", "_7", "_8", "_9"};
    time_t now = time(nullptr);
    for (const char *suffix : suffixes) {
        if (!log_file_name(g_log.path, sizeof g_log.path, folder, now, suffix))
            break;
        int fd = open(g_log.path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            break;
    }
    g_log.path[0] = '\0';
    return -1;
}

bool is_null_device(const struct stat &st) {
    if (!S_ISCHR(st.st_mode))
        return false;
    struct stat null_st {};
    dev_t null_dev = makedev(1, 3);
    if (stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode))
        null_dev = null_st.st_rdev;
    return st.st_rdev == null_dev;
}

// ---- switching to direct writing ----

bool pipe_can_take(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) && !(pfd.revents & (POLLERR | POLLHUP));
}

// Writes what the stream holds without ever blocking on the pipe: a pipe
// that polls writable has a free page, and a write of at most a page always
// fits one, so the bytes go in pieces of PIPE_BUF, each once the pipe takes
// one, within the budget of 2 ms waits. What does not fit in time is given
// up, and so is the stream of a thread that holds it (it may be the one
// blocked on the full pipe).
void bounded_flush(FILE *f, int &budget) {
    if (ftrylockfile(f) != 0)
        return;
    const int fd = fileno_unlocked(f);
    const char *p = f->_IO_write_base;
    size_t left = __fpending(f);
    while (left > 0) {
        if (!pipe_can_take(fd)) {
            if (budget-- <= 0)
                break;
            sleep_2ms();
            continue;
        }
        ssize_t w = write(fd, p, left < PIPE_BUF ? left : PIPE_BUF);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        left -= static_cast<size_t>(w);
    }
    __fpurge(f);
    funlockfile(f);
}

bool switch_to_file(int checks) {
    if (!g_log.open.load() || g_log.direct.load())
        return false;
    if (g_log.switching.exchange(true))
        return false;
    uint32_t token = g_log.sync_counter.fetch_add(1) + 1;
    int budget = checks;
    bounded_flush(stderr, budget);
    if (g_log.stdout_to_log)
        bounded_flush(stdout, budget);

    char text[32];
    std::memcpy(text, kSyncMark, kSyncMarkLen);
    char *end = put_digits(text + kSyncMarkLen, token, 1);
    *end++ = '\n';
    size_t len = static_cast<size_t>(end - text);
    bool sent = false;
    for (;;) {
        if (pipe_can_take(STDERR_FILENO)) {
            sent = write_all(STDERR_FILENO, text, len) == len;
            break;
        }
        if (budget-- <= 0)
            break;
        sleep_2ms();
    }
    while (sent && g_log.acked.load(std::memory_order_acquire) != token && budget-- > 0)
        sleep_2ms();

    dup2(g_log.file_fd, STDERR_FILENO);
    if (g_log.stdout_to_log)
        dup2(g_log.file_fd, STDOUT_FILENO);
    g_log.direct.store(true);
    return true;
}

} // namespace

int log_session_open(const char *folder) {
    std::lock_guard<std::mutex> guard(g_log.open_lock);
    if (g_log.open.load())
        return 0;
    if (!folder || !folder[0])
        return -1;
    g_log.start_mono = mono_seconds();
    read_home();
    make_folders(folder);
    log_adopt_old_file(folder, "kordyn.log", "");
    log_adopt_old_file(folder, "kordyn-crashed.log", "-crashed");
    rotate(folder);

    int fd = create_log(folder);
    if (fd < 0)
        return -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        close(fd);
        g_log.path[0] = '\0';
        return -1;
    }
    // A smaller pipe only means writers wait sooner.
    (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);

    std::fflush(stdout);
    std::fflush(stderr);
    struct stat st {};
    g_log.console_fd.store(-1);
    if (fstat(STDERR_FILENO, &st) == 0 && !is_null_device(st))
        g_log.console_fd.store(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    g_log.stdout_to_log = fstat(STDOUT_FILENO, &st) != 0 || is_null_device(st);

    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local))
        g_log.utc_offset.store(local.tm_gmtoff);
    g_log.offset_second = -1;
    g_log.file_fd = fd;
    g_log.pipe_read = ends[0];

    dup2(ends[1], STDERR_FILENO);
    if (g_log.stdout_to_log)
        dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, log_thread_main, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        dup2(fd, STDERR_FILENO);
        if (g_log.stdout_to_log)
            dup2(fd, STDOUT_FILENO);
        close(ends[0]);
        g_log.pipe_read = -1;
        drop_console();
        g_log.direct.store(true);
        g_log.open.store(true);
        return 0;
    }
    pthread_setname_np(thread, "kd-log");
    g_log.open.store(true);
    std::atexit(log_atexit);
    return 0;
}

const char *log_path() { return g_log.path; }

bool log_stderr_is_pipe() { return g_log.open.load() && !g_log.direct.load(); }

void log_session_end(const char *text) {
    if (!g_log.open.load() || g_log.direct.load())
        return;
    if (g_log.ended.exchange(true))
        return;
    double elapsed = mono_seconds() - g_log.start_mono;
    unsigned secs = elapsed > 0 ? static_cast<unsigned>(elapsed) : 0;
    std::fprintf(stderr, "exit: the session ended (%s) after %u:%02u:%02u\n",
                 text && text[0] ? text : "?", secs / 3600, secs / 60 % 60, secs % 60);
    switch_to_file(kEndChecks);
}

void log_atexit() { log_session_end("the program ended"); }

void log_go_direct() {
    if (!switch_to_file(kCrashChecks))
        return;
    static constexpr char kDirect[] = "log: (from here on written straight to the file)\n";
    char line[128];
    size_t n = make_prefix(line, false);
    std::memcpy(line + n, kDirect, sizeof kDirect - 1);
    write_all(g_log.file_fd, line, n + sizeof kDirect - 1);
}

void log_watchdog_flush() {
    static std::atomic<unsigned> calls{0};
    if (!g_log.open.load() || g_log.direct.load())
        return;
    if (calls.fetch_add(1) % 4 != 3)
        return;
    std::fflush(stderr);
    if (g_log.stdout_to_log)
        std::fflush(stdout);
}

void log_test_stall_thread(bool on) { g_log.stall.store(on); }
