// Kernel diagnostics: activity texts, the hang report against a scene of
// thread records, the token holder's and the frame thread's descriptions, the
// token-wait counters, trace lines and the event trace file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <clocale>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/kernel_hang.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_token.h"
#include "kernel_workers.h"
#include "services/service_table.h"
#include "support/harness.h"
#include "svc_support.h"

namespace {

using kdtest::eventually;

void no_handler(GuestThread *, uint32_t *, KernelObject *) {}
// The reports take just the name from this entry; the handler is there to fill the field and does
// nothing.
const ServiceEntry kGsp{"gsp::Gpu", no_handler};

std::string activity(const GuestThread *t) {
    char buf[256];
    int n = thread_activity_text(t, buf, sizeof buf);
    // The returned length must match the text, without the terminating zero.
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    return buf;
}

// Makes a record look as if its thread were inside an svc, without running one: it fills the
// fields that the reports read. Inputs that are not given keep their old values, and callers pass
// at most six, for r0 to r5.
void in_svc(GuestThread *t, uint32_t number, std::initializer_list<uint32_t> inputs, uint32_t lr) {
    t->in_svc.store(1);
    t->svc_number = number;
    int i = 0;
    for (uint32_t v : inputs)
        t->svc_inputs[i++] = v;
    t->svc_lr = lr;
}

// Returns a handle to a session object that points at `entry`. The entry is not copied, so it has
// to outlive the session.
uint32_t new_session(const ServiceEntry *entry) {
    KernelObject *o = kernel_object_new(kObjSession);
    o->service = const_cast<ServiceEntry *>(entry);
    return kernel_handle_new(o);
}

class Diag : public ::testing::Test {
protected:
    void SetUp() override { kdtest::svc_kernel_fresh(); }
    // Puts back the process-wide state the tests change: the frame limiter's address, the bound
    // thread, a pause, the frozen clock, the replaced sleep, the switches and the event trace. It
    // also runs after a failed ASSERT, for example one that left the guest paused.
    void TearDown() override {
        g_game_start.frame_limiter_return = 0;
        kernel_test_bind_current(nullptr);
        kernel_resume_guest();
        kernel_clock_test_freeze(kdtest::kClockRuns);
        kernel_sleep_test_set(nullptr);
        env_switch_test_clear();
        kernel_evtrace_test_reset();
    }
};

TEST_F(Diag, ActivityTextsInTheirOrder) {
    // A sleep whose lr equals this address counts as the game's frame limit. The case with lr
    // 0x156490 sleeps through the same svc and must get the general text.
    g_game_start.frame_limiter_return = 0x156498;
    struct Case {
        const char *name;
        std::function<void(GuestThread *)> set;
        std::string want;
    } cases[] = {
        {"host work wins over everything",
         [](GuestThread *t) {
             // All three states are set together to show the order: host text comes before ready,
             // and ready before the svc.
             t->activity_text.store("waiting for the GPU to finish");
             t->ready.store(1);
             in_svc(t, 0x0A, {}, 0x156498);
         },
         "waiting for the GPU to finish"},
        {"ready", [](GuestThread *t) { t->ready.store(1); in_svc(t, 0x0A, {}, 0); },
         "waiting for its turn to run"},
        {"running", [](GuestThread *) {}, "running the game's code"},
        {"frame limit", [](GuestThread *t) { in_svc(t, 0x0A, {}, 0x156498); }, "asleep in its frame limit"},
        {"another sleep", [](GuestThread *t) { in_svc(t, 0x0A, {}, 0x156490); }, "asleep (svcSleepThread)"},
        {"arbiter", [](GuestThread *t) { in_svc(t, 0x22, {}, 0); }, "waiting on an address arbiter"},
        {"wait one", [](GuestThread *t) { in_svc(t, 0x24, {}, 0); },
         "waiting (svcWaitSynchronization: the VBlank, the GPU or another thread)"},
        {"wait many", [](GuestThread *t) { in_svc(t, 0x25, {}, 0); },
         "waiting (svcWaitSynchronization: the VBlank, the GPU or another thread)"},
        {"request",
         [](GuestThread *t) {
             in_svc(t, 0x32, {}, 0);
             t->ipc_service_name = "gsp::Gpu";
             t->ipc_header = 0x00080082;
         },
         "in a request to gsp::Gpu (command 00080082)"},
        {"request on no session",
         [](GuestThread *t) {
             in_svc(t, 0x32, {}, 0);
             // Without a name the text falls back to "a service" but keeps the command.
             t->ipc_service_name = nullptr;
             t->ipc_header = 0x00010040;
         },
         "in a request to a service (command 00010040)"},
        {"any other svc", [](GuestThread *t) { in_svc(t, 0x1B, {}, 0); }, "in svc 1b"},
    };
    for (const Case &k : cases) {
        // Each case gets a record of its own, so nothing set by an earlier case shows through.
        GuestThread *t = kdtest::svc_thread_record();
        k.set(t);
        EXPECT_EQ(activity(t), k.want) << k.name;
    }
    // The frame limiter of the second game (0) names no sleep a frame limit.
    g_game_start.frame_limiter_return = 0;
    GuestThread *t = kdtest::svc_thread_record();
    // Here lr and the frame limiter's address are both 0. A bare comparison would call this a
    // frame limit, so 0 has to mean "no address known".
    in_svc(t, 0x0A, {}, 0);
    EXPECT_EQ(activity(t), "asleep (svcSleepThread)");
}

TEST_F(Diag, HangReportOfAScene) {
    // k0: in a request to gsp::Gpu; k1: waiting on 12 handles; k2: running
    // guest code; k3: finished and ready, asleep, with an empty stack.
    GuestThread *ipc = kdtest::svc_thread_record(0x18);
    GuestThread *waiter = kdtest::svc_thread_record(0x20);
    GuestThread *runner = kdtest::svc_thread_record(0x30);
    GuestThread *done = kdtest::svc_thread_record(0x31);

    uint32_t gsp = new_session(&kGsp);
    in_svc(ipc, 0x32, {gsp, 1, 2, 3, 4, 5}, 0x00104444);
    ipc->ipc_service_name = kGsp.name;
    ipc->ipc_header = 0x00080082;
    // A stack with return sites after BL, BLX (immediate and register), a
    // plain word, a misaligned one and one out of range.
    const uint32_t code = 0x00110000;
    uint32_t words[] = {0xEB000010, 0xFA000020, 0xE12FFF33, 0xE3A00001, 0x1B000004};
    std::memcpy(guest_base + code, words, sizeof words);
    ipc->ctx.r[13] = 0x0FFF0000;
    // A stack word counts as a return site if the word before its target is a call, and the report
    // prints the call's address, 4 lower. code + 4, + 8, + 12 and + 20 give 00110000, 00110004,
    // 00110008 and 00110010. code + 16 follows the plain word and is dropped, as are the
    // misaligned value, the one out of range and the zero.
    uint32_t stack[] = {code + 4, code + 16, code + 8, code + 12, code + 6, 0x00900000, code + 20, 0};
    std::memcpy(guest_base + 0x0FFF0000, stack, sizeof stack);

    KernelObject *event = kernel_object_new(kObjEvent);
    event->signalled = 1;
    uint32_t ev = kernel_handle_new(event);
    KernelObject *mutex = kernel_object_new(kObjMutex);
    // The expected text tells owners apart: this mutex, held by the waiting thread itself, reads
    // "owned", while mutex0, held by another thread, reads "owner k0".
    mutex->owner = waiter;
    uint32_t mx = kernel_handle_new(mutex);
    KernelObject *mutex0 = kernel_object_new(kObjMutex);
    mutex0->owner = ipc;
    uint32_t mx0 = kernel_handle_new(mutex0);
    KernelObject *sem = kernel_object_new(kObjSemaphore);
    sem->count = 3;
    uint32_t sm = kernel_handle_new(sem);
    // Twelve handles, of which the report shows the first eight; the four 0x9999 at the end must
    // not appear. 0x1FFF names no object, and the current-thread handle is shown as bad as well.
    uint32_t list[12] = {ev, mx, 0x1FFF, kCurrentThreadHandle, sm, mx0, gsp, ev, 0x9999, 0x9999, 0x9999, 0x9999};
    std::memcpy(guest_base + 0x08000000, list, sizeof list);
    // r1 is the address of the handle list and r2 its length.
    in_svc(waiter, 0x25, {0x7FFFFFFF, 0x08000000, 12, 0, 0xFFFFFFFF, 0}, 0x00105550);
    // A stack pointer of 0 must still give a stack line, with no calls on it.
    waiter->ctx.r[13] = 0;

    // This thread is in no svc, so its pc and lr are printed instead of svc inputs. No stack line
    // follows, although sp is set.
    runner->ctx.r[15] = 0x00106000;
    runner->ctx.r[14] = 0x00106100;
    runner->ctx.r[13] = 0x0FFE0000;

    // Several states at once: the line lists "ready" and "finished" before the svc.
    done->finished.store(1);
    done->ready.store(1);
    in_svc(done, 0x0A, {0, 0, 0, 0, 0, 0}, 0x00107000);
    done->ctx.r[13] = 0x0FFD0000;

    testing::internal::CaptureStderr();
    hang_report_threads();
    std::string err = testing::internal::GetCapturedStderr();
    char want[2048];
    // Built at run time because the handle values come from the kernel. The arguments follow the
    // order in the text, and gsp and ev appear twice.
    std::snprintf(
        want, sizeof want,
        "hang: guest threads\n"
        "hang:  k0 prio 24 in svc 32 lr 00104444 r0-r5 %08x 00000001 00000002 00000003 00000004 "
        "00000005 ipc gsp::Gpu cmd 00080082\n"
        "hang:   k0 stack 0fff0000 calls from: 00110000 00110004 00110008 00110010\n"
        "hang:  k1 prio 32 in svc 25 lr 00105550 r0-r5 7fffffff 08000000 0000000c 00000000 "
        "ffffffff 00000000 [%x event sig 1 count 0] [%x mutex sig 0 count 0 owned] [1fff bad] "
        "[ffff8000 bad] [%x semaphore sig 0 count 3] [%x mutex sig 0 count 0 owner k0] "
        "[%x session sig 0 count 0] [%x event sig 1 count 0]\n"
        "hang:   k1 stack 00000000 calls from:\n"
        "hang:  k2 prio 48 running guest code (or between svcs) pc 00106000 lr 00106100\n"
        "hang:  k3 prio 49 ready finished in svc 0a lr 00107000 r0-r5 00000000 00000000 00000000 "
        "00000000 00000000 00000000\n"
        "hang:   k3 stack 0ffd0000 calls from:\n",
        gsp, ev, mx, sm, mx0, gsp, ev);
    EXPECT_EQ(err, want);
}

TEST_F(Diag, HangReportScansStayInsideTheReservation) {
    // Addresses at the very top of the guest's 4 GB. The arbiter word at FFFFFFFE has two bytes
    // below the end and two beyond it; all four are FF, so it reads as -1. The stack at FFFFFFF8
    // has room for two words before the end.
    struct Case {
        const char *name;
        uint32_t svc;
        std::initializer_list<uint32_t> inputs;
        uint32_t sp;
        std::string tail; // the end of the first line
    } cases[] = {
        {"a handle list at the top", 0x25, {0, 0xFFFFFFFC, 8, 0, 0, 0}, 0, " [0 bad]"},
        {"an arbiter word at the top", 0x22, {0, 0xFFFFFFFE, 2, 0, 0, 0}, 0, " arbiter *addr=-1"},
        {"a stack at the top", 0x0A, {0, 0, 0, 0, 0, 0}, 0xFFFFFFF8, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Starting afresh makes the single record k0 in each case.
        kdtest::svc_kernel_fresh();
        std::memset(guest_base + 0xFFFFFFF0ull, 0xFF, 16);
        std::memset(guest_base + 0x100000000ull, 0xFF, 8); // the tail would make more entries
        if (k.sp) {
            // The return site is put in the last stack word below the end and once more just past
            // it. A scan that ran on would print 00110000 twice.
            uint32_t site = 0x00110004;
            std::memcpy(guest_base + 0x00110000, "\x10\x00\x00\xEB", 4);
            std::memcpy(guest_base + 0xFFFFFFFCull, &site, 4);
            std::memcpy(guest_base + 0x100000000ull, &site, 4);
        }
        GuestThread *t = kdtest::svc_thread_record();
        in_svc(t, k.svc, k.inputs, 0);
        t->ctx.r[13] = k.sp;
        testing::internal::CaptureStderr();
        hang_report_threads();
        std::string err = testing::internal::GetCapturedStderr();
        // Memory is cleaned before the checks, so that an ASSERT that ends the test leaves nothing
        // behind for later ones.
        std::memset(guest_base + 0xFFFFFFF0ull, 0, 16);
        std::memset(guest_base + 0x100000000ull, 0, 8);
        std::memset(guest_base + 0x00110000, 0, 4);
        std::istringstream lines(err);
        std::string first, second, third;
        // The first line is the heading, the second the thread and the third its stack.
        std::getline(lines, first);
        std::getline(lines, second);
        std::getline(lines, third);
        // Without this check the subtraction below would wrap round on a short line.
        ASSERT_GE(second.size(), k.tail.size());
        EXPECT_EQ(second.substr(second.size() - k.tail.size()), k.tail);
        if (k.sp) {
            EXPECT_EQ(third, "hang:   k0 stack fffffff8 calls from: 00110000");
        }
    }
}

TEST_F(Diag, DescribeTheTokenHolder) {
    char buf[128];
    kernel_describe_runner(buf, sizeof buf);
    EXPECT_STREQ(buf, "no thread");

    GuestThread *t = kdtest::svc_thread_record(16);
    t->ctx.r[15] = 0x00100010;
    t->ctx.r[14] = 0x00100020;
    {
        // The token is taken with the kernel lock held, here and in the other tests that take it
        // directly.
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_token_take(t);
    }
    kernel_describe_runner(buf, sizeof buf);
    EXPECT_STREQ(buf, "k0 (priority 16, pc 00100010 lr 00100020): running the game's code");
    // When the prefix does not fit, no activity follows it.
    char small[20];
    kernel_describe_runner(small, sizeof small);
    EXPECT_STREQ(small, "k0 (priority 16, pc");
}

// Takes the place of the real sleep: it moves the frozen clock on by the time asked for and
// returns at once. Tests with long sleeps then take no time and have exact clock values.
void quick_sleep(int64_t ns) { kernel_clock_test_freeze(kernel_time_ns() + ns); }

TEST_F(Diag, DescribeTheFrameThread) {
    char buf[256];
    kernel_describe_main_thread(buf, sizeof buf);
    EXPECT_STREQ(buf, "not identified yet (the game has not reached its frame limit)");

    // The frame thread becomes known when it sleeps in the frame limiter.
    g_game_start.frame_limiter_return = 0x156498;
    kernel_sleep_test_set(quick_sleep);
    kernel_clock_test_freeze(1000000000);
    GuestThread *frame = kdtest::svc_thread_record(0x30);
    kernel_test_bind_current(frame);
    // The sleep's 64-bit length goes in r0 (low half) and r1 (high half), here 1000 ns.
    GuestContext c = kdtest::svc_context({1000, 0});
    // This lr is what marks the caller as the frame thread. The svc has to be really dispatched
    // with the thread bound; filling in the record alone would not make it known.
    c.r[14] = 0x156498;
    svc_dispatch(&c, 0x0A, 0);
    kernel_test_bind_current(nullptr);
    // The svc has returned by now, so the record is set back to look asleep.
    in_svc(frame, 0x0A, {1000, 0}, 0x156498);
    kernel_describe_main_thread(buf, sizeof buf);
    EXPECT_STREQ(buf, "asleep in its frame limit");

    // Ready behind another holder: who runs instead.
    GuestThread *other = kdtest::svc_thread_record(0x10);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_token_take(other);
    }
    // The suffix about the running thread needs both: a frame thread that is ready, and a
    // different thread holding the token.
    frame->in_svc.store(0);
    frame->ready.store(1);
    in_svc(other, 0x32, {}, 0);
    other->ipc_service_name = nullptr;
    other->ipc_header = 0x00010040;
    kernel_describe_main_thread(buf, sizeof buf);
    EXPECT_STREQ(buf, "waiting for its turn to run (thread k1, priority 16, runs: in a request to a service "
                      "(command 00010040))");

    // The holder's text is cut at 112 characters.
    other->activity_text.store(
        "a very long activity text of some host work that goes on and on and on, far longer than the "
        "report wants to show, so that the end of it is cut off");
    kernel_describe_main_thread(buf, sizeof buf);
    EXPECT_STREQ(buf, "waiting for its turn to run (thread k1, priority 16, runs: a very long activity text "
                      "of some host work that goes on and on and on, far longer than the report wants to show)");

    // A frame thread with host work of its own: no suffix.
    frame->activity_text.store("in the GPU wait");
    kernel_describe_main_thread(buf, sizeof buf);
    EXPECT_STREQ(buf, "in the GPU wait");
    // Cleared because a host text would otherwise win over the text for the pause.
    frame->activity_text.store(nullptr);

    // Paused for a save state.
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        // `other` is a bare record with no code running that could give the token up, so the test
        // does it before asking for the pause.
        kernel_token_release();
    }
    ASSERT_EQ(kernel_pause_guest(1000), 0);
    kernel_describe_main_thread(buf, sizeof buf);
    EXPECT_STREQ(buf, "stopped for a save state");
    kernel_resume_guest();
}

