// Diagnostics of the guest threads: trace lines, the event trace, activity
// texts, the hang report and the short descriptions for the watchdog and the
// frame-time report. Everything but the token counters reads thread fields
// without the kernel lock: a field may change while it prints.
#include "kernel/kernel_diag.h"

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_hang.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_token.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "main/game_start.h"
#include "services/service_table.h"

namespace {

// ---- event trace ----

struct EvTraceEntry {
    uint64_t time_ns;
    // -1 when the recording thread is no guest thread.
    int16_t thread;
    uint16_t kind;
    uint32_t a;
    uint32_t b;
};

// The state goes from unread to starting while one thread reads the switch, then to on or off; a
// full ring turns on into off.
enum : int { kEvUnread = 0, kEvOff = 1, kEvOn = 2, kEvStarting = 3 };

// Leaked with its ring: any thread may record while exit() runs. No lock:
// events come from under the kernel lock, which must stay a leaf.
struct EvTraceState {
    std::atomic<int> state{kEvUnread};
    int64_t start_ns = 0;
    EvTraceEntry *ring = nullptr;
    // Counts claimed slots, not finished entries, and can run past kEvTraceEntries when several
    // threads record at the end.
    std::atomic<uint32_t> fill{0};
};

EvTraceState &evtrace() {
    static EvTraceState *s = new EvTraceState;
    return *s;
}

EnvSwitch s_evtrace{"TRV_EVTRACE"};

// Seconds as a decimal number, read without the locale; 0 for junk.
double parse_seconds(const char *text) {
    double v = 0;
    const char *end = text + std::strlen(text);
    // Parsing stops at the first character that does not fit, so "2.5s" gives 2.5; a number out of
    // double's range gives 0.
    auto r = std::from_chars(text, end, v);
    return r.ec == std::errc() ? v : 0;
}

// The first event reads the switch; events that come meanwhile are dropped.
int evtrace_start(EvTraceState &ev) {
    int st = kEvUnread;
    // One thread wins the exchange and does the set-up. For the others the failed exchange puts
    // the current state in st, and kernel_evtrace drops their event unless that is already kEvOn.
    if (!ev.state.compare_exchange_strong(st, kEvStarting, std::memory_order_acq_rel))
        return st;
    const char *text = env_switch_text(s_evtrace);
    if (!text) {
        ev.state.store(kEvOff, std::memory_order_release);
        return kEvOff;
    }
    double secs = parse_seconds(text);
    // The switch's value is the kernel time at which recording begins: "1.5" gives 1500000000 ns,
    // and 0, a negative number or junk records from the first event on.
    ev.start_ns = secs > 0 ? static_cast<int64_t>(secs * 1e9) : 0;
    if (!ev.ring)
        ev.ring = new EvTraceEntry[kEvTraceEntries]();
    ev.fill.store(0);
    // The release store comes last so that a thread that loads kEvOn with acquire also sees
    // start_ns and the ring pointer.
    ev.state.store(kEvOn, std::memory_order_release);
    return kEvOn;
}

void evtrace_write(const EvTraceEntry *ring) {
    if (FILE *f = std::fopen(kEvTraceFile, "w")) {
        for (uint32_t i = 0; i < kEvTraceEntries; i++) {
            const EvTraceEntry &e = ring[i];
            std::fprintf(f, "%s %d %x %x %x\n",
                         fixed_text(static_cast<double>(e.time_ns) / 1e9, 6).s, e.thread, e.kind,
                         e.a, e.b);
        }
        std::fclose(f);
    }
    std::fputs("kernel: evtrace.txt written\n", stderr);
}

// ---- texts ----

constexpr uint32_t kSvcSleep = 0x0A;
constexpr uint32_t kSvcArbitrate = 0x22;
constexpr uint32_t kSvcWait1 = 0x24;
constexpr uint32_t kSvcWaitN = 0x25;
constexpr uint32_t kSvcRequest = 0x32;
constexpr int kHangListMax = 8;
constexpr uint32_t kStackScanBytes = 1024;
constexpr int kCallSitesMax = 14;
// Bounds for a return address, which is 4 past its call: the lowest call accepted is at
// 0x00100000.
constexpr uint32_t kCallSiteLow = 0x00100004;
constexpr uint32_t kCallSiteHigh = 0x00853FFF;

// A word as guest code would read it; one at the very top runs into the
// reservation's tail.
uint32_t guest_word(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, guest_base + address, sizeof v);
    return v;
}

