// A spawned run of the fixture game's graphics scene under X: the top
// screen's framebuffer it fills (two colours, one a half) shows where the
// stacked layout places it, in the screenshots TRV_TEST_SHOT takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/guest_program.h"
#include "support/harness.h"

namespace {

std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint32_t be32(const std::string &b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

TEST(VideoFrameRun, TheFixtureGamesFramebufferShowsWhereTheLayoutPutsIt) {
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X server";
    kdtest::TempTree t;
    std::string dump = kdtest::make_program_dump(t.path(), {{"main_gsp", 1}});
    ASSERT_FALSE(dump.empty());
    // A shot on every presented frame until the scene ends.
    std::string times = "0";
    for (int i = 0; i < 199; ++i)
        times += ",0";
    kdtest::EnvList env = {{"TRV_TEST_SHOT", times}, {"TRV_PRESENT_EVERY_TICK", "1"}, {"SDL_VIDEODRIVER", "x11"}};
    // The X server and the Vulkan driver of this run.
    for (const char *name : {"DISPLAY", "VK_ICD_FILENAMES", "XDG_RUNTIME_DIR"})
        if (const char *v = std::getenv(name))
            env.emplace_back(name, v);
    auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", kdtest::fixture("libfixture_ok.so"),
                                   "--input=none", "--mute"},
                                  env, t.path());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.err.find("game: gsp interrupts: 6 0 1, then 2; framebuffer 11223344 55667788\n"),
              std::string::npos)
        << run.err;
    int last = -1;
    while (t.exists("user/shots/shot_" + std::to_string(last + 1) + ".png"))
        ++last;
    ASSERT_GE(last, 0) << run.err;
    std::string png = t.path() + "/user/shots/shot_" + std::to_string(last) + ".png";
    std::string head = read_bytes(png);
    ASSERT_GE(head.size(), 24u);
    const int W = static_cast<int>(be32(head, 16)), H = static_cast<int>(be32(head, 20));
    std::string raw = png + ".raw";
    ASSERT_EQ(std::system((std::string("python3 ") + KORDYN_SOURCE_DIR + "/tests/support/png_to_rgb.py --rgba '" +
                           png + "' '" + raw + "'")
                              .c_str()),
              0);
    std::string px = read_bytes(raw);
    ASSERT_EQ(px.size(), static_cast<size_t>(W) * H * 4);
    // The stacked layout keeping the aspect, worked out here.
    const double s = std::min(W / 400.0, H / 480.0);
    const double ox = (W - 400 * s) / 2, oy = (H - 480 * s) / 2;
    auto at = [&](double x, double y) {
        size_t i = (static_cast<size_t>(y) * W + static_cast<size_t>(x)) * 4;
        return std::vector<int>{static_cast<uint8_t>(px[i]), static_cast<uint8_t>(px[i + 1]),
                                static_cast<uint8_t>(px[i + 2])};
    };
    // Memory's first half is the screen's left 200 columns (a column a
    // 960-byte line); RGBA8 0x11223344 is R 0x11, G 0x22, B 0x33.
    EXPECT_EQ(at(ox + 100 * s, oy + 120 * s), (std::vector<int>{0x11, 0x22, 0x33})) << W << "x" << H;
    EXPECT_EQ(at(ox + 300 * s, oy + 120 * s), (std::vector<int>{0x55, 0x66, 0x77})) << W << "x" << H;
    // No bottom framebuffer was posted: grey.
    EXPECT_EQ(at(ox + 200 * s, oy + 360 * s), (std::vector<int>{40, 40, 40})) << W << "x" << H;
    EXPECT_NE(run.err.find("video: TRV_TEST_SHOT: user/shots/shot_0.png written"), std::string::npos) << run.err;
}

} // namespace
