// Every presentation stage from its one source, on lavapipe (its SPIR-V) and
// on llvmpipe (its OpenGL text), against pictures and values worked out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "support/shader_harness.h"
#include "support/stage_reference.h"
#include "support/vk_validation.h"
#include "video/shaders/shader_blocks.h"

using kdtest::compare_pictures;
using kdtest::PassImage;
using kdtest::PassRun;
using kdtest::Picture;

namespace {

constexpr int kNearest = 0, kLinear = 1, kSharp = 2, kFxaa = 4;
const char *const kFsrVersion = "#version 400 core\n#extension GL_ARB_shading_language_packing : enable";

class ShaderStage : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        device_ = std::string(GetParam()) == "lavapipe" ? &kdtest::lavapipe() : &kdtest::llvmpipe();
        std::string why = device_->unavailable();
        if (!why.empty()) {
            if (std::getenv("CI"))
                FAIL() << device_->name() << ": " << why;
            GTEST_SKIP() << device_->name() << ": " << why;
        }
    }
    void TearDown() override { EXPECT_EQ(watch_.errors(), ""); }

    PassImage run(const PassRun &r) {
        std::string error;
        PassImage out = device_->run(r, &error);
        EXPECT_EQ(error, "");
        return out;
    }
    Picture picture(const PassRun &r) { return run(r).picture(); }
    std::string tag(const char *what) const { return std::string(device_->name()) + "-" + what; }

    kdtest::ShaderDevice *device_ = nullptr;
    kdtest::VkValidationWatch watch_;
};

// The present stage over the whole target from one picture.
PassRun present(const Picture &src, int filter, int w, int h, const float *extra = nullptr, int colours = 0,
                int rotate = 0) {
    PresentBlock b{};
    b.dst[0] = -1, b.dst[1] = -1, b.dst[2] = 1, b.dst[3] = 1;
    int tw = rotate ? src.height : src.width, th = rotate ? src.width : src.height;
    b.src[0] = static_cast<float>(src.width), b.src[1] = static_cast<float>(src.height);
    b.src[2] = static_cast<float>(w) / tw, b.src[3] = static_cast<float>(h) / th;
    b.mode[0] = filter, b.mode[2] = rotate, b.mode[3] = colours;
    for (int i = 0; extra && i < 4; ++i)
        b.extra[i] = extra[i];
    PassRun r;
    r.set_block(b);
    r.inputs.push_back(PassImage::of(src));
    r.width = w;
    r.height = h;
    return r;
}

Picture blocks(const Picture &src, int scale) {
    Picture want(src.width * scale, src.height * scale);
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const uint8_t *s = src.at(x / scale, y / scale);
            want.set(x, y, s[0], s[1], s[2]);
        }
    return want;
}

TEST_P(ShaderStage, NearestAtIntegerScaleGivesExactBlocks) {
    Picture src = kdtest::pattern_picture(40, 24, 3);
    EXPECT_EQ(compare_pictures(tag("nearest-3x"), picture(present(src, kNearest, 120, 72)), blocks(src, 3), 0), "");
}

// An LCD framebuffer's image is turned upright by the vertex stage.
TEST_P(ShaderStage, RotateTurnsAnLcdImageUpright) {
    Picture upright = kdtest::pattern_picture(40, 24, 8), lcd = kdtest::lcd_of(upright);
    Picture got = picture(present(lcd, kNearest, 80, 48, nullptr, 0, 1));
    EXPECT_EQ(compare_pictures(tag("rotate-2x"), got, blocks(upright, 2), 0), "");
}

TEST_P(ShaderStage, SharpBilinearIsBilinearAtScaleOneAndFlatInsideTexels) {
    Picture src = kdtest::pattern_picture(32, 24, 11);
    Picture sharp = picture(present(src, kSharp, 32, 24));
    Picture linear = picture(present(src, kLinear, 32, 24));
    EXPECT_EQ(compare_pictures(tag("sharp-vs-linear"), sharp, linear, 1), "");
    EXPECT_EQ(compare_pictures(tag("linear-scale1"), linear, src, 1), "");
    // At 3x the blended band (a third of a texel) falls between pixel
    // centres: every pixel is its texel's colour.
    EXPECT_EQ(compare_pictures(tag("sharp-3x"), picture(present(src, kSharp, 96, 72)), blocks(src, 3), 1), "");
}

