// Ports, sessions and requests: ConnectToPort and SendSyncRequest on the real
// service table, the command buffer of each thread, handlers that make
// handles or leave the token, and the kernel's own session helpers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/svc_ipc.h"
#include "services/service_table.h"
#include "svc_scene.h"
#include "svc_support.h"

namespace {

using kdtest::eventually;
using kdtest::order_log;
using kdtest::SvcWorker;

constexpr uint32_t kName = 0x08300000;

// Runs one supervisor call on the test's own host thread: `regs` fill the context's registers,
// `tls` goes to the thread register, and the context comes back by value so a test can read the
// results from r0 and r1. The last argument is the address a failed request prints as "at
// 00100040".
GuestContext call(uint32_t number, std::initializer_list<uint32_t> regs, uint32_t tls = 0) {
    GuestContext c = kdtest::svc_context(regs);
    c.tpidruro = tls;
    svc_dispatch(&c, number, 0x00100040);
    return c;
}

// Host pointer into guest memory, so a test sees directly what a handler wrote. A TLS of
// 0x1FF82000 gives guest address 0x1FF82080.
uint32_t *cmdbuf(uint32_t tls) { return reinterpret_cast<uint32_t *>(guest_base + tls + 0x80); }

// A session of our own on a test entry.
uint32_t test_session(ServiceEntry *entry) {
    // The entry is set by hand, so a test can use a handler of its own without a port name to
    // connect to.
    KernelObject *o = kernel_object_new(kObjSession);
    o->service = entry;
    return kernel_handle_new(o);
}

struct Ipc : testing::Test {
    void SetUp() override {
        kdtest::svc_kernel_fresh();
        kdtest::order_log_clear();
        service_unhandled_test_reset();
    }
    void TearDown() override {
        // The current-thread binding goes first, because a test may leave one of its thread
        // records bound.
        kernel_test_bind_current(nullptr);
        kernel_test_reset();
    }
};

TEST_F(Ipc, ConnectToPortRows) {
    struct Row {
        const char *name;
        uint32_t at;
        std::string bytes; // written as they are, no terminator added
        bool found;
    } rows[] = {
        {"the service manager", kName, std::string("srv:\0", 5), true},
        {"any table name", kName, std::string("hid:USER\0", 9), true},
        {"unknown", kName, std::string("srv:x\0", 6), false},
        {"case matters", kName, std::string("SRV:\0", 5), false},
        {"no terminator within 63 characters", kName, std::string(80, 'a'), false},
        {"a name in the last bytes of the space reads as far as 2^32", 0xFFFFFFFC, "srv:", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Most rows reuse kName, so the bytes of an earlier row may follow this one. The zero
        // inside the row's string ends the name, which is why those strings are built with an
        // explicit length.
        std::memcpy(guest_base + r.at, r.bytes.data(), r.bytes.size());
        GuestContext c = call(0x2D, {0, r.at});
        if (!r.found) {
            EXPECT_EQ(c.r[0], kResultPortNotFound);
            // r1 held the name's address on entry, so 0 here shows that the failing call overwrote
            // it.
            EXPECT_EQ(c.r[1], 0u);
            continue;
        }
        EXPECT_EQ(c.r[0], 0u);
        KernelObject *o = kernel_handle_get(c.r[1]);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->type, kObjSession);
        // The handle holds the one reference; looking the object up has not added another.
        EXPECT_EQ(o->ref_count, 1);
        // c_str() ends at the first zero, so the row "srv:\0" is looked up as "srv:".
        EXPECT_EQ(o->service, service_lookup(r.bytes.c_str()));
    }
}

// The trace line shows the game's name with its control bytes escaped.
TEST_F(Ipc, ConnectToPortTraceEscapesTheName) {
    kernel_trace_set(true);
    std::memcpy(guest_base + kName, "s\x1b[2J\x07\xe3:\0", 9);
    testing::internal::CaptureStderr();
    GuestContext c = call(0x2D, {0, kName});
    std::string err = testing::internal::GetCapturedStderr();
    kernel_trace_set(false);
    EXPECT_EQ(c.r[0], kResultPortNotFound);
    EXPECT_EQ(err, "[k-1] ConnectToPort(\"s\\x1b[2J\\x07\\xe3:\") -> 0\n");
}

// A "srv:" session reaches the service manager with the buffer at TLS + 0x80.
TEST_F(Ipc, RequestsReachTheHandlerWithTheThreadsBuffer) {
    std::memcpy(guest_base + kName, "srv:", 5);
    uint32_t session = call(0x2D, {0, kName}).r[1];
    const uint32_t tls = 0x1FF82000;
    cmdbuf(tls)[0] = 0x00010002;
    GuestContext c = call(0x32, {session}, tls);
    // r0 tells whether the request was delivered. The service's own reply is in the buffer,
    // written over the request: word 0 changes from 0x00010002 to 0x00010040.
    EXPECT_EQ(c.r[0], 0u);
    EXPECT_EQ(cmdbuf(tls)[0], 0x00010040u);
    EXPECT_EQ(cmdbuf(tls)[1], 0u);
}

// Threads 0 and 1 use their own buffers; the handler gets the caller.
struct Seen {
    GuestThread *caller;
    uint32_t *cmd;
    KernelObject *session;
    bool lock_free;
};
// Global because a handler is a plain function and can't carry test state; the test clears it
// before use.
std::vector<Seen> g_seen;
void recording_handle(GuestThread *t, uint32_t *cmd, KernelObject *session) {
    // try_lock gives an answer where a plain lock would hang if the dispatcher still held it. It
    // has to be released again before the handle is made below.
    bool free = kernel_lock().try_lock();
    if (free)
        kernel_lock().unlock();
    g_seen.push_back({t, cmd, session, free});
    // A handler that makes a handle takes the kernel lock itself.
    cmd[1] = kernel_handle_new(kernel_object_new(kObjEvent));
}
ServiceEntry g_recording{"test:rec", recording_handle};

TEST_F(Ipc, EachThreadHasItsOwnBufferAndHandlersRunWithoutTheLock) {
    g_seen.clear();
    GuestThread *t0 = kdtest::svc_thread_record(), *t1 = kdtest::svc_thread_record();
    // The buffer addresses expected below depend on these indices: thread buffers lie 0x200 apart,
    // so index 0 gives 0x1FF82080 and index 1 gives 0x1FF82280.
    ASSERT_EQ(t0->index, 0);
    ASSERT_EQ(t1->index, 1);
    uint32_t session = test_session(&g_recording);
    for (GuestThread *t : {t0, t1}) {
        // Both records take turns on this one host thread; the binding decides which of them the
        // handler receives as caller.
        kernel_test_bind_current(t);
        t->ctx.r[0] = session;
        svc_dispatch(&t->ctx, 0x32, 0x00100040);
        EXPECT_EQ(t->ctx.r[0], 0u);
    }
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].cmd, reinterpret_cast<uint32_t *>(guest_base + 0x1FF82080));
    EXPECT_EQ(g_seen[1].cmd, reinterpret_cast<uint32_t *>(guest_base + 0x1FF82280));
    EXPECT_EQ(g_seen[0].caller, t0);
    EXPECT_EQ(g_seen[1].caller, t1);
    for (const Seen &s : g_seen) {
        EXPECT_EQ(s.session, kernel_handle_get(session));
        EXPECT_TRUE(s.lock_free);
        EXPECT_NE(kernel_handle_get(s.cmd[1]), nullptr) << "the handler's handle exists";
    }
}

