#include "native/native_run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <xmmintrin.h>

#include "games/first/kd_patches.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/text_number.h"
#include "native/fp_mode.h"
#include "native/hooks.h"
#include "native/interp/interp.h"
#include "native/interp_ranges.h"
#include "native/native_loader.h"

namespace {

constexpr const char *kEntryListHeader =
    "# kordyn: code the native code lacked (odd = Thumb), for the next build\n";

// The missing-entry bookkeeping, shared by every guest thread. Leaked: guest
// threads may still report while exit() runs.
struct EntryListState {
    std::mutex lock;
    std::string path;
    std::unordered_set<uint32_t> reported;
    std::unordered_set<uint32_t> listed;
    std::atomic<bool> reports_on{true};
};

EntryListState &entry_list() {
    static EntryListState *state = new EntryListState;
    return *state;
}

EnvSwitch s_entries_out{"KD_NATIVE_ENTRIES_OUT"};

// The MXCSR this thread's innermost native_run found on entry; 0 outside.
thread_local uint32_t t_host_mxcsr = 0;
thread_local int t_run_nesting = 0;
// One bit per nesting level of native_run whose running hook ended the
// game's call; each level tests and clears only its own.
thread_local uint64_t t_end_call = 0;

uint64_t end_call_bit(int level) { return uint64_t{1} << std::clamp(level, 0, 63); }

// An unsigned number in C notation ("0x" hex, leading 0 octal, else decimal),
// read up to the first character that is not part of it.
bool parse_c_number(const char *s, uint32_t *out) {
    while (*s == ' ' || *s == '\t')
        s++;
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digit(s[2]) >= 0) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    bool any = false;
    for (;; s++) {
        int d = hex_digit(*s);
        if (d < 0 || static_cast<unsigned>(d) >= base)
            break;
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu + 1ull; // keeps saturating; rejected below
        any = true;
    }
    if (!any || v > 0xFFFFFFFFu)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void append_listed(const std::string &path, uint32_t value) {
    bool exists = false;
    if (FILE *probe = std::fopen(path.c_str(), "r")) {
        exists = true;
        std::fclose(probe);
    }
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f)
        return;
    if (!exists)
        std::fputs(kEntryListHeader, f);
    std::fprintf(f, "0x%08X 1\n", value);
    std::fclose(f);
}

bool report_excluded(uint32_t pc) {
    return native_interp_range_test(pc) || native_in_quiet_range(pc) ||
           native_in_rewritten_span(pc) || !entry_list().reports_on.load();
}

void report_missing(const GuestContext *ctx) {
    uint32_t pc = ctx->r[15];
    if (report_excluded(pc))
        return;
    EntryListState &st = entry_list();
    uint32_t value = pc | (ctx->thumb ? 1u : 0u);
    std::lock_guard<std::mutex> guard(st.lock);
    if (!st.reported.insert(value).second)
        return;
    std::fprintf(stderr, "native: interpreting %08x (%s): the native code lacks it (lr=%08x)\n", pc,
                 ctx->thumb ? "Thumb" : "ARM", ctx->r[14]);
    const char *out = env_switch_text(s_entries_out);
    std::string path = out ? std::string(out) : st.path;
    if (!path.empty() && st.listed.insert(value).second)
        append_listed(path, value);
}

// Saves the MXCSR found on entry and loads the guest mode; puts the found
// value back on the way out, so a nested run leaves the outer one's mode.
struct FpModeScope {
    uint32_t found;
    uint32_t outer_host;
    explicit FpModeScope(const GuestContext *ctx) : found(_mm_getcsr()), outer_host(t_host_mxcsr) {
        t_host_mxcsr = found;
        t_run_nesting++;
        _mm_setcsr(guest_mxcsr(found, ctx->fpscr));
    }
    ~FpModeScope() {
        _mm_setcsr(found);
        t_host_mxcsr = outer_host;
        t_run_nesting--;
    }
    void host() const { _mm_setcsr(found); }
    void guest(const GuestContext *ctx) const { _mm_setcsr(guest_mxcsr(found, ctx->fpscr)); }
};

// Another thread zeroes the budget to end the slice early.
uint64_t load_budget(GuestContext *ctx) {
    return std::atomic_ref<uint64_t>(ctx->budget).load(std::memory_order_relaxed);
}

[[noreturn]] void fatal_in_host_mode(const FpModeScope &fp, GuestContext *ctx, const char *msg) {
    fp.host();
    native_fatal(ctx, msg);
}