const char *service_name_or(const char *name, const char *fallback) { return name ? name : fallback; }

// A line built up bit by bit, cut at its capacity.
struct Line {
    char s[1536];
    size_t n = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (n >= sizeof s - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int k = std::vsnprintf(s + n, sizeof s - n, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote, so n is capped at the
        // terminator's place. With n at 1500 and a 100-character piece, n becomes 1535 and later
        // calls add nothing.
        if (k > 0)
            n = n + static_cast<size_t>(k) < sizeof s ? n + static_cast<size_t>(k) : sizeof s - 1;
    }
};

void add_handle(Line &line, uint32_t h) {
    // The report runs on no guest thread: the current-thread handle names none.
    KernelObject *o = h == kCurrentThreadHandle ? nullptr : kernel_handle_get(h);
    if (!o) {
        line.add(" [%x bad]", h);
        return;
    }
    const char *owner = "";
    if (o->type == kObjMutex && o->owner)
        owner = o->owner->index == 0 ? " owner k0" : " owned";
    line.add(" [%x %s sig %d count %d%s]", h, kernel_object_type_name(o->type), o->signalled,
             o->count, owner);
}

// Matches the ARM calls that set lr: BL under a condition, BLX to an immediate address, and BLX to
// a register. 0xEB000010 passes the first test; 0xE12FFF33 (BLX r3) masks to 0x012FFF30 and passes
// the third.
bool is_call(uint32_t w) {
    return ((w >> 24) & 0xF) == 0xB || (w & 0xFE000000u) == 0xFA000000u ||
           (w & 0x0FFFFFF0u) == 0x012FFF30u;
}

void hang_report_thread(const GuestThread *t) {
    Line line;
    line.add("hang:  k%d prio %d%s%s", t->index, t->priority.load(), t->ready.load() ? " ready" : "",
             t->finished.load() ? " finished" : "");
    // Only a thread inside an svc gets the argument details and the stack scan below.
    if (!t->in_svc.load()) {
        line.add(" running guest code (or between svcs) pc %08x lr %08x", t->ctx.r[15], t->ctx.r[14]);
        std::fprintf(stderr, "%s\n", line.s);
        return;
    }
    const uint32_t *in = t->svc_inputs;
    line.add(" in svc %02x lr %08x r0-r5 %08x %08x %08x %08x %08x %08x", t->svc_number, t->svc_lr,
             in[0], in[1], in[2], in[3], in[4], in[5]);
    switch (t->svc_number) {
    case kSvcRequest: {
        KernelObject *o = kernel_handle_get(in[0]);
        // The recorded service name is used only if the handle still resolves to a session;
        // otherwise the line shows "?".
        const char *name = o && o->type == kObjSession ? t->ipc_service_name : nullptr;
        line.add(" ipc %s cmd %08x", service_name_or(name, "?"), t->ipc_header);
        break;
    }
    case kSvcArbitrate:
        // Printed signed, so a guest word of 0xFFFFFFFF shows as -1.
        line.add(" arbiter *addr=%d", static_cast<int32_t>(guest_word(in[1])));
        break;
    case kSvcWait1:
        add_handle(line, in[0]);
        break;
    case kSvcWaitN: {
        // The count comes from the guest: 20 is cut to 8 to fit the array, and a zero or negative
        // count skips both the copy and the loop.
        int32_t count = static_cast<int32_t>(in[2]);
        int n = count < kHangListMax ? count : kHangListMax;
        uint32_t handles[kHangListMax] = {};
        if (n > 0)
            guest_copy_from(handles, in[1], sizeof(uint32_t) * static_cast<uint32_t>(n));
        for (int i = 0; i < n; i++)
            add_handle(line, handles[i]);
        break;
    }
    default:
        break;
    }
    std::fprintf(stderr, "%s\n", line.s);

    Line calls;
    uint32_t sp = t->ctx.r[13];
    calls.add("hang:   k%d stack %08x calls from:", t->index, sp);
    if (sp != 0) {
        uint32_t words[kStackScanBytes / 4] = {};
        // The clamp can shorten the scan near the top of the space: from sp 0xFFFFFF00 it gets 256
        // bytes, so 64 words.
        uint64_t got = guest_copy_from(words, sp, kStackScanBytes) / 4;
        int found = 0;
        for (uint64_t i = 0; i < got && found < kCallSitesMax; i++) {
            uint32_t v = words[i];
            // A stack word counts as a return address only if it is word-aligned, lies in the code
            // range and follows a call instruction. The range test must come first, as it keeps v
            // - 4 from wrapping. Leftovers from finished calls can pass too, so the list is a set
            // of hints and not an exact backtrace.
            if (v < kCallSiteLow || v > kCallSiteHigh || (v & 3) != 0)
                continue;
            if (!is_call(guest_word(v - 4)))
                continue;
            calls.add(" %08x", v - 4);
            found++;
        }
    }
    std::fprintf(stderr, "%s\n", calls.s);
}

} // namespace