TEST_F(Diag, TokenStatsPrintAndReset) {
    testing::internal::CaptureStderr();
    kernel_token_stats();
    kernel_token_stats();
    std::string err = testing::internal::GetCapturedStderr();
    // The line for no waits at all. Printing it twice shows that a call with nothing to count
    // changes nothing.
    const std::string zero =
        "kernel: token waits behind a lower-priority thread 0 x 0.000 ms, others 0 x 0.000 ms\n";
    EXPECT_EQ(err, zero + zero);

    // A wait behind a less urgent holder is counted as such, then reset.
    kdtest::order_log_clear();
    // Lower number, more urgent: H (16) has to wait while L (48) holds the token. Each step is
    // awaited before the next is posted, so that H really sleeps behind L and the wait is counted.
    kdtest::Worker low('L', 48), high('H', 16);
    low.post(kdtest::Op::Take);
    ASSERT_TRUE(eventually([&] { return low.idle(); }));
    high.post(kdtest::Op::Take);
    ASSERT_TRUE(eventually([&] { return kernel_test_sleeping(high.thread()); }));
    // L's wait lets go of the token, and H can finish its take.
    low.post(kdtest::Op::Wait, 0);
    ASSERT_TRUE(eventually([&] { return high.idle() && low.idle(); }));
    testing::internal::CaptureStderr();
    kernel_token_stats();
    kernel_token_stats();
    err = testing::internal::GetCapturedStderr();
    // 52 characters reach just to the count of 1. The milliseconds after it are real time and are
    // not compared.
    EXPECT_EQ(err.substr(0, 52), "kernel: token waits behind a lower-priority thread 1");
    EXPECT_NE(err.find(" ms, others 0 x 0.000 ms\n"), std::string::npos) << err;
    // The second call's line is back to zero, so printing also resets the counters.
    EXPECT_EQ(err.substr(err.find('\n') + 1), zero);
    high.post(kdtest::Op::Wait, 0);
    ASSERT_TRUE(eventually([&] { return high.idle(); }));
}