// Exit reasons of a slice's last step.
void handle_exit_reason(const FpModeScope &fp, GuestContext *ctx) {
    switch (ctx->exit_reason) {
    case NATIVE_EXIT_BUDGET:
        fp.host();
        kernel_yield_current();
        fp.guest(ctx);
        break;
    case NATIVE_EXIT_SVC:
        fp.host();
        svc_enter(ctx, ctx->svc_number, ctx->r[15] - (ctx->thumb ? 2u : 4u));
        fp.guest(ctx);
        break;
    case NATIVE_EXIT_INTERPRET:
        if (interp_step_fast(ctx) < 0)
            fatal_in_host_mode(fp, ctx, "an instruction interp cannot run");
        break;
    case NATIVE_EXIT_PATCHED:
        if (kd_limiter_trap(ctx) != 0) {
            if (interp_step_fast(ctx) < 0)
                fatal_in_host_mode(fp, ctx, "a patched instruction interp cannot run");
        } else if (kernel_stop_requested()) {
            // the trap's queued guest calls ended the thread: run nothing more
        } else if (interp_step(ctx) < 0) {
            fatal_in_host_mode(fp, ctx, "the frame limiter's first instruction");
        }
        break;
    default:
        break;
    }
}

enum class SliceEnd { ExitReason, NewSlice, Return };

// Native functions from r15 until the exit reason or the budget ends the slice.
SliceEnd run_native(GuestContext *ctx, NativeFn fn) {
    const uint64_t mine = end_call_bit(t_run_nesting);
    for (;;) {
        if (!ctx->thumb) {
            t_end_call &= ~mine;
            bool ran = hook_run_fast(ctx);
            // A hook's nested guest call may have ended the thread.
            if (ran && kernel_stop_requested())
                return SliceEnd::Return;
            ran = hook_run_table(ctx) || ran;
            if (ran && kernel_stop_requested())
                return SliceEnd::Return;
            if (ran && (t_end_call & mine)) {
                // A hook took the function's place: go on at its return,
                // counted, so that a hook ending call after call still yields.
                t_end_call &= ~mine;
                if (++ctx->executed >= load_budget(ctx))
                    return SliceEnd::ExitReason;
                fn = native_lookup(ctx->r[15], ctx->thumb);
                if (!fn)
                    return SliceEnd::NewSlice;
                continue;
            }
        }
        fn(ctx); // the function looked up before the hooks
        if (ctx->exit_reason != NATIVE_EXIT_BUDGET || ctx->executed >= load_budget(ctx))
            return SliceEnd::ExitReason;
        fn = native_lookup(ctx->r[15], ctx->thumb);
        if (!fn)
            return SliceEnd::NewSlice; // the interpreter part of the loop takes over
    }
}

// Code without native code: report it once, then interpret until native code
// exists again, an svc, or the budget.
SliceEnd run_interpreted(const FpModeScope &fp, GuestContext *ctx) {
    report_missing(ctx);
    // Where native code cannot exist, the step skips the lookup.
    uint32_t none_low = 0, none_high = 0;
    for (;;) {
        // Steps inside the window without coming back here; it stops at the
        // window's edge with that step not yet counted.
        int r = interp_run(ctx, none_low, none_high);
        if (r < 0) {
            // The frame limiter's trap word reaches here once the limiter's
            // function is interpreted: the handler restores the word, which
            // then runs as the next step.
            if (kd_limiter_trap(ctx) != 0)
                fatal_in_host_mode(fp, ctx,
                                   "no recompiled code, and an instruction the fallback interpreter "
                                   "cannot run");
            if (kernel_stop_requested())
                return SliceEnd::Return;
            continue;
        }
        if (r == 1)
            return SliceEnd::ExitReason;
        uint32_t pc = ctx->r[15];
        if (pc == KD_RETURN_TO_HOST)
            return SliceEnd::NewSlice;
        if (pc - none_low >= none_high - none_low) {
            if (native_lookup_span(pc, ctx->thumb, &none_low, &none_high))
                return SliceEnd::NewSlice;
            ctx->executed += 1;
        }
        if (ctx->executed >= load_budget(ctx)) {
            ctx->exit_reason = NATIVE_EXIT_BUDGET;
            return SliceEnd::ExitReason;
        }
    }
}

} // namespace