TEST_P(ShaderStage, FxaaLeavesFlatAreasAlone) {
    Picture src = kdtest::flat_picture(64, 48, 90, 140, 200);
    for (int y = 30; y < 40; ++y)
        for (int x = 40; x < 60; ++x)
            src.set(x, y, 250, 20, 20);
    Picture out = picture(present(src, kFxaa, 64, 48));
    Picture got(20, 20), want(20, 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const uint8_t *a = out.at(x + 4, y + 4), *e = src.at(x + 4, y + 4);
            got.set(x, y, a[0], a[1], a[2], a[3]);
            want.set(x, y, e[0], e[1], e[2]);
        }
    EXPECT_EQ(compare_pictures(tag("fxaa-flat"), got, want, 0, true), "");
}

TEST_P(ShaderStage, ColourControls) {
    Picture src = kdtest::pattern_picture(40, 30, 5);
    const float neutral[4] = {1, 1, 1, 0};
    EXPECT_EQ(compare_pictures(tag("colour-neutral"), picture(present(src, kNearest, 40, 30, neutral, 1)), src, 0),
              "");
    const float tone[4] = {1.2f, 0.8f, 0.5f, 0};
    Picture want = kdtest::expected_colour_controls(src, 1.2f, 0.8f, 0.5f);
    EXPECT_EQ(compare_pictures(tag("colour-tone"), picture(present(src, kNearest, 40, 30, tone, 1)), want, 1), "");
}

TEST_P(ShaderStage, AlphaIsOneUnlessBlending) {
    Picture src = kdtest::pattern_picture(16, 8, 2);
    for (int x = 0; x < 16; ++x)
        src.at(x, 3)[3] = static_cast<uint8_t>(x * 16);
    PassRun opaque = present(src, kNearest, 16, 8);
    PassRun kept = opaque;
    reinterpret_cast<PresentBlock *>(kept.block.data())->mode[1] = 1;
    Picture a = picture(opaque), b = picture(kept);
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(a.at(x, 3)[3], 255) << x;
        EXPECT_EQ(b.at(x, 3)[3], x * 16) << x;
    }
}

TEST_P(ShaderStage, GuiQuadRows) {
    const int n = 64;
    Picture src = kdtest::pattern_picture(n, n, 9);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            src.at(x, y)[3] = static_cast<uint8_t>(255 - x);
    const kdtest::QuadCase rows[] = {
        {"plain", 0, 0, 0, 0, {1, 1, 1, 1}},
        {"feather-left-hard", 10 | 0x100, 0, 0, 0, {1, 1, 1, 1}},
        {"feather-top-bottom-hard", 20 | 0x200 | 0x800, 0, 0, 0, {1, 1, 1, 1}},
        {"circle-50", 0, 50, 0, 0, {1, 1, 1, 1}},
        {"fill-no-texture", 10, 50, 0, 2, {0.25f, 0.5f, 0.75f, 0.8f}},
        {"turn-1", 0, 0, 1, 0, {1, 1, 1, 1}},
        {"turn-2", 0, 0, 2, 0, {1, 1, 1, 1}},
        {"turn-3", 0, 0, 3, 0, {1, 1, 1, 1}},
        {"brightness-key", 0, 0, 0, 1, {1, 1, 1, 1}, 0.3f, 0.7f},
        {"light-key", 0, 0, 0, 3, {1, 1, 1, 1}, 1.5f},
        {"tint", 0, 0, 0, 5, {0.5f, 1, 0.25f, 0.75f}},
        {"coverage", 10, 0, 0, 6, {1, 0.5f, 0.5f, 1}},
    };
    for (const kdtest::QuadCase &c : rows) {
        SCOPED_TRACE(c.name);
        GuiQuadBlock b{};
        b.dst[0] = -1, b.dst[1] = -1, b.dst[2] = 1, b.dst[3] = 1;
        b.src[2] = b.src[3] = 1;
        b.style[0] = 1, b.style[1] = c.key_low, b.style[2] = c.key_high, b.style[3] = c.mode;
        b.flags[0] = c.feather, b.flags[1] = c.circle, b.flags[2] = c.turn;
        std::copy(c.color, c.color + 4, b.color);
        PassRun r;
        r.vertex = "kd.vert";
        r.fragment = "kd.frag";
        r.set_block(b);
        // Mode 2 draws without its texture: a black one shows any sampling.
        r.inputs.push_back(PassImage::of(c.mode == 2 ? kdtest::flat_picture(n, n, 0, 0, 0) : src));
        r.width = r.height = n;
        EXPECT_EQ(compare_pictures(tag("quad-") + c.name, picture(r), kdtest::expected_quad(src, c), 2, true), "");
    }
}

