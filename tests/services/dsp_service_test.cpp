// dsp::DSP's commands: the reply words of each, the audio pipe, the interrupt
// and semaphore events, the frame clock's start and the hang lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp_support.h"
#include "kernel/kernel_diag.h"
#include "kernel/svc_support.h"

namespace {

using kdtest::send;
using kdtest::stderr_of;

// Counts how often the DSP asks for its frame clock. Installed through dsp_test_reset in place of
// the real starter, so no clock thread runs under these tests and the frame number stays at 0 in
// the hang report.
std::atomic<int> g_thread_starts{0};
void count_start() { g_thread_starts++; }

class DspService : public ::testing::Test {
protected:
    // The starter is handed over in the reset, before the session opens, because the first command
    // on the session is what calls it.
    void SetUp() override {
        kdtest::services_fresh();
        dsp_test_reset(count_start);
        g_thread_starts = 0;
        kdtest::dspmem::clear();
        session = kdtest::open_session("dsp::DSP");
        thread = kdtest::svc_thread_record();
    }
    // Puts the real thread starter back and wipes what the test wrote to FCRAM, since later tests
    // in the same process share the DSP state, the guest memory and the trace switch.
    void TearDown() override {
        dsp_test_reset(dsp_test_start_frame_thread);
        kdtest::dspmem::clear_fcram();
        env_switch_test_clear();
        kernel_trace_set(false);
    }
    // Returns six reply words, enough for the longest reply used here. Passing the thread matters
    // for pipe reads, whose receive buffer address comes from that thread's local storage.
    std::vector<uint32_t> call(const std::vector<uint32_t> &request) { return send(session, request, 6, thread); }
    // Sends one state byte to pipe channel 2 with WriteProcessPipe. The tests below show 0 and 2
    // setting running, and 1 and 3 clearing it.
    void write_pipe_state(uint8_t state) {
        *kdtest::dspmem::g(kStateByte) = state;
        call({0x000D0082, 2, 1, 0, kStateByte});
    }
    // Reads from channel 2 with the command number in the upper half of the header: id 0x10 gives
    // 0x00100082. The result is as long as reply word 2 says, not as long as the requested size,
    // so a short read shows up as a short vector.
    std::vector<uint8_t> read_pipe(uint32_t id, uint32_t size, std::vector<uint32_t> *reply = nullptr) {
        // Fills the buffer with a marker first, so a byte that the service counts but does not
        // write cannot pass as data left by an earlier read.
        std::memset(kdtest::dspmem::g(kReceive), 0xEE, 64);
        // The word at 0x184 of the thread's local storage holds the receive address, and reply
        // word 4 gives it back.
        kdtest::dspmem::put32(thread->ctx.tpidruro + 0x184, kReceive);
        std::vector<uint32_t> r = call({id << 16 | 0x82, 2, 0, size, 0});
        if (reply)
            *reply = r;
        return std::vector<uint8_t>(kdtest::dspmem::g(kReceive), kdtest::dspmem::g(kReceive) + r[2]);
    }
    // Both addresses lie in the 0x200 bytes from 0x14F00000 that clear_fcram wipes; the 64 marked
    // receive bytes end at 0x14F00140.
    static constexpr uint32_t kStateByte = 0x14F00000, kReceive = 0x14F00100;
    KernelObject *session = nullptr;
    GuestThread *thread = nullptr;
};

// The 32 bytes a start or a wake-up puts in the audio pipe. The reads below compare against slices
// of it, so the byte order matters.
const std::vector<uint8_t> kTable = {0x0F, 0x00, 0xFF, 0xBF, 0x92, 0x9E, 0x80, 0x86, 0x92, 0xA7, 0x30,
                                     0x94, 0x00, 0x84, 0x40, 0x85, 0x92, 0x94, 0x10, 0x87, 0x10, 0x84,
                                     0x12, 0xA9, 0x12, 0xAA, 0xD2, 0xAA, 0x52, 0xAC, 0x5C, 0xAC};

// The rows run in order on one session and share its state. The ReadPipe rows expect nothing
// because no earlier row starts the audio pipe: the WriteProcessPipe row uses channel 3. In the
// address row, 0x8000 counts 16-bit words, so it becomes 0x10000 bytes above 0x1FF40000, which is
// 0x1FF50000.
TEST_F(DspService, EveryCommandGivesItsReplyWords) {
    constexpr uint32_t kAny = 0xA5A5A5A5; // a word the reply leaves alone
    struct Row {
        const char *name;
        std::vector<uint32_t> request;
        std::vector<uint32_t> reply; // words 0.. of the buffer afterwards
    } const rows[] = {
        {"RecvData", {0x00010040, 0}, {0x00010080, 0, 1}},
        {"RecvDataIsReady", {0x00020040, 0}, {0x00020080, 0, 1}},
        {"SendData", {0x00030080, 0, 0}, {0x00030040, 0}},
        {"SendDataIsEmpty", {0x00040040, 0}, {0x00040080, 0, 1}},
        {"SetSemaphore", {0x00070040, 1}, {0x00070040, 0}},
        {"ConvertProcessAddressFromDspDram", {0x000C0040, 0x8000}, {0x000C0080, 0, 0x1FF50000}},
        {"WriteProcessPipe on channel 3", {0x000D0082, 3, 1, 0, 0x14F00000}, {0x000D0040, 0}},
        {"ReadPipe of nothing", {0x000E00C2, 2, 0, 16, 0}, {0x000E0082, 0, 0, 2, 0}},
        {"GetPipeReadableSize", {0x000F0080, 2, 0}, {0x000F0080, 0, 0}},
        {"ReadPipeIfPossible of nothing", {0x001000C0, 2, 0, 16}, {0x00100082, 0, 0, 2, 0}},
        {"LoadComponent", {0x001100C2, 0x100, 0xFF, 0xFF, 0x77777777}, {0x00110082, 0, 1, 0xA, 0x77777777}},
        {"UnloadComponent", {0x00120000}, {0x00120040, 0}},
        {"FlushDataCache", {0x00130082, 0x14000000, 0x100}, {0x00130040, 0}},
        {"InvalidateDataCache", {0x00140082, 0x14000000, 0x100}, {0x00140040, 0}},
        {"RegisterInterruptEvents", {0x00150082, 2, 2, 0, 0}, {0x00150040, 0}},
        {"SetSemaphoreMask", {0x00170040, 0x2000}, {0x00170040, 0}},
        {"GetHeadphoneStatus", {0x001F0000}, {0x001F0080, 0, 0}},
        {"ForceHeadphoneOut", {0x00210040, 1}, {0x00210040, 0}},
        {"unlisted 0x05", {0x00050040, kAny}, {0x00050040, 0}},
        {"above 0x21", {0x00220040, kAny}, {0x00220040, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint32_t> request = row.request;
        // Pads the request with a non-zero filler, so a command that took a parameter it was not
        // given would read 0xA5A5A5A5 and not a harmless zero.
        request.resize(6, kAny);
        // Compares just as many words as the row lists. With no thread passed there is no receive
        // buffer, which matches the 0 expected in word 4 of the ReadPipe rows.
        std::vector<uint32_t> got = send(session, request, row.reply.size(), nullptr);
        EXPECT_EQ(got, row.reply);
    }
    // GetSemaphoreEventHandle: a new handle to the same event each call.
    std::vector<uint32_t> a = call({0x00160000}), b = call({0x00160000});
    EXPECT_EQ(a[0], 0x00160042u);
    EXPECT_EQ(a[1], 0u);
    EXPECT_EQ(a[2], 0u);
    // The handle values differ while both lead to one object, so a game can close one and keep
    // using the other.
    EXPECT_NE(a[3], b[3]);
    KernelObject *event = kernel_handle_get(a[3]);
    // Stops the test here on a null event, because the lines below read through the pointer.
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, uint32_t{kObjEvent});
    EXPECT_EQ(kernel_handle_get(b[3]), event);
    // Two look-ups came before this count, so 1 + 2 = 3 also shows that kernel_handle_get adds no
    // reference.
    EXPECT_EQ(event->ref_count, 3); // the DSP's own and one per handle
}

// Repeating the same header must give a second line, so the report may not be limited to the first
// occurrence. The whole header is printed, not just the command number.
TEST_F(DspService, UnhandledCommandsAreReportedEveryTime) {
    std::string err = stderr_of([&] {
        call({0x00050040, 1});
        call({0x00050040, 1});
        call({0x00300000});
    });
    EXPECT_EQ(err, "svc: unhandled dsp::DSP command 00050040 (replying success)\n"
                   "svc: unhandled dsp::DSP command 00050040 (replying success)\n"
                   "svc: unhandled dsp::DSP command 00300000 (replying success)\n");
}

// Opening the session in SetUp must not start the clock. The three calls mix handled and unhandled
// commands, and just the first one of them counts.
TEST_F(DspService, FirstCommandStartsTheFrameClockOnce) {
    EXPECT_EQ(g_thread_starts.load(), 0);
    call({0x001F0000});
    call({0x00050040});
    call({0x001F0000});
    EXPECT_EQ(g_thread_starts.load(), 1);
}

TEST_F(DspService, AudioPipeHoldsTheStructureTableAfterAStart) {
    KernelObject *event = kernel_object_new(kObjEvent);
    call({0x00150082, 2, 2, 0, kernel_handle_new(event)});
    write_pipe_state(0);
    EXPECT_EQ(dsp_state().running, 1u);
    // The start itself signals the event registered for interrupt 2 on channel 2, before any frame
    // has run.
    EXPECT_EQ(event->signalled, 1);

    std::vector<uint32_t> reply;
    EXPECT_EQ(read_pipe(0x10, 16, &reply), std::vector<uint8_t>(kTable.begin(), kTable.begin() + 16));
    EXPECT_EQ(reply[0], 0x00100082u);
    EXPECT_EQ(reply[2], 16u);
    // The descriptor carries the byte count from bit 14 up: 16 << 14 is 0x40000, with 2 in the low
    // bits. An empty read therefore leaves just 2.
    EXPECT_EQ(reply[3], (16u << 14) | 2);
    EXPECT_EQ(reply[4], kReceive);
    // The second read goes on where the first stopped, since reading removes bytes from the pipe.
    EXPECT_EQ(read_pipe(0x10, 16), std::vector<uint8_t>(kTable.begin() + 16, kTable.end()));
    EXPECT_EQ(read_pipe(0x10, 16, &reply).size(), 0u);
    EXPECT_EQ(reply[3], 2u);

    // Sleep clears running, wake-up refills the whole table; the event is
    // signalled either way.
    event->signalled = 0;
    write_pipe_state(3);
    EXPECT_EQ(dsp_state().running, 0u);
    EXPECT_EQ(event->signalled, 1);
    event->signalled = 0;
    write_pipe_state(2);
    EXPECT_EQ(dsp_state().running, 1u);
    EXPECT_EQ(event->signalled, 1);
    EXPECT_EQ(read_pipe(0x0E, 100), kTable); // larger than the fill: what there is
    write_pipe_state(1);
    EXPECT_EQ(dsp_state().running, 0u);

    // Size 0 and other channels only reply.
    write_pipe_state(0);
    // Drains the refilled pipe, so the fill of 0 checked below would reveal an unwanted refill by
    // the next two writes.
    read_pipe(0x0E, 32);
    *kdtest::dspmem::g(kStateByte) = 1;
    // The byte is set to 1 directly in memory, as write_pipe_state would also send it. Had either
    // write been obeyed, running would have dropped to 0.
    call({0x000D0082, 2, 0, 0, kStateByte});
    call({0x000D0082, 1, 1, 0, kStateByte});
    EXPECT_EQ(dsp_state().running, 1u);
    EXPECT_EQ(dsp_state().pipe_fill, 0u);
    // Another channel's read gives nothing and leaves the pipe.
    write_pipe_state(0);
    std::vector<uint32_t> r = call({0x000E00C2, 1, 0, 16, 0});
    EXPECT_EQ(r[2], 0u);
    EXPECT_EQ(dsp_state().pipe_fill, 32u);
}

// The pipe moves on by the requested size whatever becomes of the destination: 32 - 10 leaves 22,
// although nothing could be stored.
TEST_F(DspService, ReadPipeWithoutAReceiveBufferStillTakesTheBytes) {
    write_pipe_state(0);
    kdtest::dspmem::put32(thread->ctx.tpidruro + 0x184, 0);
    std::vector<uint32_t> r = call({0x000E00C2, 2, 0, 10, 0});
    EXPECT_EQ(r[2], 10u);
    EXPECT_EQ(r[4], 0u);
    EXPECT_EQ(dsp_state().pipe_fill, 22u);
    // A receive buffer at the top of the guest space takes what fits.
    kdtest::dspmem::put32(thread->ctx.tpidruro + 0x184, 0xFFFFFFFC);
    // From 0xFFFFFFFC just 4 bytes remain below the 4 GiB end, so 4 are stored while the reply
    // still counts 10.
    r = call({0x000E00C2, 2, 0, 10, 0});
    EXPECT_EQ(r[2], 10u);
    const uint8_t top[4] = {0x30, 0x94, 0x00, 0x84}; // bytes 10 to 13 of the table
    EXPECT_EQ(std::memcmp(kdtest::dspmem::g(0xFFFFFFFC), top, 4), 0);
    std::memset(kdtest::dspmem::g(0xFFFFFFFC), 0, 4); // other tests read the top as zeros
}

// Registrations for another interrupt or for a channel past the last slot are ignored. Each
// rejected call carries a valid handle, so a slot left empty is due to the numbers and not to the
// handle.
TEST_F(DspService, InterruptEventsOnlyForInterrupt2OnChannels0To3) {
    KernelObject *e = kernel_object_new(kObjEvent);
    const uint32_t h = kernel_handle_new(e);
    call({0x00150082, 0, 2, 0, h});
    EXPECT_EQ(dsp_state().pipe_event[2], nullptr);
    // Channel 4 is the first one out of range, so the loop checks that it changed none of the
    // slots.
    call({0x00150082, 2, 4, 0, h});
    for (KernelObject *p : dsp_state().pipe_event)
        EXPECT_EQ(p, nullptr);
    call({0x00150082, 2, 3, 0, h});
    EXPECT_EQ(dsp_state().pipe_event[3], e);
    call({0x00150082, 2, 3, 0, 0x1FFF}); // a handle naming nothing clears it
    EXPECT_EQ(dsp_state().pipe_event[3], nullptr);
}

// Searches for each line within the output, since other trace lines may surround it. With tracing
// off, the same write must print nothing at all.
TEST_F(DspService, TraceLinesGoThroughTheKernelTrace) {
    kernel_trace_set(true);
    const uint32_t h = kernel_handle_new(kernel_object_new(kObjEvent));
    std::string err = stderr_of([&] {
        call({0x00150082, 2, 2, 0, h});
        write_pipe_state(2);
    });
    char expect[128];
    std::snprintf(expect, sizeof expect, "[k-1] dsp: RegisterInterruptEvents irq=2 ch=2 event=%x\n", h);
    EXPECT_NE(err.find(expect), std::string::npos) << err;
    EXPECT_NE(err.find("[k-1] dsp: audio pipe state change 2\n"), std::string::npos) << err;
    kernel_trace_set(false);
    EXPECT_EQ(stderr_of([&] { write_pipe_state(2); }), "");
}

// An event slot prints as - when unset, otherwise as clear or signaled. The lines that follow list
// the set pipe slots by channel with the handles open to each.
TEST_F(DspService, HangReportNamesTheEventsAndTheHandlesToThem) {
    EXPECT_EQ(stderr_of([] { dsp_hang_report(); }), "hang: dsp running 0 frame 0 pipe irq events - - - -, "
                                                      "semaphore event -\n");
    KernelObject *e = kernel_object_new(kObjEvent);
    const uint32_t h1 = kernel_handle_new(e), h2 = kernel_handle_new(e);
    KernelObject *lone = kernel_object_new(kObjEvent);
    call({0x00150082, 2, 2, 0, h1});
    call({0x00150082, 2, 0, 0, kernel_handle_new(lone)});
    call({0x00160000});
    // The lone event's only handle goes away.
    for (uint32_t h = 0x1000; h <= 0x13FF; h++)
        if (kernel_handle_get(h) == lone) {
            GuestContext ctx = kdtest::svc_context({h});
            svc_close_handle(&ctx);
        }
    // Starting the pipe signals channel 2 alone, which is why channel 0 reads clear in the
    // expected line.
    write_pipe_state(0);
    std::string err = stderr_of([] { dsp_hang_report(); });
    char expect[512];
    std::snprintf(expect, sizeof expect,
                  "hang: dsp running 1 frame 0 pipe irq events clear - signaled -, semaphore event clear\n"
                  "hang:  dsp pipe event 0: %p, the game's handles to it: none\n"
                  "hang:  dsp pipe event 2: %p, the game's handles to it: %x %x\n",
                  static_cast<void *>(lone), static_cast<void *>(e), h1, h2);
    // Compares the whole output, so an extra line, such as one for an unset channel, would also
    // fail.
    EXPECT_EQ(err, expect);
}

} // namespace
