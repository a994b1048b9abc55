// The draw trigger of the register write: notices, test aids, the top-screen
// target, draw-order lines, skips, the right-eye rule and the target notes.
#include "gpu/pica_support.h"

#include <functional>

namespace {

using kdtest::PicaList;
using PicaDraw = kdtest::PicaTest;

// Runs lists that end in a write of the draw trigger and checks what that write causes: the draw
// counters, the lines on stderr, registers changed for one draw, and draws left out. top_target
// gives a 240x400 top-screen state without a trigger, so that a test can add its own writes before
// the draw. Debug switches are overridden before the list runs, and tests that go through several
// rows reset the PICA state between them.
constexpr uint32_t kTopPhys = 0x18000000;    // guest 0x1F000000
constexpr uint32_t kBottomPhys = 0x18100000; // guest 0x1F100000


// Draws that were issued: one left out by a skip switch or the right-eye rule does not raise this
// count.
uint32_t issued() {
    uint32_t lists, draws;
    pica_stats_counts(&lists, &draws);
    return draws;
}

PicaList top_target() { return PicaList().target(kTopPhys, 0x18400000, 240, 400).viewport(240, 400); }
PicaList top_draw() { return top_target().draw_arrays(3); }

TEST_F(PicaDraw, OnlyDrawRegisterWritesWithBitZeroDraw) {
    uint32_t before = issued(), counter = pica_draw_counter();
    // None of these draws: 2 and 0 have bit 0 clear, and 0x22D is no draw register.
    kdtest::run_list(PicaList().target(kTopPhys, 0, 240, 400).write(0x22E, 2).write(0x22F, 0).write(0x22D, 1));
    EXPECT_EQ(issued(), before);
    EXPECT_EQ(g_pica.regs[0x22E], 2u);
    // The written value decides, not the register's bit 0 kept by the mask.
    kdtest::run_list(PicaList().write(0x22E, 1).write(0x22F, 3).write(0x22E, 0x100, 0x2).write(0x22F, 0x01, 0x2));
    EXPECT_EQ(issued(), before + 3);
    EXPECT_EQ(pica_draw_counter(), counter + 3);
}

TEST_F(PicaDraw, NoticesArePrintedOncePerProcess) {
    // The second trigger of list 1 and all of list 4 repeat states already reported and must print
    // nothing. In list 3 the notice names 0x0A9, since the write of 0 to 0x0A8 before it gives
    // none.
    std::string err = kdtest::stderr_of([] {
        kdtest::run_list(top_draw().write(0x0E0, 5).write(0x22E, 1).write(0x22E, 1));
        kdtest::run_list(PicaList().write(0x0E0, 7).write(0x22E, 1).write(0x0E0, 0).write(0x116, 3).write(0x105, 1).write(
            0x22E, 1));
        kdtest::run_list(PicaList().write(0x080, 0x400).write(0x0A8, 0).write(0x0A9, 4).write(0x0AA, 5).write(0x22E, 1));
        kdtest::run_list(PicaList().write(0x0E0, 5).write(0x22E, 1).write(0x0E0, 7).write(0x22E, 1));
    });
    EXPECT_EQ(err, "pica: first draw with fog, list 1, color buffer 18000000, 0x0E0=00000005 0x105=00000000 "
                   "0x106=00000000\n"
                   "pica: first draw with gas (not implemented), list 2, color buffer 18000000, 0x0E0=00000007 "
                   "0x105=00000000 0x106=00000000\n"
                   "pica: first draw with stencil, list 2, color buffer 18000000, 0x0E0=00000000 0x105=00000001 "
                   "0x106=00000000\n"
                   "pica: first procedural texture register write 0a9 = 00000004, list 3\n"
                   "pica: first draw with a procedural texture (not implemented), list 3, color buffer 18000000, "
                   "0x080=00000400 0x0A8=00000000\n");
}

TEST_F(PicaDraw, TestAidsChangeRegistersForTheDrawOnly) {
    env_switch_test_override("TRV_TEST_FOG", "1");
    env_switch_test_override("TRV_TEST_STENCIL", "1");
    kdtest::run_list(top_draw().write(0x0E0, 0x10).write(0x0E1, 7).write(0x105, 2).write(0x106, 3).write(0x107, 1).write(
        0x22E, 1));
    // The four registers are back at the game's values after the draw, while the fog table filled
    // for the test stays.
    EXPECT_EQ(g_pica.regs[0x0E0], 0x10u);
    EXPECT_EQ(g_pica.regs[0x0E1], 7u);
    EXPECT_EQ(g_pica.regs[0x105], 2u);
    EXPECT_EQ(g_pica.regs[0x106], 3u);
    EXPECT_EQ(g_pica.fog_lut[0], 0x00FFE000u);
    EXPECT_EQ(g_pica.fog_lut[126], 0x00FFE000u);
    EXPECT_EQ(g_pica.fog_lut[127], 0x00FFF801u);
    // Filled once: the game's own table stays after that.
    kdtest::run_list(PicaList().write(0x0E6, 0).write(0x0E8, 9).write(0x22E, 1));
    EXPECT_EQ(g_pica.fog_lut[0], 9u);
}

TEST_F(PicaDraw, TheTopScreenTargetIsKeptFromA240x400Draw) {
    // The second draw takes the new depth format 2 into the kept record. The two draws after it,
    // 240x320 and 400x240, must leave the record alone, as the size decides and 400x240 is not
    // 240x400.
    kdtest::run_list(top_draw().write(0x116, 2).write(0x22E, 1));
    kdtest::run_list(PicaList().target(kBottomPhys, 0x18500000, 240, 320).draw_arrays(3));
    kdtest::run_list(PicaList().target(0x18200000, 0, 400, 240).draw_arrays(3));
    uint32_t top[5];
    pica_top_target(top);
    EXPECT_EQ(top[0], 2u);
    EXPECT_EQ(top[1], 0u);
    EXPECT_EQ(top[2], 0x18400000u / 8);
    EXPECT_EQ(top[3], kTopPhys / 8);
    // The size register holds the height less one, from bit 12 up: 400 is stored as 399.
    EXPECT_EQ(top[4], 240u | 399u << 12 | 0x01000000u);
}

TEST_F(PicaDraw, TheOrderLineNamesTheDrawsState) {
    env_switch_test_override("TRV_YB_ORDER", "0");
    PicaList l = top_target();
    // The line shows decoded values: the low half of 0x2BA is the shader (123), 0x085 times 8 is
    // physical 0x20000000 and so guest 14000000, and 0x41 in 0x107 means depth test on with
    // function 4.
    l.write(0x2BA, 0x7FFF0123)
        .write(0x080, 1)
        .write(0x085, 0x20000000 / 8)
        .write(0x082, 64 << 16 | 32)
        .write(0x107, 0x41)
        .depth_map(-1, 0.5f)
        .write(0x065, 3)
        .write(0x066, 0x00100020)
        .write(0x067, 0x01000080)
        .write(0x068, 0x00050006)
        .draw_arrays(6);
    std::string err = kdtest::stderr_of([&] { kdtest::run_list(l); });
    EXPECT_EQ(err, "order: draw into 1f000000 240x400 shader 123 tex 14000000 64x32 vp 240x400 depth 1 (map -1.0000 "
                   "0.5000, func 4) n 6 scissor 3 00100020 01000080 vpofs 00050006\n");
}

TEST_F(PicaDraw, TheOrderLinesWaitForTheirSeconds) {
    // The first number is the wait in seconds, an hour here, so the draw comes long before the
    // lines begin.
    env_switch_test_override("TRV_YB_ORDER", "3600,2");
    EXPECT_EQ(kdtest::stderr_of([] { kdtest::run_list(top_draw()); }), "");
    EXPECT_FALSE(pica_order_trigger());
}

TEST_F(PicaDraw, SkipSwitchesDropTopScreenDraws) {
    struct Row {
        const char *what, *name, *value;
        std::function<PicaList()> list;
        bool drawn;
    };
    // The shader is read as hex with or without 0x. Neither switch touches a draw unless its whole
    // condition holds: the skipped shader still draws into the bottom screen, and a smaller
    // viewport is dropped only with the depth test on.
    const Row rows[] = {
        {"the skipped shader", "TRV_SKIP_SHADER", "0x123", [] { return top_target().write(0x2BA, 0x7FFF0123).write(0x22E, 1); },
         false},
        {"another shader", "TRV_SKIP_SHADER", "124", [] { return top_target().write(0x2BA, 0x7FFF0123).write(0x22E, 1); },
         true},
        {"the skipped shader into the bottom screen", "TRV_SKIP_SHADER", "123",
         [] { return PicaList().target(kBottomPhys, 0, 240, 320).write(0x2BA, 0x123).draw_arrays(3); }, true},
        {"a smaller viewport with depth", "TRV_SKIP_SUBVP", "1",
         [] { return top_target().write(0x107, 1).viewport(200, 400).write(0x22E, 1); }, false},
        {"a smaller viewport without depth", "TRV_SKIP_SUBVP", "1",
         [] { return top_target().viewport(200, 400).write(0x22E, 1); }, true},
        {"the full viewport with depth", "TRV_SKIP_SUBVP", "1",
         [] { return top_target().write(0x107, 1).write(0x22E, 1); }, true},
    };
    for (const Row &r : rows) {
        // The reset and the clearing come before the new override, so that no row runs with the
        // switch of the one before.
        pica_test_reset();
        env_switch_test_clear();
        env_switch_test_override(r.name, r.value);
        PicaList l = r.list();
        uint32_t before = issued();
        kdtest::run_list(l);
        EXPECT_EQ(issued() - before, r.drawn ? 1u : 0u) << r.what;
    }
}

TEST_F(PicaDraw, TheRightEyesDrawsAreLeftOutUntilTheBottomScreen) {
    env_switch_test_override("TRV_YB_ORDER", "0,100");
    pica_test_set_right_eye(true);
    uint32_t before = issued();
    // The top-screen draw is left out and followed by the notice. The first bottom-screen draw
    // ends the right eye's part, so both bottom draws are issued. That makes four lines: one order
    // line for each of the three draws, and the notice.
    std::string err = kdtest::stderr_of([] {
        kdtest::run_list(top_draw());
        kdtest::run_list(PicaList().target(kBottomPhys, 0, 240, 320).draw_arrays(3).draw_arrays(3));
    });
    EXPECT_EQ(issued(), before + 2);
    EXPECT_FALSE(pica_test_right_eye());
    std::vector<std::string> lines = kdtest::lines_of(err);
    ASSERT_EQ(lines.size(), 4u) << err;
    EXPECT_NE(lines[0].find("(right eye: left out)"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "pica: the right eye's draws are left out (the game draws both eyes every frame; no stereoscopic "
                        "3D shown)");
    EXPECT_EQ(lines[2].find("(right eye"), std::string::npos) << lines[2];
}

TEST_F(PicaDraw, DrawnTargetsAreNotedWithTheirPixelSize) {
    struct Row {
        uint32_t format, bytes;
    };
    const Row rows[] = {{0, 4}, {1, 3}, {2, 2}, {3, 2}, {4, 2}};
    for (const Row &r : rows) {
        pica_test_reset();
        kdtest::run_list(PicaList().target(kTopPhys, 0, 240, 400, r.format).draw_arrays(3));
        // The noted range is half open, start to end. Format 0 covers 240 x 400 x 4 = 384000
        // bytes, format 1 only 288000, so a wrong pixel size shows at the end checks.
        uint32_t start = 0x1F000000, end = start + 240 * 400 * r.bytes;
        EXPECT_TRUE(pica_target_recent(start, start + 1)) << r.format;
        EXPECT_TRUE(pica_target_recent(end - 1, end)) << r.format;
        EXPECT_FALSE(pica_target_recent(end, end + 0x1000)) << r.format;
        EXPECT_FALSE(pica_target_recent(start - 0x1000, start)) << r.format;
    }
}

} // namespace
