// svc CreateThread and ExitThread on the fixture's `child`: threads that
// exit and threads that return both finish on a normal return of their host
// thread, at every nesting depth of the run loop; svc_enter's records; and
// SetThreadPriority re-applying the token's rules.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>

#include "kernel/kernel_run.h"
#include "kernel/kernel_token.h"
#include "kernel_workers.h"
#include "native/hooks.h"
#include "native/native_run.h"
#include "services/service_table.h"
#include "support/guest_program.h"
#include "svc_support.h"

namespace {

using kdtest::eventually;
using kdtest::guest_symbol;

void set_word(const char *label, uint32_t v) { guest_write32(nullptr, guest_symbol(label), v); }

// The entries of the fixture's order log.
std::vector<uint32_t> guest_log() {
    std::vector<uint32_t> out;
    uint32_t base = guest_symbol("log_count");
    uint32_t n = guest_read32(nullptr, base);
    // Word 0 at log_count is the number of entries and entry i sits at base + 4 * i, so the loop
    // starts at 1. With a count of 1 only base + 4 is read. The bound of 16 returns at most 15
    // entries, however large a count the guest has written.
    for (uint32_t i = 1; i <= n && i < 16; i++)
        out.push_back(guest_read32(nullptr, base + 4 * i));
    return out;
}

// Zeroes the count and the 16 words behind it directly in guest memory. The address comes from the
// fixture's symbols, so the program must be loaded first.
void clear_log() { std::memset(guest_base + guest_symbol("log_count"), 0, 4 * 17); }

// Host threads of this process; a guest thread's host thread is one of them
// while it lives.
int host_threads() {
    // Linux lists one directory per live thread here; names that start with a dot are the
    // directory's own entries and are not counted. The result is 0 if the directory cannot be
    // opened.
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Tries the lock without blocking and drops it again on return. The calling thread must not hold
// kernel_lock() itself, because try_lock on a std::mutex the caller already owns is undefined.
bool lock_is_free() {
    std::unique_lock<std::mutex> lock(kernel_lock(), std::try_to_lock);
    return lock.owns_lock();
}

struct Created {
    GuestContext ctx;
    GuestThread *thread;
};

// Issues the svc from the test's host thread. r0 to r4 carry priority, entry, argument, stack top
// and cpu; 0xFFFFFFFE is -2, which the trace line prints as cpu=-2. The new handle comes back in
// r1, and thread stays null unless that handle names a thread object, so callers assert on it
// before using it.
Created create_thread(uint32_t entry, int priority, uint32_t argument) {
    Created c{kdtest::svc_context({static_cast<uint32_t>(priority), entry, argument,
                                   guest_symbol("child_stack_top"), 0xFFFFFFFE}),
              nullptr};
    c.ctx.r[14] = 0x00100044;
    svc_dispatch(&c.ctx, 0x08, 0x00100040);
    KernelObject *o = kernel_handle_get(c.ctx.r[1]);
    c.thread = o && o->type == kObjThread ? o->thread : nullptr;
    return c;
}

// True once the thread is marked finished, has left every run and its host thread is gone. The
// count covers the whole process, so threads_before must be taken before the thread is created,
// and another thread started in between would keep this false.
bool ended(GuestThread *t, int threads_before) {
    return t->finished.load() && t->run_depth.load() == 0 && host_threads() <= threads_before;
}

class SvcThreads : public ::testing::Test {
protected:
    // The order matters: clear_log looks up a symbol of the program loaded first. A failed ASSERT
    // here makes gtest skip the test body, though TearDown still runs.
    void SetUp() override {
        auto load = kdtest::load_fixture_program("ok");
        ASSERT_EQ(load.status, 0) << load.err;
        kdtest::svc_kernel_fresh();
        clear_log();
    }
    // Undoes the process-wide settings here and not at the end of each test, because a failed
    // ASSERT leaves a test early and would pass tracing, hooks or the bound thread on to the next
    // one.
    void TearDown() override {
        kernel_trace_set(false);
        hook_table_test_reset();
        kernel_test_bind_current(nullptr);
    }
};

TEST_F(SvcThreads, ChildExitsOrReturnsAndItsHostThreadEndsNormally) {
    struct Case {
        const char *name;
        uint32_t mode; // child_mode: bit 0 skip the event, bit 1 return
        bool trace_exit, trace_returned;
    } cases[] = {
        {"ExitThread", 1, true, false},
        {"returning", 3, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        clear_log();
        set_word("child_mode", k.mode);
        int before = host_threads();
        kernel_trace_set(true);
        // Capturing starts before the svc and stops only after the thread has ended, since the
        // text checked below covers both the creation and the end of the thread.
        testing::internal::CaptureStderr();
        Created c = create_thread(guest_symbol("child"), 0x18, 0x55);
        ASSERT_NE(c.thread, nullptr);
        EXPECT_EQ(c.ctx.r[0], 0u);
        // Everything below reads the thread's plain fields. That works because its host thread no
        // longer runs by then, so nothing changes them any more.
        EXPECT_TRUE(eventually([&] { return ended(c.thread, before); }));
        std::string err = testing::internal::GetCapturedStderr();
        kernel_trace_set(false);

        GuestThread *t = c.thread;
        EXPECT_EQ(c.ctx.r[1], t->handle);
        EXPECT_EQ(t->priority.load(), 0x18);
        // Each thread index gets its own 0x200 bytes from 0x1FF82000 up; index 2, for example,
        // must give 0x1FF82400.
        EXPECT_EQ(t->ctx.tpidruro, 0x1FF82000u + 0x200u * static_cast<uint32_t>(t->index));
        EXPECT_EQ(t->ctx.r[0], 0x55u) << "the argument";
        EXPECT_EQ(t->ctx.r[13], guest_symbol("child_stack_top"));
        // Holds in both cases: a thread that calls ExitThread ends with the same pc as one whose
        // entry function returns to the host.
        EXPECT_EQ(t->ctx.r[15], KD_RETURN_TO_HOST);
        EXPECT_EQ(guest_log(), std::vector<uint32_t>{0x20});
        EXPECT_TRUE(lock_is_free());
        EXPECT_EQ(kernel_token_holder(), nullptr);
        EXPECT_EQ(err.find("kernel: thread at"), std::string::npos) << "native code exists";
        // The trace prints the priority in decimal, so 0x18 appears as 24, and the entry as eight
        // hex digits, which the lambda reproduces.
        EXPECT_NE(err.find("CreateThread entry=" +
                           [] { char b[16]; std::snprintf(b, sizeof b, "%08x", guest_symbol("child")); return std::string(b); }() +
                           " prio=24 cpu=-2 lr=00100044 -> "),
                  std::string::npos)
            << err;
        // Comparing the search result with the flag checks both ways: the expected line is there,
        // and the line of the other way to end is not.
        EXPECT_EQ(err.find("] ExitThread\n") != std::string::npos, k.trace_exit) << err;
        EXPECT_EQ(err.find("] thread returned\n") != std::string::npos, k.trace_returned) << err;
        // A wait on the thread object sees it finished.
        std::lock_guard<std::mutex> lock(kernel_lock());
        // The lock guard above lives until the end of the loop body, so lock_is_free() has to be
        // checked before it is taken.
        EXPECT_TRUE(kernel_object_ready(t->thread_object, nullptr));
    }
    // Later threads still run.
    set_word("child_mode", 1);
    clear_log();
    int before = host_threads();
    Created later = create_thread(guest_symbol("child"), 0x30, 0);
    ASSERT_NE(later.thread, nullptr);
    EXPECT_TRUE(eventually([&] { return ended(later.thread, before); }));
    EXPECT_EQ(guest_log(), std::vector<uint32_t>{0x20});
}

// A hook calls `child` nested on its thread's own context, as the first
// game's queued guest calls do; ExitThread inside ends both runs, and the
// hooked function never runs.
void nested_child_hook(GuestContext *ctx) {
    // The hook borrows the thread's own context, so it must save pc and lr before pointing them at
    // `child`. With lr at KD_RETURN_TO_HOST, a plain return of `child` would end just the nested
    // run.
    uint32_t pc = ctx->r[15], lr = ctx->r[14];
    ctx->r[15] = guest_symbol("child");
    ctx->r[14] = KD_RETURN_TO_HOST;
    native_run(ctx);
    // pc and lr are put back even after an ExitThread inside, so the outer run cannot tell from
    // these two registers that the thread is over.
    ctx->r[15] = pc;
    ctx->r[14] = lr;
}

TEST_F(SvcThreads, ExitThreadInANestedRunEndsEveryDepth) {
    set_word("child_mode", 1);
    ASSERT_GE(hook_add(guest_symbol("hooked"), nested_child_hook), 0);
    int before = host_threads();
    // The argument arrives in r0, and `hooked` would make it 101. Finding 100 afterwards shows
    // that the outer run stopped without entering it.
    Created c = create_thread(guest_symbol("hooked"), 0x20, 100);
    ASSERT_NE(c.thread, nullptr);
    EXPECT_TRUE(eventually([&] { return ended(c.thread, before); }));
    EXPECT_EQ(guest_log(), std::vector<uint32_t>{0x20});
    EXPECT_EQ(c.thread->ctx.r[0], 100u) << "`hooked` (r0 + 1) ran after the thread had exited";
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(kernel_token_holder(), nullptr);
}

TEST_F(SvcThreads, AnEntryWithoutNativeCodeIsInterpreted) {
    int before = host_threads();
    testing::internal::CaptureStderr();
    // The guest function adds one to its argument, so 42 in r0 shows that it ran to its end
    // without native code.
    Created c = create_thread(guest_symbol("guest_only_arm"), 0x20, 41);
    ASSERT_NE(c.thread, nullptr);
    EXPECT_TRUE(eventually([&] { return ended(c.thread, before); }));
    std::string err = testing::internal::GetCapturedStderr();
    char want[96];
    std::snprintf(want, sizeof want, "kernel: thread at %08x: no recompiled code there, interpreted\n",
                  guest_symbol("guest_only_arm"));
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_EQ(c.thread->ctx.r[0], 42u) << "it ran on the interpreter";
}

TEST_F(SvcThreads, SvcEnterRecordsTheCallAndKeepsTheToken) {
    GuestThread *t = kdtest::svc_thread_record(0x30);
    kernel_test_bind_current(t);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_token_take(t);
    }
    GuestContext &ctx = t->ctx;
    // r0 to r5 get 0x100 to 0x105, so each recorded input shows which register it came from.
    for (int i = 0; i < 6; i++)
        ctx.r[i] = 0x100 + static_cast<uint32_t>(i);
    // This differs from the address 0x00104440 passed to svc_enter, so the check on svc_lr proves
    // that the record takes r14 and not that argument.
    ctx.r[14] = 0x00104444;
    // A stale header from an earlier request; an svc that is not a request must reset it to 0.
    t->ipc_header = 0xDEAD;
    svc_enter(&ctx, 0x28, 0x00104440);
    EXPECT_EQ(t->svc_number, 0x28u);
    EXPECT_EQ(t->svc_lr, 0x00104444u);
    EXPECT_EQ(t->svc_inputs[2], 0x102u);
    EXPECT_EQ(t->svc_inputs[5], 0x105u);
    EXPECT_EQ(t->ipc_header, 0u);
    EXPECT_EQ(t->in_svc.load(), 0u);
    EXPECT_EQ(kernel_token_holder(), t) << "no competitor: the holder keeps the token";
    kernel_test_bind_current(nullptr);
}

// Under a pause, a nested-run thread waits for a more urgent ready thread
// that the pause holds back; lowering that thread's priority lets it go.
TEST_F(SvcThreads, SetThreadPriorityReappliesTheTokenRules) {
    kdtest::order_log_clear();
    // A lower number is more urgent, so C at 20 goes ahead of N at 30 until its priority is
    // changed.
    kdtest::Worker nested('N', 30), held('C', 20);
    ASSERT_EQ(kernel_pause_guest(1000), 0);
    held.post(kdtest::Op::Take);
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(held.thread()); }));
    // The depth of 2 makes N a nested-run thread, which the pause lets through. It still sleeps,
    // because C is ready and more urgent.
    nested.post(kdtest::Op::Depth, 2);
    nested.post(kdtest::Op::Take);
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(nested.thread()); }));

    // Moving C from 20 to 40 puts it behind N at 30. Both must already be asleep here, or the svc
    // would have no waiting thread to release.
    GuestContext c = kdtest::svc_context({held.thread()->handle, 40});
    svc_dispatch(&c, 0x0C, 0);
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_TRUE(eventually([&] { return nested.idle(); }));
    // C is missing from the log although it asked first: the pause still holds it back.
    EXPECT_EQ(kdtest::order_log(), "N");

    kernel_resume_guest();
    nested.post(kdtest::Op::Wait, 0); // gives the token up
    EXPECT_TRUE(eventually([&] { return held.idle() && nested.idle(); }));
    EXPECT_EQ(kdtest::order_log(), "NC");
    // Takes back the depth of 2 added above, and the next line makes C give the token up, so both
    // workers finish idle.
    nested.post(kdtest::Op::Depth, -2);
    held.post(kdtest::Op::Wait, 0);
    EXPECT_TRUE(eventually([&] { return held.idle() && nested.idle(); }));
}

