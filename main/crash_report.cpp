// The crash report: on the first fatal signal, the signal, both activities
// and a back-trace go straight into the session log; then the signal takes
// the course it had before the handler was installed.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "main/activity.h"
#include "main/crash_report.h"
#include "main/file_io.h"
#include "main/session_log.h"

namespace {

constexpr int kMaxFrames = 32;

std::atomic<bool> g_crash_reported{false};

// Every line of the report is built whole in a buffer and written with one
// write(), so it never mixes with what another thread writes meanwhile. A
// line cut to fit its buffer still ends with a newline.
void write_line(char *text, size_t size) {
    size_t n = std::strlen(text);
    if (n + 1 == size && text[n - 1] != '\n')
        text[n - 1] = '\n';
    write_all(STDERR_FILENO, text, n);
}

struct Line {
    char text[512] = {};
    size_t len = 0;
    void add(const char *part) {
        while (*part && len < sizeof text - 1)
            text[len++] = *part++;
        text[len] = '\0';
    }
    void write_out() { write_line(text, sizeof text); }
};

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
    }
}

void *interrupted_pc(void *context) {
    if (!context)
        return nullptr;
    auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<void *>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

struct Walk {
    int count;
};

_Unwind_Reason_Code walk_frame(struct _Unwind_Context *ctx, void *arg) {
    auto *walk = static_cast<Walk *>(arg);
    uintptr_t ip = _Unwind_GetIP(ctx);
    if (ip == 0 || walk->count >= kMaxFrames)
        return _URC_END_OF_STACK;
    char label[16];
    std::snprintf(label, sizeof label, "#%d", walk->count);
    crash_print_address(label, reinterpret_cast<void *>(ip));
    walk->count++;
    return _URC_NO_REASON;
}

int signal_index(int sig) {
    for (int i = 0; i < 5; i++)
        if (kCrashSignals[i] == sig)
            return i;
    return -1;
}

void write_report(int sig, siginfo_t *info, void *context) {
    long tid = syscall(SYS_gettid);
    char line[384];
    std::snprintf(line, sizeof line, "native: crashed: %s (code %d) at address %p, thread %ld%s\n",
                  signal_name(sig), info ? info->si_code : 0, info ? info->si_addr : nullptr, tid,
                  tid == static_cast<long>(getpid()) ? " (the main thread)" : "");
    write_line(line, sizeof line);
    for (int i = 0; i < 2; i++) {
        const char *text = g_activity[i].text.load();
        Line slot;
        slot.add("native:   ");
        slot.add(kActivitySlotNames[i]);
        if (text) {
            slot.add(" was ");
            slot.add(text);
        } else {
            slot.add(" was not waiting on anything marked");
        }
        slot.add("\n");
        slot.write_out();
    }
    crash_print_address("pc", interrupted_pc(context));
    static constexpr char kCalledFrom[] = "native:   called from (the handler's own frames first):\n";
    write_all(STDERR_FILENO, kCalledFrom, sizeof kCalledFrom - 1);
    Walk walk{0};
    _Unwind_Backtrace(walk_frame, &walk);
}

} // namespace

void crash_print_address(const char *label, void *address) {
    char line[384];
    Dl_info info{};
    if (address && dladdr(address, &info) != 0 && info.dli_fname && info.dli_fname[0]) {
        const char *slash = std::strrchr(info.dli_fname, '/');
        const char *file = slash ? slash + 1 : info.dli_fname;
        unsigned long offset = reinterpret_cast<uintptr_t>(address) -
                               reinterpret_cast<uintptr_t>(info.dli_fbase);
        if (info.dli_sname && info.dli_saddr)
            std::snprintf(line, sizeof line, "native:   %s %s+0x%lx (%s+0x%lx)\n", label, file,
                          offset, info.dli_sname,
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) -
                                                     reinterpret_cast<uintptr_t>(info.dli_saddr)));
        else
            std::snprintf(line, sizeof line, "native:   %s %s+0x%lx\n", label, file, offset);
    } else {
        std::snprintf(line, sizeof line, "native:   %s 0x%lx\n", label,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
    }
    write_line(line, sizeof line);
}

void crash_signal_handler(int sig, siginfo_t *info, void *context) {
    int saved_errno = errno;
    if (!g_crash_reported.exchange(true)) {
        // Into the log's pipe only the log's own bounded flush may write: a
        // plain flush blocks for good behind a stalled log thread. Elsewhere
        // a thread that holds the stream gives its buffered lines up.
        if (!log_stderr_is_pipe() && ftrylockfile(stderr) == 0) {
            fflush_unlocked(stderr);
            funlockfile(stderr);
        }
        log_go_direct();
        write_report(sig, info, context);
    }
    int i = signal_index(sig);
    if (i >= 0)
        sigaction(sig, &g_crash_previous[i], nullptr);
    else
        signal(sig, SIG_DFL);
    // A sent signal or an abort would not come back by itself: raise it again
    // under the old action. A real fault returns and faults once more.
    if ((info && info->si_code <= 0) || sig == SIGABRT || !info)
        raise(sig);
    errno = saved_errno;
}