TEST_F(Ipc, RequestsOnWhatIsNoSession) {
    uint32_t event = kernel_handle_new(kernel_object_new(kObjEvent));
    // The type is right but `service` is unset, so checking the type alone would let this one
    // through.
    KernelObject *bare = kernel_object_new(kObjSession); // no entry
    uint32_t unbound = kernel_handle_new(bare);
    struct Row {
        const char *name;
        uint32_t handle;
    } rows[] = {{"an event", event}, {"nothing", 0x1FFF}, {"0", 0}, {"a session without an entry", unbound}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStderr();
        GuestContext c = call(0x32, {r.handle}, 0x1FF82000);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.r[0], kResultInvalidHandle);
        char want[96];
        std::snprintf(want, sizeof want, "kernel: SendSyncRequest on bad handle %x at 00100040\n", r.handle);
        EXPECT_EQ(err, want);
    }
}

// "test:block": the handler leaves the token around a host wait; another
// thread runs meanwhile, and the caller takes the token back after.
struct Block {
    // `m` guards both flags: `inside` tells the test that the handler has reached its wait, `open`
    // lets it go on.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, open = false;
};
Block *g_block = nullptr;
void block_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    // Without this the caller would keep the token through the host wait and the other worker
    // could not finish its call.
    kernel_token_leave("in the test's blocking request");
    {
        std::unique_lock<std::mutex> l(g_block->m);
        g_block->inside = true;
        g_block->cv.notify_all();
        // The predicate covers an `open` set before the wait begins, as well as spurious wakeups.
        g_block->cv.wait(l, [] { return g_block->open; });
    }
    // The block above has already released `m`, so the handler doesn't hold it while it waits for
    // the token.
    kernel_token_reenter();
    cmd[0] = 0x00010040;
    cmd[1] = 0;
}
ServiceEntry g_block_entry{"test:block", block_handle};