// ---- trace lines ----

size_t kernel_escape_text(const char *text, size_t n, char *out, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    size_t w = 0;
    for (size_t i = 0; i < n && text[i] != '\0'; i++) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        bool plain = b >= 0x20 && b <= 0x7E;
        size_t need = plain ? 1 : 4;
        // The >= keeps one byte for the terminator: a size of 5 holds one "\x0a", a size of 4
        // holds none of it.
        if (w + need >= size)
            break;
        if (plain) {
            out[w++] = static_cast<char>(b);
        } else {
            out[w++] = '\\';
            out[w++] = 'x';
            out[w++] = kHex[b >> 4];
            out[w++] = kHex[b & 15];
        }
    }
    out[w] = '\0';
    return w;
}

void kernel_trace(const char *format, ...) {
    if (!kernel_trace_on())
        return;
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, "[k%d] ", kernel_current_thread_index());
    va_list ap;
    va_start(ap, format);
    int k = std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), format, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + (k > 0 ? static_cast<size_t>(k) : 0);
    // len is the wanted length and may exceed the buffer. The cap at 1022 puts the newline at
    // index 1022 and the terminator at 1023, so a cut line still ends in a newline.
    if (len > sizeof buf - 2)
        len = sizeof buf - 2;
    buf[len++] = '\n';
    buf[len] = '\0';
    std::fputs(buf, stderr); // one write of the whole line
}

// ---- event trace ----

void kernel_evtrace(uint16_t kind, uint32_t a, uint32_t b) {
    EvTraceState &ev = evtrace();
    int st = ev.state.load(std::memory_order_acquire);
    if (st == kEvUnread)
        st = evtrace_start(ev);
    if (st != kEvOn)
        return;
    int64_t now = kernel_time_ns();
    // Early events return before a slot is claimed, so they use up none of the ring.
    if (now < ev.start_ns)
        return;
    // The atomic add gives each event a slot of its own. Slots are not reused when the ring is
    // full: it keeps the first 0x40000 events after the start time, not the latest.
    uint32_t i = ev.fill.fetch_add(1, std::memory_order_relaxed);
    if (i >= kEvTraceEntries)
        return;
    ev.ring[i] = EvTraceEntry{static_cast<uint64_t>(now < 0 ? 0 : now),
                              static_cast<int16_t>(kernel_current_thread_index()), kind, a, b};
    // Exactly one event draws the last index, so one thread writes the file. Recording is switched
    // off first, which turns new events away at the state check during the slow write.
    if (i == kEvTraceEntries - 1) {
        ev.state.store(kEvOff, std::memory_order_release);
        evtrace_write(ev.ring);
    }
}

void kernel_evtrace_test_reset() {
    EvTraceState &ev = evtrace();
    ev.fill.store(0);
    // The ring stays allocated, and evtrace_start uses it again.
    ev.state.store(kEvUnread);
}

// ---- activity texts and descriptions ----