TEST_F(Diag, TraceLinesNameTheThread) {
    testing::internal::CaptureStderr();
    // The trace is still off here, so this line must be missing from the output.
    kernel_trace("off %d", 1);
    kernel_trace_set(true);
    kernel_trace("on %s %x", "host", 0x2a);
    GuestThread *t = kdtest::svc_thread_record();
    // An unused record that takes number 1, so that the bound thread is k2 and the prefix is seen
    // to come from the record.
    kdtest::svc_thread_record();
    GuestThread *k2 = kdtest::svc_thread_record();
    (void)t;
    kernel_test_bind_current(k2);
    kernel_trace("bound");
    kernel_test_bind_current(nullptr);
    // Longer than the line buffer. "[k-1] " takes 6 characters, the newline 1 and the terminating
    // zero 1, which leaves 1024 - 8 = 1016 for the text. The newline is kept when the text is cut.
    std::string long_text(3000, 'x');
    kernel_trace("%s", long_text.c_str());
    kernel_trace_set(false);
    kernel_trace("off again");
    std::string err = testing::internal::GetCapturedStderr();
    std::string want = "[k-1] on host 2a\n[k2] bound\n[k-1] " + std::string(1024 - 8, 'x') + "\n";
    EXPECT_EQ(err, want);
}

