// VBlank through the test bench's game: held while the GX thread lags and
// delivered by the completion that catches up, the slider word, posted and
// register-written framebuffers, frame statistics with the hitch line, the
// trace window, the "GSP " section and the idle wait.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gsp_support.h"
#include "gpu/gx.h"
#include "gpu/pica_support.h"
#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_pages.h"
#include "kernel/state_io.h"
#include "kernel/save_state.h"
#include "kernel/state_objects.h"
#include "main/main_loop.h"

namespace {

using kdtest::GxDriver;
using kdtest::stderr_of;

constexpr uint32_t kData = 0x05000000;
constexpr uint32_t kSlider = kSharedPage + 0x80;

// fake_ms takes no arguments, so the test moves the clock by setting this global before it calls
// gx_vblank.
double g_fake_ms = 0;
double fake_ms() { return g_fake_ms; }

struct GxVBlank : kdtest::GspTest {
    // The clock and the trace window would otherwise carry over into the next test of the process.
    void TearDown() override {
        gx_test_set_ms_clock(nullptr);
        gx_test_reset_trace_window();
        kdtest::GspTest::TearDown();
    }
};

// A game whose triggers all return at once and whose commands wait behind a
// gate in the observer until the test opens it.
struct HeldGame {
    GxDriver game;
    kdtest::Gate gate;
    // The observer keeps this, so a HeldGame must not be moved or copied while commands can still
    // run. The switch is overridden before the game starts: a trigger that ran a command itself
    // would block the test's own thread at the gate.
    HeldGame() {
        env_switch_test_override("TRV_GX_SYNC_MAX", "0");
        game.bind();
        game.start();
        kdtest::observe_commands(0, [this](const GxCommand &) { gate.wait(); });
    }
    // Opens the gate before the members are destroyed, also when a failed ASSERT leaves the test
    // early. A command still waiting there would otherwise be left with a gate that no longer
    // exists.
    ~HeldGame() { gate.release(); }
    // Two DMAs: one running behind the gate, one queued.
    void two_commands() {
        ASSERT_TRUE(game.queue(kdtest::gx_dma(kData, kData + 0x100, 0x10)));
        ASSERT_TRUE(game.queue(kdtest::gx_dma(kData, kData + 0x200, 0x10)));
        game.trigger();
        // Waits for the first DMA to stand at the gate, so that the GX thread is known to be two
        // unfinished commands behind when the test goes on.
        ASSERT_TRUE(kdtest::eventually([&] { return gate.was_reached(); }));
    }
};

std::vector<uint8_t> interrupts_until(GxDriver &game, size_t n) {
    std::vector<uint8_t> all;
    // Taking the interrupts empties the ring, so the ids are collected over several polls. If the
    // wait ends before n have come, the ones that did are returned and the caller's comparison
    // fails.
    kdtest::eventually([&] {
        for (uint8_t id : game.take_interrupts())
            all.push_back(id);
        return all.size() >= n;
    });
    return all;
}

TEST_F(GxVBlank, HeldWhileTheGxThreadLagsThenDeliveredByTheCompletionThatCatchesUp) {
    HeldGame g;
    g.two_commands();
    gx_vblank();
    {
        // The inner scope drops the lock before the gate opens, since interrupts are raised with
        // this mutex held.
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        EXPECT_EQ(s.vblank_held, 1);
        EXPECT_EQ(s.vblanks_held, 1u);
    }
    EXPECT_TRUE(g.game.take_interrupts().empty());
    g.gate.release();
    // The first DMA raises its own 6. One command is then left, which is no longer too far behind,
    // so the held VBlank's 2 and 3 come next, ahead of the second DMA's 6.
    EXPECT_EQ(interrupts_until(g.game, 4), (std::vector<uint8_t>{6, 2, 3, 6}));
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // vblank_held is the present state and falls back to 0 on delivery, while vblanks_late goes on
    // counting such deliveries.
    EXPECT_EQ(s.vblank_held, 0);
    EXPECT_EQ(s.vblanks_late, 1u);
}

TEST_F(GxVBlank, MaxLagZeroNeverHolds) {
    env_switch_test_override("TRV_GX_MAXLAG", "0");
    HeldGame g;
    g.two_commands();
    gx_vblank();
    // Both DMAs are still unfinished here, the same lag that made the test above hold its VBlank,
    // yet ids 2 and 3 are already in the ring.
    EXPECT_EQ(g.game.take_interrupts(), (std::vector<uint8_t>{2, 3}));
    g.gate.release();
    EXPECT_EQ(interrupts_until(g.game, 2), (std::vector<uint8_t>{6, 6}));
}

TEST_F(GxVBlank, SliderWordIsZeroWithStereoOutputOff) {
    GxDriver game;
    game.bind();
    game.start();
    float junk = 0.75f;
    guest_copy_to(kSlider, &junk, 4);
    gx_vblank();
    // Starts at 1, so that the check cannot pass on a read that stored nothing.
    uint32_t word = 1;
    guest_copy_from(&word, kSlider, 4);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(game.take_interrupts(), (std::vector<uint8_t>{2, 3}));
}

void post(uint32_t block, int thread, int screen, uint8_t select, uint32_t address, uint32_t right, uint32_t stride,
          uint32_t format) {
    // Each thread has 0x80 bytes, with the top screen's info at 0x200 and the bottom's at 0x240.
    // For thread 1, top screen, select 1: info is block + 0x280, the entry starts at block + 0x2A0
    // and its four words at block + 0x2A4.
    uint32_t info = block + (screen == 0 ? 0x200 : 0x240) + 0x80 * static_cast<uint32_t>(thread);
    uint32_t entry = info + (select & 1 ? 0x20 : 0x04);
    uint32_t words[4] = {address, right, stride, format};
    guest_copy_to(entry + 4, words, sizeof words);
    // The select byte and the update flag go in last, because the flag announces the entry and its
    // words must be in place by then.
    uint8_t head[2] = {select, 1};
    guest_copy_to(info, head, 2);
}

TEST_F(GxVBlank, PostedFramebuffersAreTakenAtVBlank) {
    GxDriver a, b;
    a.bind();
    a.start();
    b.session = a.session;
    b.start();
    uint32_t block = a.block_address;
    // Thread 0 posts its first entry, thread 1 its second; the last one wins.
    post(block, 0, 0, 0, 0x1F000000, 0x1F100000, 960, 0x22);
    post(block, 1, 0, 1, 0x1F046500, 0x1F146500, 720, 0x22);
    post(block, 0, 1, 0, 0x1F08C000, 0x1F18C000, 480, 0x22);
    uint32_t frames = gx_game_frames();
    gx_vblank();
    ScreenFramebuffer top{}, bottom{};
    EXPECT_TRUE(gx_framebuffer_info(&top, &bottom));
    EXPECT_EQ(top.address, 0x1F046500u);
    EXPECT_EQ(top.right_eye, 0x1F146500u);
    EXPECT_EQ(top.stride, 720u);
    // Only low bits of the posted format word are kept: 0x22 gives 2 here, and 0x43 gives 3 in the
    // register test below.
    EXPECT_EQ(top.format, 2u);
    EXPECT_EQ(top.valid, 1u);
    EXPECT_EQ(bottom.address, 0x1F08C000u);
    EXPECT_EQ(bottom.right_eye, 0u) << "the bottom screen has no right eye";
    EXPECT_EQ(bottom.format, 2u);
    // Three entries were posted but two frames are counted: the bottom screen's adds none.
    EXPECT_EQ(gx_game_frames(), frames + 2) << "each thread's new top frame counts";
    uint8_t flag = 1;
    // Byte 1 of thread 0's top info, the flag that post set to 1. The local starts at 1 for the
    // same reason, so a zero must come from guest memory.
    guest_copy_from(&flag, block + 0x200 + 1, 1);
    EXPECT_EQ(flag, 0) << "the update flag is cleared";
    // Nothing new posted: the next VBlank counts no frame.
    gx_vblank();
    EXPECT_EQ(gx_game_frames(), frames + 2);
}

TEST_F(GxVBlank, RegisterWritesRefreshTheRecordsUntilTheGamePosts) {
    GxDriver game;
    game.bind();
    game.start();
    struct Row {
        const char *name;
        uint32_t offset, value; // one register of the top screen's set
        uint32_t address;       // the record's address afterwards
    };
    // The rows build on one another: the third expects the address the second left behind. The
    // offset within each memory is kept: 0x18000000 moves up by 0x07000000 to 0x1F000000, and
    // 0x20100000 moves down by 0x0C000000 to 0x14100000.
    const Row rows[] = {
        {"VRAM", 0x400468, 0x18000000, 0x1F000000},
        {"FCRAM", 0x400468, 0x20100000, 0x14100000},
        {"outside both leaves the record", 0x400468, 0x10000000, 0x14100000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        guest_copy_to(kData, &r.value, 4);
        // The request carries a register offset, a size in bytes and the guest address of the
        // data, so the value has to be in guest memory first.
        game.request({0x00010082, r.offset, 4, 0, kData});
        ScreenFramebuffer top{}, bottom{};
        gx_framebuffer_info(&top, &bottom);
        EXPECT_EQ(top.address, r.address);
    }
    // The stride and format registers are read on every call while the flag is set.
    uint32_t vram_address = 0x18000000, stride = 0x2D0, format = 0x43;
    guest_copy_to(kData, &vram_address, 4);
    game.request({0x00010082, 0x400468, 4, 0, kData});
    guest_copy_to(kData, &stride, 4);
    game.request({0x00010082, 0x400490, 4, 0, kData});
    guest_copy_to(kData, &format, 4);
    game.request({0x00010082, 0x400470, 4, 0, kData});
    ScreenFramebuffer top{}, bottom{};
    gx_framebuffer_info(&top, &bottom);
    EXPECT_EQ(top.stride, 0x2D0u);
    EXPECT_EQ(top.format, 3u);
    // Once posted info is taken, the registers (still naming VRAM) no longer count.
    post(game.block_address, 0, 0, 0, 0x1F200000, 0, 960, 0);
    gx_vblank();
    gx_framebuffer_info(&top, &bottom);
    // The address register still holds 0x18000000, which would give 0x1F000000, so this value can
    // only come from the posted entry.
    EXPECT_EQ(top.address, 0x1F200000u);
}

TEST_F(GxVBlank, FrameStatisticsAndTheHitchLine) {
    env_switch_test_override("TRV_HITCH", "100");
    gx_test_set_ms_clock(fake_ms);
    GxDriver game;
    game.bind();
    game.start();
    // A leftover the first frame has to clear; if it survived, the hitch line would show input 3.0
    // in place of 0.0.
    g_tick_times.input_ms.store(3.0);
    struct Step {
        double at_ms;
        bool hitch;
    };
    // Frames at 1000, 1016 (16 ms), 1041 (25 ms), 1341 (300 ms: slow and a hitch).
    const Step steps[] = {{1000, false}, {1016, false}, {1041, false}, {1341, true}};
    std::string lines;
    for (const Step &st : steps) {
        g_fake_ms = st.at_ms;
        // A frame is counted only when new top screen info has been posted, so without this the
        // VBlanks would measure no gaps between frames.
        post(game.block_address, 0, 0, 0, 0x1F000000, 0, 960, 0);
        std::string err = stderr_of([] { gx_vblank(); });
        // rfind from position 0 tests for a prefix: the line must be there at the 300 ms step and
        // absent at the other three.
        EXPECT_EQ(err.rfind("hitch: ", 0) == 0, st.hitch) << err;
        lines += err;
    }
    GxFrameStats &stats = gx_frame_stats();
    EXPECT_EQ(stats.last_frame_ms.load(), 1341.0);
    // The frame at 1000 ms follows no other, so it gives no gap. Gaps of 16 and 25 ms are not
    // slow, which leaves the one of 300 ms.
    EXPECT_EQ(stats.slow_frames.load(), 1u);
    EXPECT_EQ(stats.slow_latest_ms.load(), 300.0);
    EXPECT_EQ(stats.slow_latest_frame.load(), stats.game_frames.load());
    // The main loop's 2 s check takes the gaps.
    GxFrameFigures f = loop_take_gx(stats);
    EXPECT_EQ(f.longest_gap_ms, 300.0);
    // The gaps are 16, 25 and 300 ms: three are over 10, two over 20 and one over 50.
    EXPECT_EQ(f.gaps_over10, 3u);
    EXPECT_EQ(f.gaps_over20, 2u);
    EXPECT_EQ(f.gaps_over50, 1u);
    EXPECT_EQ(stats.longest_gap_ms.load(), 0.0) << "taking the gaps clears them";
    EXPECT_EQ(stats.gaps_over10.load(), 0u);
    char expect[512];
    // The hitch falls on the last step, so the frame count taken after the loop is still the
    // number of the frame that the line names.
    std::snprintf(expect, sizeof expect,
                  "hitch: at 1341 ms frame %u took 300.0 ms: GX lists 0.0 (draws 0.0, flush 0.0), GPU waits 0.0, "
                  "write-backs 0.0, hashing 0.0, GX commands 0, main loop longest pass 0.0 ms (input 0.0, VBlank "
                  "0.0, cheats 0.0, video 0.0); waits by cause: targets 0.0, GX commands 0.0, set reuse 0.0 + 0.0\n",
                  f.game_frames);
    EXPECT_EQ(lines, expect) << "the main loop's pass times were cleared at the first frame";
}

TEST_F(GxVBlank, TraceWindowCountsSixtyVBlanksASecond) {
    env_switch_test_override("TRV_TRACE_WINDOW", "10,2");
    gx_test_reset_trace_window();
    std::vector<std::pair<int, std::string>> seen;
    // The window "10,2" starts at 10 s and lasts 2 s: 10 x 60 is VBlank 600 and 12 x 60 is VBlank
    // 720. Running on to 800 shows that nothing more is printed after it closes.
    for (int n = 1; n <= 800; n++) {
        std::string err = stderr_of([] { gx_vblank(); });
        if (!err.empty())
            seen.push_back({n, err});
        if (n == 650) {
            EXPECT_TRUE(kernel_trace_on());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{600, "trv: trace window opens\n"},
                                                                {720, "trv: trace window closes\n"}}));
    EXPECT_FALSE(kernel_trace_on());
}

// ---- The "GSP " section ----

struct GspSection : kdtest::GspTest {};

// The section names kernel objects by their index in an object list, so the list is emptied before
// saving. load_section does not empty it, because the saved indices are looked up there.
std::vector<uint8_t> saved_section() {
    state_objects_clear();
    StateWriter w{};
    gx_state_save(&w);
    std::vector<uint8_t> bytes(w.data, w.data + w.size);
    state_writer_free(&w);
    return bytes;
}

void load_section(const std::vector<uint8_t> &bytes, bool *damaged) {
    StateReader r{bytes.data(), bytes.size(), 0, 0};
    gx_state_load(&r);
    *damaged = r.damaged != 0;
}

uint32_t u32_at(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void set_u32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

TEST_F(GspSection, SavesAndLoadsItsTable) {
    GxDriver game;
    game.bind();
    game.start();
    uint32_t words[2] = {0x18000000, 0x12345678};
    guest_copy_to(kData, words, 8);
    // Eight bytes fill two registers, 0x400468 and 0x40046C. The request after it puts the first
    // word into 0x100 as well, which makes three nonzero registers in all.
    game.request({0x00010082, 0x400468, 8, 0, kData});
    game.request({0x00010082, 0x100, 4, 0, kData});
    post(game.block_address, 0, 0, 0, 0x1F000000, 0, 960, 0);
    gx_vblank();

    std::vector<uint8_t> b = saved_section();
    // Block, threads, 4 events, 40 bytes of records, refresh, frames, held, N, pairs.
    ASSERT_EQ(b.size(), 4u + 4 + 16 + 40 + 4 + 4 + 4 + 4 + 3 * 8);
    // The offsets used here: block 0, threads 4, events 8 to 23, records 24 to 63, refresh 64,
    // frames 68, held 72, N 76. The pairs start at 80 with eight bytes each, an index and then a
    // value, so the whole section is 80 + 24 = 104 bytes.
    EXPECT_EQ(u32_at(b, 4), 1u);
    EXPECT_NE(u32_at(b, 0), 0u);
    EXPECT_EQ(u32_at(b, 8 + 4), 0u) << "slot 1 has no event";
    EXPECT_EQ(u32_at(b, 24), 0x1F000000u);
    EXPECT_EQ(u32_at(b, 76), 3u) << "three nonzero register words";
    // A pair's index counts words, not bytes: 0x100 / 4 is 0x40 and 0x400468 / 4 is 0x10011A. The
    // register at 0x100 was written last and still comes first.
    EXPECT_EQ(u32_at(b, 80), 0x100u / 4) << "pairs in index order";
    EXPECT_EQ(u32_at(b, 88), 0x400468u / 4);
    EXPECT_EQ(u32_at(b, 96), 0x40046Cu / 4);
    EXPECT_EQ(u32_at(b, 100), 0x12345678u);

    // Snapshots and held state go; the running frame count stays.
    uint32_t frames = gx_game_frames();
    // Puts a different frame count into the saved bytes, so a load that took it over would show in
    // the check on gx_game_frames below.
    set_u32(b, 68, frames + 50);
    {
        // Spoils the live state on purpose: what is right after the load must have been put right
        // by it. The scope ends the lock before load_section is called.
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.irq_hold = 2;
        s.nheld = 3;
        s.gx_pending = 1;
        s.spin_deadline = 99;
        std::memset(s.regs, 0, kGspRegisterWords * 4);
    }
    bool damaged = true;
    load_section(b, &damaged);
    EXPECT_FALSE(damaged);
    GspState &s = gsp_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.regs[0x40046C / 4], 0x12345678u);
    EXPECT_EQ(s.regs[0x100 / 4], 0x18000000u);
    EXPECT_EQ(gx_game_frames(), frames);
    EXPECT_EQ(s.irq_hold, 0);
    EXPECT_EQ(s.nheld, 0);
    EXPECT_EQ(s.gx_pending, 0);
    EXPECT_EQ(s.spin_deadline, 0);
    EXPECT_EQ(s.framebuffers[0].address, 0x1F000000u);
    EXPECT_EQ(s.thread_count, 1);
    EXPECT_NE(s.events[0], nullptr);
}

TEST_F(GspSection, DamagedSections) {
    GxDriver game;
    game.bind();
    game.start();
    uint32_t words[3] = {0x11, 0x22, 0x33};
    guest_copy_to(kData, words, 12);
    game.request({0x00010082, 0x1000, 12, 0, kData});
    const std::vector<uint8_t> good = saved_section();
    // Offset of the first register pair; the second one's index is at pairs + 8 and its value at
    // pairs + 12.
    const size_t pairs = 80;
    struct Row {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> change;
        bool damaged;
        int32_t threads;
        std::vector<uint32_t> regs; // words at 0x1000..0x1008 afterwards
        bool block;
    };
    // A thread count of 7 is cut to 4 and a pair past the image is skipped, both without marking
    // the section damaged. A wrong kind of object or an index past the list does mark it and
    // leaves that pointer null, yet the registers after it are still loaded. A cut at 30 bytes
    // falls within the framebuffer records, so no pair is read.
    const Row rows[] = {
        {"as saved", [](std::vector<uint8_t> &) {}, false, 1, {0x11, 0x22, 0x33}, true},
        {"thread count 7", [](std::vector<uint8_t> &b) { set_u32(b, 4, 7); }, false, 4, {0x11, 0x22, 0x33}, true},
        {"a pair past the image is skipped",
         [&](std::vector<uint8_t> &b) { set_u32(b, pairs + 8, 0x108000); }, false, 1, {0x11, 0, 0x33}, true},
        {"cut in the second pair: the pairs stop there",
         [&](std::vector<uint8_t> &b) { b.resize(pairs + 8 + 4); }, true, 1, {0x11, 0, 0}, true},
        {"cut before the registers", [](std::vector<uint8_t> &b) { b.resize(30); }, true, 1, {0, 0, 0}, true},
        {"the block index names the event",
         [&](std::vector<uint8_t> &b) { set_u32(b, 0, u32_at(good, 8)); }, true, 1, {0x11, 0x22, 0x33}, false},
        {"an event index names the block",
         [&](std::vector<uint8_t> &b) { set_u32(b, 8, u32_at(good, 0)); }, true, 1, {0x11, 0x22, 0x33}, true},
        {"an index past the object list", [](std::vector<uint8_t> &b) { set_u32(b, 0, 0x7FFFFFFF); }, true, 1,
         {0x11, 0x22, 0x33}, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Works on a copy, because the change edits or shortens the bytes and the next row needs
        // the good ones.
        std::vector<uint8_t> b = good;
        r.change(b);
        bool damaged = false;
        load_section(b, &damaged);
        EXPECT_EQ(damaged, r.damaged);
        GspState &s = gsp_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        EXPECT_EQ(s.thread_count, r.threads);
        // Byte offset 0x1000 is word 0x400. The row cut before the registers expects zeros
        // although the row before it left 0x11 there, so a load must clear the image before it
        // reads the pairs.
        EXPECT_EQ((std::vector<uint32_t>{s.regs[0x400], s.regs[0x401], s.regs[0x402]}), r.regs);
        EXPECT_EQ(s.shared_block != nullptr, r.block);
        // This check hangs on the row's name: if the name is changed in the table alone, the check
        // is silently skipped.
        if (std::string(r.name) == "an event index names the block") {
            EXPECT_EQ(s.events[0], nullptr);
        }
    }
}

TEST_F(GspSection, WaitIdleDuringASynchronousTrigger) {
    GxDriver game;
    game.bind();
    game.start();
    kdtest::Gate gate;
    kdtest::observe_commands(0, [&](const GxCommand &) { gate.wait(); });
    ASSERT_TRUE(game.queue(kdtest::gx_dma(kData, kData + 0x100, 0x10)));
    std::thread trigger([&] {
        // The trigger is sent from this new thread, so the game is bound here again first.
        game.bind();
        game.trigger();
    });
    ASSERT_TRUE(kdtest::eventually([&] { return gate.was_reached(); }));
    // Not idle: the tries run out, with the mutex held all the same.
    EXPECT_EQ(gx_wait_idle(20), -1);
    bool free_meanwhile = true;
    // Asks from another thread because try_lock on a std::mutex the calling thread already holds
    // is undefined. If the lock is obtained after all, it is given back at once so that the test
    // can go on to report it.
    std::thread([&] {
        free_meanwhile = gsp_state().mutex.try_lock();
        if (free_meanwhile)
            gsp_state().mutex.unlock();
    }).join();
    EXPECT_FALSE(free_meanwhile);
    // gx_wait_idle returns with the mutex held whether it succeeds or not, so each call needs its
    // gx_unlock. Without this one the waiter below and the trigger's own completion could not get
    // the mutex.
    gx_unlock();
    // -2 stands for no answer yet, since gx_wait_idle returns 0 or -1 in this test.
    std::atomic<int> result{-2};
    std::thread waiter([&] {
        result = gx_wait_idle(5000);
        gx_unlock();
    });
    // Gives the waiter 30 ms to start and find the trigger still running before the result is
    // looked at.
    sleep_ns(30000000);
    EXPECT_EQ(result.load(), -2) << "idle reported while the trigger still runs";
    gate.release();
    trigger.join();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

} // namespace

namespace {

TEST_F(GspSection, AQuickSaveWhileACommandRunsSaysTheGpuIsBusyAndTheGameGoesOn) {
    HeldGame g;
    ASSERT_TRUE(g.game.queue(kdtest::gx_dma(kData, kData + 0x100, 0x10)));
    // HeldGame turns synchronous triggers off, so this returns while the DMA waits at the gate on
    // the GX thread.
    g.game.trigger();
    ASSERT_TRUE(kdtest::eventually([&] { return g.gate.was_reached(); }));
    state_quick_save();
    // The status may be null, and EXPECT_STREQ with "(none)" then reports a readable difference.
    const char *status = state_take_status();
    EXPECT_STREQ(status ? status : "(none)", "Not saved: the GPU is busy, try again");
    g.gate.release();
    EXPECT_EQ(interrupts_until(g.game, 1), (std::vector<uint8_t>{6}));
    // Going idle here also shows that the refused save did not keep the mutex, as gx_wait_idle
    // could not return holding it otherwise.
    EXPECT_EQ(gx_wait_idle(1000), 0);
    gx_unlock();
}

} // namespace

namespace {

struct GxReports : kdtest::GspTest {};

TEST_F(GxReports, StatisticsOnlyWithTheSwitchAndNothingForDma) {
    GxDriver game;
    game.bind();
    game.start();
    env_switch_test_override("TRV_GX_SYNC_MAX", "0");
    ASSERT_TRUE(game.queue(kdtest::gx_dma(kData, kData + 0x100, 0x10)));
    ASSERT_TRUE(game.queue(GxCommand{{kGxTextureCopy, kData, kData + 0x200, 0x20, 0, 0, 0, 0}}));
    ASSERT_TRUE(game.queue(GxCommand{{kGxTextureCopy, kData, kData + 0x200, 0x20, 0, 0, 0, 0}}));
    game.trigger();
    // Waits for all three interrupts, 6 for the DMA and 4 for each copy, so that the commands have
    // run before anything is reported.
    ASSERT_EQ(interrupts_until(game, 3), (std::vector<uint8_t>{6, 4, 4}));
    gx_vblank();
    // This silent call must leave the figures alone: the report after it still counts the VBlank
    // and both copies.
    EXPECT_EQ(stderr_of([] { gx_stats_report(); }), "") << "TRV_GX_STATS unset";

    env_switch_test_override("TRV_GX_STATS", "1");
    std::vector<std::string> lines = kdtest::lines_of(stderr_of([] { gx_stats_report(); }));
    ASSERT_GE(lines.size(), 5u);
    // Only the beginning is compared, because measured times follow it.
    EXPECT_EQ(lines[0].rfind("gx: vblanks 1, held 0 (delivered late 0); 04: 2 x ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find(" 00: "), std::string::npos) << "no DMA kind: " << lines[0];
    EXPECT_EQ(lines[1].rfind("gx: TextureCopy: 0 one word ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(", 0 GPU, 2 CPU; before "), std::string::npos) << lines[1];
    // Two copies with the same addresses and size share one line, counted as 2 x.
    EXPECT_EQ(lines[2].rfind("gx: TextureCopy on the CPU: 05000000 -> 05000200 size 20, 2 x ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(" ms (not a copy the GPU's ways take)"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("gx: per frame: lists ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("gx: GPU waits per frame: ", 0), 0u) << lines[4];
    // Reset by the report: the next one starts from nothing.
    lines = kdtest::lines_of(stderr_of([] { gx_stats_report(); }));
    ASSERT_FALSE(lines.empty());
    // No kind counted: the kinds' list between the two semicolons is empty.
    EXPECT_EQ(lines[0], "gx: vblanks 0, held 0 (delivered late 0);; trigger->start 0 x 0.000 ms, irq->trigger 0 x "
                        "0.000 ms");
    for (const std::string &l : lines)
        EXPECT_EQ(l.find("TextureCopy"), std::string::npos) << l;
}

TEST_F(GxReports, HangLines) {
    GxDriver game;
    game.bind();
    game.start();
    std::vector<std::string> lines = kdtest::lines_of(stderr_of([] { gsp_hang_report(); }));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("hang:  gsp thread 0: its event 0x", 0), 0u) << lines[0];
    char handle[64];
    // The event's object address is not known to the test, so the line is matched by its beginning
    // and by this piece with the handle in hexadecimal.
    std::snprintf(handle, sizeof handle, " registered as handle %x, which is now 0x", game.event);
    EXPECT_NE(lines[0].find(handle), std::string::npos) << lines[0];
    // No command has been queued and no VBlank has run, so every figure is zero and the whole line
    // can be compared.
    EXPECT_EQ(lines[1], "hang: gsp gx_busy 0 gx_pending 0 irq_hold 0 nheld 0 snapshots 0");
    EXPECT_EQ(lines[2], "hang:  gsp thread 0: interrupt queue header 00000000, GX queue header 00000000, event clear");
    EXPECT_EQ(lines[3].rfind("hang: dsp ", 0), 0u) << "the DSP's part follows";
}

} // namespace