TEST_F(Ipc, AHandlerThatLeavesTheTokenLetsOthersRun) {
    Block b;
    g_block = &b;
    SvcWorker caller('C', 0x30), other('O', 0x30);
    uint32_t session = test_session(&g_block_entry);
    caller.svc(0x32, {session});
    // The second worker starts only once the handler is waiting; otherwise it could finish first
    // and prove nothing.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(b.m);
        return b.inside;
    }));
    other.svc(0x28, {}); // GetSystemTick: runs while the request waits
    ASSERT_TRUE(eventually([&] { return other.idle(); }));
    // Both workers have priority 0x30, so the order comes from the token being given up, not from
    // urgency.
    EXPECT_EQ(order_log(), "O");
    {
        std::lock_guard<std::mutex> l(b.m);
        b.open = true;
    }
    b.cv.notify_all();
    ASSERT_TRUE(eventually([&] { return caller.idle(); }));
    EXPECT_EQ(order_log(), "OC");
    EXPECT_EQ(caller.r(0), 0u);
    g_block = nullptr;
}

// A handler that signals an event a more urgent thread waits on: that thread
// runs before the caller goes on.
KernelObject *g_signal_target = nullptr;
void signal_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    kernel_object_signal(g_signal_target);
    cmd[1] = 0;
}
ServiceEntry g_signal_entry{"test:signal", signal_handle};

TEST_F(Ipc, AnUrgentThreadWokenByAHandlerRunsFirst) {
    SvcWorker urgent('U', 0x10), caller('C', 0x30);
    g_signal_target = kernel_object_new(kObjEvent);
    // The worker waits through the handle while the handler signals through the pointer; both name
    // the same event.
    uint32_t event = kernel_handle_new(g_signal_target);
    urgent.svc(0x24, {event, 0, 0xFFFFFFFF, 0x7FFFFFFF});
    // The signal must find the thread asleep, or no wakeup would be tested.
    ASSERT_TRUE(eventually([&] { return urgent.sleeping(); }));
    caller.svc(0x32, {test_session(&g_signal_entry)});
    ASSERT_TRUE(eventually([&] { return urgent.idle() && caller.idle(); }));
    // The lower number is the more urgent, so 0x10 finishes before 0x30 although the latter made
    // the request.
    EXPECT_EQ(order_log(), "UC");
    EXPECT_EQ(urgent.r(0), 0u);
    g_signal_target = nullptr;
}

TEST_F(Ipc, OpenServiceSessionAndSessionNames) {
    uint32_t h = kernel_open_service_session("fs:USER");
    ASSERT_NE(h, 0u);
    KernelObject *o = kernel_handle_get(h);
    EXPECT_EQ(o->type, kObjSession);
    EXPECT_STREQ(kernel_session_name(o), "fs:USER");
    EXPECT_EQ(kernel_open_service_session("fs:file"), 0u);
    EXPECT_EQ(kernel_open_service_session("fs:dir"), 0u);
    // Null and objects of another type give an empty string, not a null pointer.
    EXPECT_STREQ(kernel_session_name(nullptr), "");
    EXPECT_STREQ(kernel_session_name(kernel_object_new(kObjEvent)), "");
}

// Several host threads open sessions at once: the lock keeps every handle
// distinct (two callers must never get the same slot).
TEST_F(Ipc, OpenServiceSessionTakesTheLock) {
    constexpr int kThreads = 8, kEach = 200;
    // Sized before the threads start, and each thread appends only to its own element, so the
    // results need no lock.
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kEach; k++)
                got[i].push_back(kernel_open_service_session("ptm:u"));
        });
    for (auto &t : threads)
        t.join();
    // No handle is closed, so all 8 * 200 = 1600 must differ; a slot given out twice would shrink
    // the set.
    std::set<uint32_t> all;
    for (auto &v : got)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    // A single failed open would still count as one distinct value, so 0 is ruled out separately.
    EXPECT_EQ(all.count(0u), 0u);
}

} // namespace