// ---- the event trace ----

struct InFolder {
    std::string old;
    // Changes the working folder of the whole process, since the event trace is written under a
    // relative name. Declare it after the TempTree: it is then destroyed first, and the process
    // has left the folder before the tree goes.
    explicit InFolder(const std::string &dir) {
        char buf[4096];
        old = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(old.c_str()), 0); }
};

// A file that cannot be opened gives an empty list.
std::vector<std::string> file_lines(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

TEST_F(Diag, EventTraceFillsFromTheStartAndWritesOnce) {
    kdtest::TempTree tree;
    InFolder here(tree.path());
    // The switch holds the second at which recording starts; 0 records from the beginning.
    env_switch_test_override("TRV_EVTRACE", "0");
    kernel_evtrace_test_reset();
    kernel_clock_test_freeze(1500000); // 0.0015 s

    // svc_enter records kinds 1, 2 and 3 on its thread.
    GuestThread *t = kdtest::svc_thread_record();
    kernel_test_bind_current(t);
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        kernel_token_take(t);
    }
    t->ctx.r[14] = 0x00104444;
    // The first event carries the svc number and lr (104444), not the last argument. A line of the
    // file holds time, thread, kind and two values, the last three in hex.
    svc_enter(&t->ctx, 0x28, 0x00104440);
    kernel_test_bind_current(nullptr);

    testing::internal::CaptureStderr();
    // Starts at 3, after the three events of svc_enter, and stops with one entry free. Odd i gives
    // kind 17 and even i kind 16, printed as 11 and 10. No thread is bound any more, so the thread
    // is -1.
    for (uint32_t i = 3; i < kEvTraceEntries - 1; i++)
        kernel_evtrace(static_cast<uint16_t>(16 + (i & 1)), i, 0xABC);
    EXPECT_FALSE(tree.exists(kEvTraceFile)) << "not before the ring is full";
    // A later time for the last entry shows that each event keeps the time it was recorded at, not
    // the time of writing.
    kernel_clock_test_freeze(2000000000);
    kernel_evtrace(48, 0xFFFFFFFF, 7); // the last entry writes the file
    kernel_evtrace(48, 1, 1);          // nothing more
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kernel: evtrace.txt written\n");

    std::vector<std::string> lines = file_lines(tree.path() + "/" + kEvTraceFile);
    ASSERT_EQ(lines.size(), kEvTraceEntries);
    EXPECT_EQ(lines[0], "0.001500 0 1 28 104444");
    EXPECT_EQ(lines[1], "0.001500 0 2 28 0");
    EXPECT_EQ(lines[2], "0.001500 0 3 28 0");
    EXPECT_EQ(lines[3], "0.001500 -1 11 3 abc");
    EXPECT_EQ(lines[4], "0.001500 -1 10 4 abc");
    EXPECT_EQ(lines.back(), "2.000000 -1 30 ffffffff 7");

    // Later events leave the file as it is.
    std::remove((tree.path() + "/" + kEvTraceFile).c_str());
    for (int i = 0; i < 1000; i++)
        kernel_evtrace(1, 2, 3);
    EXPECT_FALSE(tree.exists(kEvTraceFile));
}