uint32_t guest_mxcsr(uint32_t host_mxcsr, uint32_t fpscr) {
    static const uint32_t kRounding[4] = {0x0000, 0x4000, 0x2000, 0x6000};
    uint32_t m = host_mxcsr & ~(0x6000u | 0x8000u | 0x0040u);
    m |= kRounding[(fpscr >> 22) & 3];
    if (fpscr & (1u << 24))
        m |= 0x8000u | 0x0040u;
    return m | 0x1F80u;
}

void hook_end_call(GuestContext *ctx) {
    uint32_t lr = ctx->r[14];
    ctx->thumb = lr & 1u;
    ctx->r[15] = lr & ~1u;
    t_end_call |= end_call_bit(t_run_nesting);
}

void native_fp_mode_reload(const GuestContext *ctx) {
    if (t_run_nesting > 0)
        _mm_setcsr(guest_mxcsr(t_host_mxcsr, ctx->fpscr));
}

void native_run(GuestContext *ctx) {
    FpModeScope fp(ctx);
    kernel_run_depth_add(1);
    while (ctx->r[15] != KD_RETURN_TO_HOST) {
        if (kernel_stop_requested())
            break;
        ctx->executed = 0;
        bool yield = kernel_take_yield_request();
        ctx->exit_reason = NATIVE_EXIT_BUDGET;
        std::atomic_ref<uint64_t>(ctx->budget).store(yield ? 0 : kSliceBudget,
                                                      std::memory_order_relaxed);

        SliceEnd end = SliceEnd::NewSlice;
        for (;;) {
            NativeFn fn = native_lookup(ctx->r[15], ctx->thumb);
            if (fn) {
                end = run_native(ctx, fn);
                if (end == SliceEnd::NewSlice)
                    continue; // native code ran out mid-slice: interpret from here
            } else if (ctx->r[15] == KD_RETURN_TO_HOST) {
                end = SliceEnd::Return;
            } else {
                end = run_interpreted(fp, ctx);
            }
            break;
        }
        if (end == SliceEnd::Return)
            break;
        if (end == SliceEnd::ExitReason)
            handle_exit_reason(fp, ctx);
    }
    kernel_run_depth_add(-1);
}

void native_set_entry_list(const char *path) {
    EntryListState &st = entry_list();
    std::lock_guard<std::mutex> guard(st.lock);
    st.path = path ? path : "";
    if (st.path.empty())
        return;
    FILE *f = std::fopen(st.path.c_str(), "r");
    if (!f)
        return;
    char line[128];
    bool line_start = true;
    while (std::fgets(line, sizeof line, f)) {
        // A long line arrives in chunks; each chunk is parsed on its own.
        bool starts_line = line_start;
        size_t len = std::strlen(line);
        line_start = len > 0 && line[len - 1] == '\n';
        if (starts_line && line[0] == '#')
            continue;
        uint32_t v;
        if (parse_c_number(line, &v))
            st.listed.insert(v);
    }
    std::fclose(f);
}

void native_reports_disable() { entry_list().reports_on.store(false); }

void native_run_test_reset() {
    EntryListState &st = entry_list();
    std::lock_guard<std::mutex> guard(st.lock);
    st.path.clear();
    st.reported.clear();
    st.listed.clear();
    st.reports_on.store(true);
}

void native_fatal(const GuestContext *ctx, const char *message) {
    char buf[512];
    const uint32_t *r = ctx->r;
    std::fflush(stderr);
    int n = std::snprintf(buf, sizeof buf, "native: %s at %08x (%s)\n", message, r[15],
                          ctx->thumb ? "Thumb" : "ARM");
    if (n > 0)
        (void)!write(2, buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    n = std::snprintf(buf, sizeof buf,
                      "    r0=%08x r1=%08x r2=%08x r3=%08x r4=%08x r5=%08x r6=%08x r7=%08x\n", r[0],
                      r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    if (n > 0)
        (void)!write(2, buf, static_cast<size_t>(n));
    n = std::snprintf(buf, sizeof buf,
                      "    r8=%08x r9=%08x r10=%08x r11=%08x r12=%08x sp=%08x lr=%08x\n", r[8], r[9],
                      r[10], r[11], r[12], r[13], r[14]);
    if (n > 0)
        (void)!write(2, buf, static_cast<size_t>(n));
    if (const char *out = env_switch_text(s_entries_out)) {
        if (FILE *f = std::fopen(out, "a")) {
            std::fprintf(f, "0x%08X 1\n", r[15] | (ctx->thumb ? 1u : 0u));
            std::fclose(f);
        }
    }
    std::fflush(stderr);
    std::abort();
}