// The HDR and stereoscopic output stage, one pixel at a time into a float
// target so that nits and PQ codes read back as they are.
class HdrStage : public ShaderStage {
public:
    std::array<float, 4> draw(const float game[4], const float ui[4], int mode, int srgb, const float extra[4]) {
        PresentBlock b{};
        b.dst[0] = -1, b.dst[1] = -1, b.dst[2] = 1, b.dst[3] = 1;
        b.src[0] = b.src[1] = b.src[2] = b.src[3] = 1;
        b.mode[0] = mode, b.mode[1] = srgb;
        std::copy(extra, extra + 4, b.extra);
        PassRun r;
        r.fragment = "hdr.frag";
        r.set_block(b);
        r.inputs.push_back(PassImage::of_floats(1, 1, {game[0], game[1], game[2], game[3]}));
        r.inputs.push_back(PassImage::of_floats(1, 1, {ui[0], ui[1], ui[2], ui[3]}));
        r.samplers = {"game", "ui"};
        r.width = r.height = 1;
        r.float_target = true;
        PassImage out = run(r);
        std::array<float, 4> px{};
        if (out.floats.size() == 4)
            std::copy(out.floats.begin(), out.floats.end(), px.begin());
        return px;
    }
};

const float kClear[4] = {0, 0, 0, 0};

TEST_P(HdrStage, Hdr10MeetsTheReferenceCodes) {
    const float white[4] = {1, 1, 1, 1};
    // Paper white equal to the peak: no highlight expansion, nits = paper.
    const double refs[][2] = {{100, 0.5081}, {1000, 0.7518}, {10000, 1.0}};
    for (const auto &ref : refs) {
        float extra[4] = {static_cast<float>(ref[0]), static_cast<float>(ref[0]), 0.6f, 0};
        auto out = draw(white, kClear, 1, 0, extra);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out[k], ref[1], 0.0005) << ref[0] << " nits";
        EXPECT_FLOAT_EQ(out[3], 1.0f);
        EXPECT_NEAR(kdtest::pq_encode(ref[0]), ref[1], 0.0001); // the reference itself
    }
    // Pure BT.709 primaries land on the columns of the BT.2020 matrix.
    const double columns[3][3] = {{0.6274, 0.0691, 0.0164}, {0.3293, 0.9195, 0.0880}, {0.0433, 0.0114, 0.8956}};
    float extra[4] = {100, 100, 0.6f, 0};
    for (int primary = 0; primary < 3; ++primary) {
        SCOPED_TRACE(primary);
        float colour[4] = {0, 0, 0, 1};
        colour[primary] = 1;
        auto out = draw(colour, kClear, 1, 0, extra);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out[k], kdtest::pq_encode(100 * columns[primary][k]), 0.0005) << k;
    }
}

TEST_P(HdrStage, ScRgbExpandsHighlightsOnly) {
    float extra[4] = {200, 1000, 0.6f, 0}; // paper 200, peak 1000, knee 0.6
    // Below the knee: the linear value x paper white, in scRGB units of 80 nits.
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    auto out = draw(grey, kClear, 2, 0, extra);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(out[k] * 80, std::pow(0.5, 2.2) * 200, 0.05);
    // White reaches the peak.
    const float white[4] = {1, 1, 1, 1};
    out = draw(white, kClear, 2, 0, extra);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(out[k] * 80, 1000, 0.5);
    // An opaque interface: its colour alone at paper white, not expanded.
    const float ui[4] = {0.5f, 0.5f, 0.5f, 1};
    out = draw(white, ui, 2, 0, extra);
    EXPECT_NEAR(out[1] * 80, std::pow(0.5, 2.2) * 200, 0.05);
}