TEST_F(Diag, EventTraceStartTimeAndUnwritableFolder) {
    struct Case {
        const char *name;
        const char *value; // TRV_EVTRACE, null: unset
        bool blocked;      // "evtrace.txt" cannot be created
        bool written;
    } cases[] = {
        {"unset", nullptr, false, false},
        {"starts later than every event", "1000", false, false},
        {"a fraction of a second", "0.25", false, true},
        {"the file cannot be made", "0", true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kdtest::TempTree tree;
        InFolder here(tree.path());
        if (k.blocked) {
            ASSERT_EQ(mkdir(kEvTraceFile, 0755), 0); // a folder of that name
        }
        env_switch_test_override("TRV_EVTRACE", k.value);
        kernel_evtrace_test_reset();
        kernel_clock_test_freeze(250000000);
        testing::internal::CaptureStderr();
        for (uint32_t i = 0; i < kEvTraceEntries; i++)
            kernel_evtrace(1, i, 0);
        std::string err = testing::internal::GetCapturedStderr();
        struct stat st {};
        // In the blocked case the name exists as a folder, so finding it is not enough; it has to
        // be a regular file.
        bool file = stat(kEvTraceFile, &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(file, k.written);
        EXPECT_EQ(err, k.written || k.blocked ? "kernel: evtrace.txt written\n" : "");
        if (k.written) {
            EXPECT_EQ(file_lines(kEvTraceFile).front(), "0.250000 -1 1 0 0");
        }
    }
}

// A locale with a decimal comma changes none of the numbers read or printed.
TEST_F(Diag, NumbersIgnoreTheLocale) {
    // Copied into a string, because the pointer from setlocale may not outlive the next call to
    // it.
    std::string old = std::setlocale(LC_NUMERIC, nullptr);
    // Systems spell the name of this locale in two ways, so both are tried.
    if (!std::setlocale(LC_NUMERIC, "de_DE.utf8") && !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "no German locale here";
    kdtest::TempTree tree;
    {
        InFolder here(tree.path());
        // A reader that follows the locale would stop at the point and take this as 0. The event
        // at 0.2 s would then be recorded and become the first line, which the last check of this
        // block would notice.
        env_switch_test_override("TRV_EVTRACE", "0.25");
        env_switch_test_override("TRV_TRACE_SLEEP", "1");
        kernel_evtrace_test_reset();
        kernel_clock_test_freeze(200000000);
        kernel_evtrace(1, 1, 1); // before the start: not recorded
        kernel_clock_test_freeze(1500000000);
        kernel_sleep_test_set(quick_sleep);
        testing::internal::CaptureStderr();
        // A sleep of 0 ns leaves the clock at 1.5 s, so the trace line and the events have known
        // times.
        GuestContext c = kdtest::svc_context({0, 0});
        svc_dispatch(&c, 0x0A, 0);
        kernel_token_stats();
        // Enough events to fill the whole trace, since the file is not written before that.
        for (uint32_t i = 0; i < kEvTraceEntries; i++)
            kernel_evtrace(2, i, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err,
                  "sleep: [k-1] t=1.5000 ns=0 lr=00000000\n"
                  "kernel: token waits behind a lower-priority thread 0 x 0.000 ms, others 0 x 0.000 ms\n"
                  "kernel: evtrace.txt written\n");
        EXPECT_EQ(file_lines(kEvTraceFile).front(), "1.500000 -1 2 0 0");
    }
    // The locale belongs to the whole process, so later tests need the old one back.
    std::setlocale(LC_NUMERIC, old.c_str());
}

} // namespace
