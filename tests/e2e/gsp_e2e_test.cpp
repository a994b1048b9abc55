// The fixture program's graphics scene run as a game: it finds "gsp::Gpu"
// through "srv:", registers, maps the shared block, queues a DMA and a
// two-range fill of its top-screen framebuffer in VRAM, triggers, posts the
// framebuffer, waits for the VBlank that takes it and prints the interrupt
// ids it popped and the framebuffer's first and last words. With its two
// commands replaced, it draws a scene through the software renderer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/guest_program.h"
#include "support/harness.h"
#include "support/pica_list.h"
#include "support/pica_scene.h"

namespace {

using kdtest::fixture;
using kdtest::TempTree;

TEST(GspRun, TheGameSeesItsCommandsInterruptsInOrder) {
    // Natively, and with every instruction of the program on the interpreter.
    for (bool interpreted : {false, true}) {
        SCOPED_TRACE(interpreted ? "interpreted" : "native");
        TempTree t;
        std::string dump = kdtest::make_program_dump(t.path(), {{"main_gsp", 1}});
        ASSERT_FALSE(dump.empty());
        kdtest::EnvList env;
        if (interpreted)
            env.emplace_back("TRV_INTERP", "all");
        auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", fixture("libfixture_ok.so"),
                                       "--input=none", "--mute"},
                                      env, t.path());
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        // 6 the DMA, 0 and 1 the fill's ranges; then a VBlank's 2 after the
        // post was taken, and the words the fill left.
        EXPECT_NE(run.err.find("game: gsp interrupts: 6 0 1, then 2; framebuffer 11223344 55667788\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("unhandled gsp::Gpu"), std::string::npos) << run.err;
        // Not the second game's enqueue routine: lists run from guest memory.
        EXPECT_NE(run.err.find("gsp: no GX enqueue fast path for this program (it is Kaeda Descent'): command "
                               "lists run from guest memory\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("unimplemented svc"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("exit: the session ended (the game's main returned)"), std::string::npos) << run.err;
    }
}

uint32_t word_at(const std::string &bytes, uint64_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= bytes.size())
        std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

TEST(GspRun, TheFrameDumpHoldsTheFillAtTheFramebuffer) {
    TempTree t;
    std::string dump = kdtest::make_program_dump(t.path(), {{"main_gsp", 1}});
    ASSERT_FALSE(dump.empty());
    // Frame 0: no framebuffer is taken before the scene's own post, so both
    // of its commands leave a dump, in the order they ran.
    auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", fixture("libfixture_ok.so"), "--input=none",
                                   "--mute"},
                                  {{"TRV_GXDUMP", "0"}}, t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> &image = kdtest::guest_program_image();
    uint32_t framebuffer = 0;
    std::memcpy(&framebuffer, image.data() + (kdtest::guest_symbol("gsp_framebuffer") - kdtest::kProgramBase), 4);
    ASSERT_GE(framebuffer, 0x1F000000u);
    const uint64_t at = framebuffer - 0x1F000000u, half = 240 * 400 * 4 / 2;
    char fill_line[128];
    std::snprintf(fill_line, sizeof fill_line, "gxdump: gxdump_001_02.bin 02 %08x 11223344 %08x %08x\n", framebuffer,
                  static_cast<unsigned>(framebuffer + half), static_cast<unsigned>(framebuffer + half));
    EXPECT_NE(run.err.find(fill_line), std::string::npos) << run.err;

    std::string before = kdtest::read_whole_file(t.path() + "/gxdump_000_00.bin");
    std::string after = kdtest::read_whole_file(t.path() + "/gxdump_001_02.bin");
    ASSERT_EQ(after.size(), 6u << 20);
    ASSERT_EQ(before.size(), 6u << 20);
    EXPECT_EQ(word_at(before, at), 0u) << "the DMA's dump, before the fill";
    EXPECT_EQ(word_at(after, at - 4), 0u);
    EXPECT_EQ(word_at(after, at), 0x11223344u);
    EXPECT_EQ(word_at(after, at + half - 4), 0x11223344u);
    EXPECT_EQ(word_at(after, at + half), 0x55667788u);
    EXPECT_EQ(word_at(after, at + 2 * half - 4), 0x55667788u);
    EXPECT_EQ(word_at(after, at + 2 * half), 0u);
    EXPECT_FALSE(t.exists("gxdump_001_02.bin.tmp"));
    EXPECT_FALSE(t.exists("gxdump_002_02.bin")) << "a dump after the frame was taken";
}

TEST(GspRun, AListTheGameQueuesIsDrawnAndShownThroughTheFrameDump) {
    // The program's DMA becomes a list that draws a box, its fill a display
    // transfer of the target into its framebuffer, which it then posts.
    TempTree t;
    const std::vector<uint8_t> &image = kdtest::guest_program_image();
    uint32_t framebuffer = 0;
    std::memcpy(&framebuffer, image.data() + (kdtest::guest_symbol("gsp_framebuffer") - kdtest::kProgramBase), 4);
    ASSERT_GE(framebuffer, 0x1F000000u + 240 * 400 * 4) << "the target and the framebuffer overlap";
    kdtest::PicaList list;
    list.target(0x18000000, 0x18200000, 240, 400, 0, 3).draw_box({16, 48, 80, 304}, {0, 1, 0, 1}, 128, 256);
    ASSERT_LE(list.size(), 0x800u);
    uint32_t list_at = kdtest::guest_symbol("gsp_list");
    auto words = [](const std::vector<uint32_t> &w) {
        std::vector<uint8_t> b(w.size() * 4);
        std::memcpy(b.data(), w.data(), b.size());
        return b;
    };
    const uint32_t size = 400u << 16 | 240; // RGBA8 tiled in, RGBA8 linear out
    std::string dump = kdtest::make_program_dump(
        t.path(), {{"main_gsp", 1}, {"gsp_wait_ids", 1u << 5 | 1u << 4}},
        {{"gsp_list", list.bytes()},
         {"gsp_dma", words({1, list_at, list.size(), 0, 0, 0, 0, 0})},
         {"gsp_fill", words({3, 0x1F000000, framebuffer, size, size, 0, 0, 0})}});
    ASSERT_FALSE(dump.empty());
    auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", fixture("libfixture_ok.so"), "--input=none",
                                   "--mute"},
                                  {{"TRV_GXDUMP", "0"}, {"TRV_RENDERER", "sw"}}, t.path());
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    // 5 the list, 4 the transfer, then the VBlank that took the post.
    EXPECT_NE(run.err.find("game: gsp interrupts: 5 4, then 2; framebuffer "), std::string::npos) << run.err;
    std::string after = kdtest::read_whole_file(t.path() + "/gxdump_001_03.bin");
    ASSERT_EQ(after.size(), 6u << 20) << run.err;
    kdtest::Picture got = kdtest::lcd_decode_bytes(reinterpret_cast<const uint8_t *>(after.data()) +
                                                       (framebuffer - 0x1F000000u),
                                                   960, 0, 400);
    // Window x 16-79 and y 48-303, green on black.
    std::vector<uint8_t> window(240 * 400 * 4, 0);
    for (int y = 48; y < 304; y++)
        for (int x = 16; x < 80; x++)
            window[(static_cast<size_t>(y) * 240 + static_cast<size_t>(x)) * 4 + 1] = 255;
    EXPECT_EQ(kdtest::scene_compare("spawned-run-box", got, kdtest::lcd_from_window(window, 400)), "");
}

} // namespace
