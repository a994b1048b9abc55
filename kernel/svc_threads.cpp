// The thread, process and debugging svcs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_token.h"
#include "kernel/kernel_wait.h"
#include "kernel/svc.h"
#include "main/game_start.h"
#include "native/context.h"
#include "native/native_loader.h"

namespace {

// The break report looks at this many stack words and prints at most kBreakCodeWords of them.
constexpr int kBreakScanWords = 512;
constexpr int kBreakCodeWords = 24;

// Made by the first OpenProcess; kept to the end. Kernel lock.
uint32_t g_process_handle = 0;

// Null for a handle that names nothing and for one that names another kind of object, so callers
// cannot tell the two apart. Takes no lock itself.
GuestThread *thread_of_handle(uint32_t h) {
    KernelObject *o = kernel_handle_get(h);
    return o && o->type == kObjThread ? o->thread : nullptr;
}

} // namespace

void svc_create_thread(GuestContext *ctx) {
    int32_t priority = static_cast<int32_t>(ctx->r[0]);
    uint32_t entry = ctx->r[1], argument = ctx->r[2], stack_top = ctx->r[3];
    // A missing native entry is only reported; the thread is still made and started.
    if (!native_has_entry(entry))
        std::fprintf(stderr, "kernel: thread at %08x: no recompiled code there, interpreted\n",
                     entry);
    GuestThread *t;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        t = kernel_thread_new();
        t->priority.store(priority);
        // The general set-up comes first, and the thread's own registers are then written over it.
        native_context_init(&t->ctx, entry);
        t->ctx.tpidruro = thread_local_address(t->index);
        t->ctx.r[0] = argument;
        t->ctx.r[13] = stack_top;
        // If the entry function returns, it lands on this address, which makes the run loop return
        // to the host just as ExitThread does.
        t->ctx.r[14] = KD_RETURN_TO_HOST;
    }
    // Traced before the start: the new thread's own first line must follow it.
    kernel_trace("CreateThread entry=%08x prio=%d cpu=%d lr=%08x -> %x", entry, priority,
                 static_cast<int32_t>(ctx->r[4]), ctx->r[14], t->handle);
    // Started only when its context is complete, and after the kernel lock has been let go.
    kernel_thread_spawn(t);
    ctx->r[0] = 0;
    ctx->r[1] = t->handle;
}

void svc_exit_thread(GuestContext *ctx) {
    kernel_trace("ExitThread");
    if (GuestThread *t = kernel_current_thread()) {
        std::lock_guard<std::mutex> lock(kernel_lock());
        // Marked finished before the waiters are woken, so that they find the thread ended when
        // they test it.
        t->finished.store(1);
        // Released only if this thread holds it; otherwise the token of another running thread
        // would be dropped.
        if (kernel_token_holder() == t)
            kernel_token_release();
        if (t->thread_object)
            kernel_object_wake_waiters(t->thread_object);
    }
    // The run loop returns at every depth; the host thread then ends by
    // returning, never by unwinding through native code.
    ctx->r[15] = KD_RETURN_TO_HOST;
}

void svc_get_thread_priority(GuestContext *ctx) {
    if (GuestThread *t = thread_of_handle(ctx->r[1])) {
        ctx->r[0] = 0;
        ctx->r[1] = static_cast<uint32_t>(t->priority.load());
    } else {
        ctx->r[0] = kResultInvalidHandle;
        ctx->r[1] = 0;
    }
}

void svc_set_thread_priority(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    GuestThread *t = thread_of_handle(ctx->r[0]);
    if (t)
        t->priority.store(static_cast<int32_t>(ctx->r[1]));
    // A changed priority can change who should get the token next, so the ready waiters are
    // signalled again.
    kernel_signal_ready_waiters();
    ctx->r[0] = t ? 0 : kResultInvalidHandle;
}

void svc_get_thread_id(GuestContext *ctx) {
    GuestThread *t = thread_of_handle(ctx->r[1]);
    // Thread index 3 gives id 0x103. A bad handle gives id 0, still with a success code.
    ctx->r[1] = t ? static_cast<uint32_t>(t->index) + kThreadIdBase : 0;
    ctx->r[0] = 0;
}

void svc_exit_process(GuestContext *) {
    kernel_trace("ExitProcess");
    std::fflush(stderr);
    std::exit(0);
}

void svc_open_process(GuestContext *ctx) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    // The first call makes the handle and later calls return the same one. The process id asked
    // for is not looked at.
    if (!g_process_handle)
        g_process_handle = kernel_handle_new_locked(kernel_object_new(kObjProcess));
    ctx->r[0] = 0;
    ctx->r[1] = g_process_handle;
}

void svc_break(GuestContext *ctx, uint32_t address) {
    const uint32_t *r = ctx->r;
    std::fflush(stderr);
    std::fprintf(stderr, "kernel: svcBreak(%u) at %08x, lr %08x, sp %08x\n", r[0], address, r[14],
                 r[13]);
    // Both reports fit, so n stays below the size: 15 characters and 13 registers of 9 make 132,
    // and 36 characters and 24 words of 9 make 252.
    char line[512];
    int n = std::snprintf(line, sizeof line, "kernel: r0-r12:");
    for (int i = 0; i <= 12; i++)
        n += std::snprintf(line + n, sizeof line - n, " %08x", r[i]);
    std::fprintf(stderr, "%s\n", line);

    uint32_t words[kBreakScanWords] = {};
    // The stack pointer is rounded down to a whole word. Near the top of the space fewer bytes may
    // be copied, and got counts the whole words that were.
    uint64_t got = guest_copy_from(words, r[13] & ~3u, sizeof words) / 4;
    uint32_t lo = g_game_start.code_start, hi = g_game_start.code_end;
    n = std::snprintf(line, sizeof line, "kernel: code addresses on the stack:");
    int found = 0;
    for (uint64_t i = 0; i < got && found < kBreakCodeWords; i++) {
        // The upper end is exclusive. A word is listed for its value alone, so a stale address or
        // plain data in the range shows up too.
        if (words[i] >= lo && words[i] < hi) {
            n += std::snprintf(line + n, sizeof line - n, " %08x", words[i]);
            found++;
        }
    }
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    std::abort();
}

void svc_output_debug_string(GuestContext *ctx) {
    char text[kDebugTextMax];
    // A length of 5000 is cut to 1024. The text has no terminator, which is why the count actually
    // copied goes along to the escaping.
    uint64_t length = ctx->r[1] < kDebugTextMax ? ctx->r[1] : kDebugTextMax;
    uint64_t n = guest_copy_from(text, ctx->r[0], length);
    // Game bytes must not reach the terminal or the log as control sequences.
    char shown[4 * kDebugTextMax + 1];
    kernel_escape_text(text, n, shown, sizeof shown);
    std::fprintf(stderr, "game: %s\n", shown);
    ctx->r[0] = 0;
}

void svc_test_reset() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    // Forgets the handle without closing it; the next OpenProcess makes a new object.
    g_process_handle = 0;
}