int thread_activity_text(const GuestThread *t, char *out, size_t size) {
    // The order of the tests decides the phrase: a text set on the thread wins over everything,
    // and ready is tested before in_svc, so a thread whose svc wait is over but which has no turn
    // yet is not described as still waiting in that svc.
    if (const char *text = t->activity_text.load())
        return std::snprintf(out, size, "%s", text);
    if (t->ready.load())
        return std::snprintf(out, size, "waiting for its turn to run");
    if (!t->in_svc.load())
        return std::snprintf(out, size, "running the game's code");
    switch (t->svc_number) {
    case kSvcSleep: {
        // The svc's return address tells the frame limiter's sleep from other sleeps; 0 means no
        // such address is known and must not match.
        uint32_t limiter = g_game_start.frame_limiter_return;
        return std::snprintf(out, size, "%s",
                             limiter != 0 && limiter == t->svc_lr ? "asleep in its frame limit"
                                                                  : "asleep (svcSleepThread)");
    }
    case kSvcArbitrate:
        return std::snprintf(out, size, "waiting on an address arbiter");
    case kSvcWait1:
    case kSvcWaitN:
        return std::snprintf(out, size,
                             "waiting (svcWaitSynchronization: the VBlank, the GPU or another "
                             "thread)");
    case kSvcRequest:
        return std::snprintf(out, size, "in a request to %s (command %08x)",
                             service_name_or(t->ipc_service_name, "a service"), t->ipc_header);
    default:
        return std::snprintf(out, size, "in svc %02x", t->svc_number);
    }
}

void hang_report_threads() {
    std::fputs("hang: guest threads\n", stderr);
    for (int i = 0; i < kMaxGuestThreads; i++)
        if (const GuestThread *t = kernel_thread_at(i))
            hang_report_thread(t);
}

void kernel_describe_runner(char *out, size_t size) {
    if (!size)
        return;
    const GuestThread *h = kernel_token_holder();
    if (!h) {
        std::snprintf(out, size, "no thread");
        return;
    }
    int n = std::snprintf(out, size, "k%d (priority %d, pc %08x lr %08x): ", h->index,
                          h->priority.load(), h->ctx.r[15], h->ctx.r[14]);
    // n is the length the prefix needed. If it did not fit, out is already full and terminated,
    // and out + n would point past its end.
    if (n > 0 && static_cast<size_t>(n) < size)
        thread_activity_text(h, out + n, size - static_cast<size_t>(n));
}

void kernel_describe_main_thread(char *out, size_t size) {
    if (!size)
        return;
    int32_t index = kernel_frame_thread_index();
    // The index is range-checked before the lookup; a negative one means that no frame thread is
    // known.
    const GuestThread *t = index >= 0 && index < kMaxGuestThreads ? kernel_thread_at(index) : nullptr;
    if (!t) {
        std::snprintf(out, size, "not identified yet (the game has not reached its frame limit)");
        return;
    }
    // Never block a report on the lock: a busy lock reads as no pause.
    bool paused = false;
    {
        // The lock is held just for reading paused and is released at the end of this block,
        // before any text is built.
        std::unique_lock<std::mutex> lock(kernel_lock(), std::try_to_lock);
        if (lock.owns_lock())
            paused = kernel_sched().paused != 0;
    }
    if (paused) {
        std::snprintf(out, size, "stopped for a save state");
        return;
    }
    int n = thread_activity_text(t, out, size);
    const GuestThread *h = kernel_token_holder();
    // The first two tests mirror thread_activity_text: they hold when its phrase was "waiting for
    // its turn to run", and only then does it help to name the thread that has the token. n must
    // also be below size, or there is no room to append.
    if (t->ready.load() && !t->activity_text.load() && h && h != t && n > 0 &&
        static_cast<size_t>(n) < size) {
        char runs[256];
        thread_activity_text(h, runs, sizeof runs);
        std::snprintf(out + n, size - static_cast<size_t>(n), " (thread k%d, priority %d, runs: %.112s)",
                      h->index, h->priority.load(), runs);
    }
}

void kernel_token_stats() {
    TokenWaitStats s = kernel_token_wait_stats_take();
    auto mean_ms = [](unsigned long long count, long long ns) {
        // Turns a total into a mean in milliseconds: 4 waits of 6000000 ns together give 1.5. With
        // no waits it returns 0.0 instead of dividing by zero.
        return count ? static_cast<double>(ns) / static_cast<double>(count) / 1e6 : 0.0;
    };
    std::fprintf(stderr,
                 "kernel: token waits behind a lower-priority thread %llu x %s ms, others %llu x %s ms\n",
                 s.behind_lower_count, fixed_text(mean_ms(s.behind_lower_count, s.behind_lower_ns), 3).s,
                 s.other_count, fixed_text(mean_ms(s.other_count, s.other_ns), 3).s);
}