// A request notes its command header and the session's service while the
// handler runs, for the hang report.
struct SeenInRequest {
    const char *name;
    uint32_t header;
    uint32_t in_svc;
    uint32_t number;
} g_seen;

// Copies the fields while the request is running, because in_svc is back at 0 once svc_enter
// returns. The test then reads g_seen without a lock.
void noting_handler(GuestThread *t, uint32_t *, KernelObject *) {
    g_seen = {t->ipc_service_name, t->ipc_header, t->in_svc.load(), t->svc_number};
}
const ServiceEntry kNoting{"test:note", noting_handler};

TEST_F(SvcThreads, SvcEnterNotesTheRequestItRuns) {
    GuestThread *t = kdtest::svc_thread_record(0x30);
    kernel_test_bind_current(t);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_token_take(t);
    }
    KernelObject *session = kernel_object_new(kObjSession);
    session->service = const_cast<ServiceEntry *>(&kNoting);
    uint32_t h = kernel_handle_new(session);
    // The command header is read from 0x80 bytes past the thread's tpidruro, so it has to be in
    // guest memory before the svc is entered.
    guest_write32(nullptr, t->ctx.tpidruro + 0x80, 0x00080082);
    // Cleared so that a handler that is not called leaves a null name, which fails the string
    // check below.
    g_seen = {};
    t->ctx.r[0] = h;
    svc_enter(&t->ctx, 0x32, 0x00104440);
    EXPECT_STREQ(g_seen.name, "test:note");
    EXPECT_EQ(g_seen.header, 0x00080082u);
    EXPECT_EQ(g_seen.in_svc, 1u);
    EXPECT_EQ(g_seen.number, 0x32u);
    EXPECT_EQ(t->in_svc.load(), 0u);

    // Another svc clears the header.
    svc_enter(&t->ctx, 0x28, 0x00104450);
    EXPECT_EQ(t->ipc_header, 0u);
    kernel_test_bind_current(nullptr);
}

} // namespace