TEST_P(HdrStage, StereoWithoutHdrComposesAndDecodesSrgb) {
    const float game[4] = {0.8f, 0.4f, 0.2f, 1}, ui[4] = {0.1f, 0.1f, 0.0f, 0.5f};
    float extra[4] = {200, 1000, 0.6f, 0};
    auto out = draw(game, ui, 0, 0, extra);
    EXPECT_NEAR(out[0], 0.8 * 0.5 + 0.1, 1e-5);
    EXPECT_NEAR(out[2], 0.2 * 0.5, 1e-5);
    EXPECT_FLOAT_EQ(out[3], 1.0f);
    out = draw(game, ui, 0, 1, extra);
    auto decode = [](double c) { return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    EXPECT_NEAR(out[0], decode(0.5), 1e-4);
    EXPECT_NEAR(out[1], decode(0.3), 1e-4);
    EXPECT_NEAR(out[2], decode(0.1), 1e-4);
}

// FSR's two passes into targets of their own size, as the presenters run them.
PassRun easu(const Picture &src, int w, int h) {
    const float extra[4] = {static_cast<float>(w), static_cast<float>(h), 0, 0};
    PassRun r = present(src, 0, w, h, extra);
    r.fragment = "fsr_easu.frag";
    r.gl_version = kFsrVersion;
    return r;
}

PassRun rcas(const Picture &src, float sharpness) {
    const float extra[4] = {sharpness, 0, 0, 0};
    PassRun r = present(src, 0, src.width, src.height, extra);
    r.fragment = "fsr_rcas.frag";
    r.gl_version = kFsrVersion;
    return r;
}

using FsrStage = ShaderStage;

TEST_P(FsrStage, EasuKeepsFlatFlatAndStepsWithinTheirSides) {
    Picture flat_src = kdtest::flat_picture(50, 30, 120, 60, 200);
    EXPECT_EQ(compare_pictures(tag("easu-flat"), picture(easu(flat_src, 125, 75)),
                               kdtest::flat_picture(125, 75, 120, 60, 200), 1),
              "");
    Picture step(50, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 50; ++x) {
            uint8_t v = x + y / 3 < 25 ? 51 : 204; // a slanted step
            step.set(x, y, v, v, v);
        }
    Picture up = picture(easu(step, 125, 75));
    int outside = 0;
    for (int y = 0; y < 75; ++y)
        for (int x = 0; x < 125; ++x)
            for (int k = 0; k < 3; ++k)
                outside += up.at(x, y)[k] < 50 || up.at(x, y)[k] > 205;
    EXPECT_EQ(outside, 0);
    // Still an edge: both sides keep their values.
    EXPECT_LE(up.at(2, 37)[0], 53);
    EXPECT_GE(up.at(122, 37)[0], 202);
}

TEST_P(FsrStage, RcasSharpensWithinRange) {
    Picture flat_src = kdtest::flat_picture(50, 30, 120, 60, 200);
    EXPECT_EQ(compare_pictures(tag("rcas-flat"), picture(rcas(flat_src, 0)), flat_src, 1), "");
    // A soft ramp gets more contrast at 0 stops than at 2.
    Picture soft(40, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t v = kdtest::to_byte(std::clamp((x - 15) / 10.0f, 0.0f, 1.0f) * 0.6f + 0.2f);
            soft.set(x, y, v, v, v);
        }
    Picture s0 = picture(rcas(soft, 0)), s2 = picture(rcas(soft, 2));
    float c0 = 0, c2 = 0;
    for (int x = 1; x < 40; ++x) {
        c0 += std::fabs(s0.at(x, 4)[1] - s0.at(x - 1, 4)[1]) / 255.0f;
        c2 += std::fabs(s2.at(x, 4)[1] - s2.at(x - 1, 4)[1]) / 255.0f;
    }
    EXPECT_GE(c0, c2);
    EXPECT_GT(c0, 0.6f); // sharpening adds contrast at the ramp's ends
    // A black-white step cannot overshoot: it comes back as it was.
    Picture bw(20, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 20; ++x) {
            uint8_t v = x < 10 ? 0 : 255;
            bw.set(x, y, v, v, v);
        }
    EXPECT_EQ(compare_pictures(tag("rcas-step"), picture(rcas(bw, 0)), bw, 1), "");
}

// A 16 x 12 picture with an "F", a diagonal and a soft spot, through EASU to
// 2.5 times its size and RCAS at 0.25 stops. The expected picture was looked
// at by a person: the letter's strokes stay crisp with the thin dark rim the
// sharpening leaves, the stepped diagonal becomes one smooth line, the spot
// keeps its shape and nothing moved or turned.
TEST_P(FsrStage, SmallGoldenPicture) {
    Picture up = picture(easu(kdtest::fsr_golden_source(), 40, 30));
    Picture out = picture(rcas(up, 0.25f));
    Picture want = kdtest::fsr_golden();
    EXPECT_EQ(compare_pictures(tag("fsr-golden"), out, want, 2), "");
}

std::string device_name(const testing::TestParamInfo<const char *> &info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Mesa, ShaderStage, testing::Values("lavapipe", "llvmpipe"), device_name);
INSTANTIATE_TEST_SUITE_P(Mesa, HdrStage, testing::Values("lavapipe", "llvmpipe"), device_name);
INSTANTIATE_TEST_SUITE_P(Mesa, FsrStage, testing::Values("lavapipe", "llvmpipe"), device_name);

// The presenter's pipelines (Vulkan, a specialisation constant) and programs
// (OpenGL, a define) with the filter fixed at their making draw what the
// block's filter draws, and keep to their own filter whatever the block says.
TEST(ShaderStageFixedFilter, DrawsAsTheBlocksFilter) {
    for (kdtest::ShaderDevice *device : {&kdtest::lavapipe(), &kdtest::llvmpipe()}) {
        SCOPED_TRACE(device->name());
        std::string why = device->unavailable();
        if (!why.empty()) {
            if (std::getenv("CI"))
                ADD_FAILURE() << device->name() << ": " << why;
            continue;
        }
        const bool vulkan = device == &kdtest::lavapipe();
        kdtest::VkValidationWatch watch;
        auto draw = [&](const PassRun &r) {
            std::string error;
            PassImage out = device->run(r, &error);
            EXPECT_EQ(error, "");
            return out.picture();
        };
        Picture src = kdtest::pattern_picture(40, 24, 5);
        for (int filter : {kNearest, kLinear, kSharp, kFxaa}) {
            SCOPED_TRACE(filter);
            Picture by_block = draw(present(src, filter, 100, 60));
            PassRun fixed = present(src, filter == kNearest ? kFxaa : kNearest, 100, 60);
            if (vulkan)
                fixed.fragment_constant = filter;
            else
                fixed.gl_version += "\n#define PRESENT_FILTER " + std::to_string(filter);
            std::string name = std::string(device->name()) + "-fixed-filter-" + std::to_string(filter);
            EXPECT_EQ(compare_pictures(name, draw(fixed), by_block, 0), "");
        }
        EXPECT_EQ(watch.errors(), "");
    }
}

} // namespace

// The watch itself: an invalid call on the lavapipe device is seen, and a
// later watch starts clean.
TEST(VkValidation, AnErrorOfTheLayerIsSeen) {
    if (!kdtest::vk_validation_active()) {
        if (std::getenv("CI"))
            FAIL() << "no Vulkan validation layer: tools/run-tests sets it up";
        GTEST_SKIP() << "no Vulkan validation layer (tools/run-tests sets it up)";
    }
    VkDevice d = kdtest::lavapipe_device();
    ASSERT_NE(d, VK_NULL_HANDLE) << kdtest::lavapipe().unavailable();
    kdtest::VkValidationWatch before;
    auto bci = kdtest::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bci.size = 0; // must be above 0
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer b = VK_NULL_HANDLE;
    vkCreateBuffer(d, &bci, nullptr, &b);
    if (b)
        vkDestroyBuffer(d, b, nullptr);
    EXPECT_NE(before.errors().find("VUID-VkBufferCreateInfo-size-00912"), std::string::npos) << before.errors();
    EXPECT_EQ(kdtest::VkValidationWatch().errors(), "");
}
