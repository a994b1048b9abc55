// The Vulkan draw's samplers and texture cache: sampler choices as tables,
// then on a windowless lavapipe device under the validation layer every
// format and level read back against the PICA decoder, the hashing rules,
// texture-pack replacements made on another thread, and the PAM dumps.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_texture.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_passes.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_sampler.h"
#include "renderers/pica_vk/pica_vk_texture.h"
#include "renderers/pica_vk_testing.h"
#include "renderers/vk/vk_utils_testing.h"
#include "support/harness.h"
#include "support/pica_vk_start.h"
#include "support/picture.h"
#include "support/tiled_layout.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_testing.h"
#include "support/icon_sheets.h"
#include "textures/icons.h"
#include "textures/icons/icons_glyph_testing.h"
#include "textures/icons/icons_patch_testing.h"
#include "support/glyph_fonts.h"
#include "kernel/kernel_lock.h"
#include "kernel/memory_regions.h"
#include "textures/pica_texture_key.h"
#include "textures/texpack_hash.h"
#include "textures/texpack_testing.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// Guest address where the texture tests put their data. set_unit takes 0x07000000 off it to get
// the physical address for the registers.
constexpr uint32_t kVram = 0x1F000000; // physical 0x18000000

// The table fixes how the register bits pack into the 16-bit key: wrap S in bits 0-1, wrap T in
// 2-3, linear magnification in bit 4, minification in 5, mip filtering in 6, levels in 7-10,
// border in 11-12 and anisotropy from 13. Samplers are shared by this key, so a field that makes
// no difference to the result should stay 0 in it.
TEST(VkSamplerChoice, KeysFromTheRegisters) {
    struct Row {
        const char *what;
        // Three register values: filters and wraps, then bias and levels, then the border colour.
        // In the first, bit 1 is linear magnification, bit 2 linear minification, wrap T starts at
        // bit 8, wrap S at bit 12 and bit 24 is linear mip filtering.
        PicaVkSamplerRegs regs;
        // Whether a pack replacement is bound and how many levels it adds, then whether packs are
        // smoothed, then the anisotropy asked for. The levels add up, 5 + 2 = 7, and stop at 15,
        // the largest value the key's four bits hold.
        int pack, pack_levels, smooth, aniso;
        // The device's anisotropy limit. The key holds the request as a power of two, so 3 is
        // stored as 1 and gives 2x, while 16 is stored as 4. The limit of 4 is applied only when
        // the create info is made, which is why that row has 4 << 13 in its key and a maximum of
        // 4.
        float limit;
        int nomip;
        uint16_t key;
        VkSamplerAddressMode u, v;
        VkFilter mag, min;
        // The border colour counts only when one of the wraps is clamp-to-border. The same white
        // register with repeat wraps leaves key bits 11-12 at 0, so those textures share the plain
        // sampler.
        VkBorderColor border;
        float max_aniso, max_lod;
    } rows[] = {
        {"nearest, clamp", {0, 0, 0}, 0, 0, 0, 1, 16, 0, 0, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"wrap S repeat, T mirrored, linear both", {2u << 12 | 3u << 8 | 6, 0, 0}, 0, 0, 0, 1, 16, 0,
         2 | 3 << 2 | 1 << 4 | 1 << 5, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,
         VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"aniso 3 with linear minification asks 2x", {4, 0, 0}, 0, 0, 0, 3, 16, 0, 1 << 5 | 1 << 13,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST,
         VK_FILTER_LINEAR, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 2, 0},
        {"aniso 3, nearest: none", {0, 0, 0}, 0, 0, 0, 3, 16, 0, 0, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"aniso 16 bounded by a limit of 4", {2, 0, 0}, 0, 0, 0, 16, 4, 0, 1 << 4 | 4 << 13,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_LINEAR,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 4, 0},
        {"aniso 8 on a device without it", {2, 0, 0}, 0, 0, 0, 8, 1, 0, 1 << 4,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_LINEAR,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"white border with a clamp-to-border wrap", {1u << 12, 0, 0xFFFFFFFF}, 0, 0, 0, 1, 16, 0, 1 | 2 << 11,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE, 1, 0},
        {"the same white border with repeat wraps", {2u << 12 | 2u << 8, 0, 0xFFFFFFFF}, 0, 0, 0, 1, 16, 0,
         2 | 2 << 2, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_FILTER_NEAREST,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"dark opaque border", {1u << 8, 0, 0x80404040}, 0, 0, 0, 1, 16, 0, 1 << 2 | 1 << 11,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER, VK_FILTER_NEAREST,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK, 1, 0},
        {"levels 5 plus 2 pack levels, mip linear", {1u << 24, 5u << 16, 0}, 1, 2, 0, 1, 16, 0, 1 << 6 | 7 << 7,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 7},
        {"levels capped at 15", {0, 15u << 16, 0}, 1, 6, 0, 1, 16, 0, 15 << 7, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST, VK_FILTER_NEAREST,
         VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 15},
        {"TRV_VK_NOMIP drops the levels", {0, 5u << 16, 0}, 0, 0, 0, 1, 16, 1, 0,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"smooth packs make a replacement linear", {0, 0, 0}, 1, 0, 1, 1, 16, 0, 1 << 4 | 1 << 5,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_LINEAR,
         VK_FILTER_LINEAR, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
        {"smooth packs leave a game texture alone", {0, 0, 0}, 0, 0, 1, 1, 16, 0, 0,
         VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_FILTER_NEAREST,
         VK_FILTER_NEAREST, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK, 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PicaVkSamplerChoice c = pica_vk_sampler_choose(r.regs, r.pack, r.pack_levels, r.smooth, r.aniso, r.limit, r.nomip);
        EXPECT_EQ(c.key, r.key);
        EXPECT_EQ(c.biased, 0);
        VkSamplerCreateInfo info = pica_vk_sampler_info(c, r.limit);
        EXPECT_EQ(info.addressModeU, r.u);
        EXPECT_EQ(info.addressModeV, r.v);
        EXPECT_EQ(info.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
        EXPECT_EQ(info.magFilter, r.mag);
        EXPECT_EQ(info.minFilter, r.min);
        EXPECT_EQ(info.borderColor, r.border);
        // Vulkan wants anisotropy switched on only where it is used, so a maximum of 1 goes with
        // the feature being off.
        EXPECT_EQ(info.anisotropyEnable, r.max_aniso > 1 ? VK_TRUE : VK_FALSE);
        EXPECT_FLOAT_EQ(info.maxAnisotropy, r.max_aniso);
        EXPECT_FLOAT_EQ(info.maxLod, r.max_lod);
        EXPECT_FLOAT_EQ(info.minLod, 0);
    }
}

// Textures with a LOD bias or a lowest level above 0 do not fit the 16-bit key. They are flagged
// as biased and told apart by a longer key.
TEST(VkSamplerChoice, BiasAndLowestLevel) {
    // Bias 0x100 is 1.0; lowest level 2 in bits 24-27.
    PicaVkSamplerChoice c = pica_vk_sampler_choose({0, 2u << 24 | 5u << 16 | 0x100, 0}, 0, 0, 0, 1, 16, 0);
    EXPECT_EQ(c.biased, 1);
    // The bias has 8 fraction bits, so 0x100 is kept as 256.
    EXPECT_EQ(c.bias, 256);
    EXPECT_EQ(c.lowest, 2);
    EXPECT_EQ(c.highest, 5);
    // A negative 13-bit bias, and lowest levels that differ only past bit 31.
    PicaVkSamplerChoice neg = pica_vk_sampler_choose({0, 0x1F80, 0}, 0, 0, 0, 1, 16, 0);
    // 0x1F80 is 8064. With bit 12 as the sign of a 13-bit number it is 8064 - 8192 = -128, a bias
    // of -0.5.
    EXPECT_EQ(neg.bias, -128);
    PicaVkSamplerChoice low1 = pica_vk_sampler_choose({0, 1u << 24, 0}, 0, 0, 0, 1, 16, 0);
    PicaVkSamplerChoice low9 = pica_vk_sampler_choose({0, 9u << 24, 0}, 0, 0, 0, 1, 16, 0);
    // Lowest levels 1 and 9 differ only in the highest of their four bits. A longer key that lost
    // this bit would hand one texture the other's sampler.
    EXPECT_NE(low1.extended, low9.extended);
    EXPECT_EQ(pica_vk_sampler_choose({0, 9u << 24, 0}, 0, 0, 0, 1, 16, 1).biased, 0) << "TRV_VK_NOMIP";
}

// Checks the step from raw registers to a texture's place and size. The width is in the upper half
// of the size register and the height in the lower, and the level register counts extra levels
// from bit 16, so 0 means one level.
TEST(VkTextureParams, RegistersToTexture) {
    struct Row {
        const char *what;
        uint32_t address_reg, dim, type, level;
        int nomip, result;
        // Levels stop when a side would fall below 8. For 64 x 64 the chain is 64, 32, 16, 8, so 5
        // extra levels asked give 4 in all, and the size is (4096 + 1024 + 256 + 64) x 4 = 21760
        // bytes. A 16 x 1024 texture ends after 8 x 512.
        uint32_t address, levels;
        uint64_t size;
    } rows[] = {
        {"VRAM", 0x18000000 / 8, 64u << 16 | 32, 0, 0, 0, 0, 0x1F000000, 1, 64 * 32 * 4},
        {"FCRAM", 0x20000000 / 8, 8u << 16 | 8, 12, 0, 0, 0, 0x14000000, 1, 32},
        {"top bits of the register ignored", 0xF0000000 | 0x18000000 / 8, 8u << 16 | 8, 7, 0, 0, 0, 0x1F000000, 1, 64},
        {"64 x 64 asking 5 levels gets 4", 0x18000000 / 8, 64u << 16 | 64, 0, 5u << 16, 0, 0, 0x1F000000, 4,
         (64 * 64 + 32 * 32 + 16 * 16 + 8 * 8) * 4},
        {"16 x 1024 asking 3 gets 2", 0x18000000 / 8, 16u << 16 | 1024, 7, 3u << 16, 0, 0, 0x1F000000, 2,
         16 * 1024 + 8 * 512},
        {"TRV_VK_NOMIP", 0x18000000 / 8, 64u << 16 | 64, 0, 5u << 16, 1, 0, 0x1F000000, 1, 64 * 64 * 4},
        {"ETC1 levels", 0x18000000 / 8, 16u << 16 | 16, 12, 1u << 16, 0, 0, 0x1F000000, 2, 128 + 32},
        {"physical 0x10000000", 0x10000000 / 8, 8u << 16 | 8, 0, 0, 0, -1, 0, 0, 0},
        {"past VRAM", 0x18600000 / 8, 8u << 16 | 8, 0, 0, 0, -1, 0, 0, 0},
        {"past FCRAM", 0x28000000 / 8, 8u << 16 | 8, 0, 0, 0, -1, 0, 0, 0},
        {"zero width", 0x18000000 / 8, 8, 0, 0, 0, -1, 0, 0, 0},
        {"zero height", 0x18000000 / 8, 8u << 16, 0, 0, 0, -1, 0, 0, 0},
        {"format 14", 0x18000000 / 8, 8u << 16 | 8, 14, 0, 0, -1, 0, 0, 0},
        {"format 15", 0x18000000 / 8, 8u << 16 | 8, 15, 0, 0, -1, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PicaVkTexParams p;
        ASSERT_EQ(pica_vk_texture_params(r.address_reg, r.dim, r.type, r.level, r.nomip, &p), r.result);
        // On a refusal only the result is compared, so the zeros in those rows of the table are
        // not expectations.
        if (r.result != 0)
            continue;
        EXPECT_EQ(p.address, r.address);
        EXPECT_EQ(p.levels, r.levels);
        EXPECT_EQ(p.size, r.size);
    }
}

// A replacement larger than the texture brings extra levels, one for each halving until the
// smaller of its two ratios is used up. For 64 x 32 and a 512 x 128 replacement the ratios are 8
// and 4, and 4 gives 2 extra levels. The count is the texture's own levels plus the extra ones. At
// 127 x 256 for 64 x 64 the width ratio is below 2, so there are none.
TEST(VkTextureParams, ReplacementLevels) {
    struct Row {
        uint32_t w, h, levels, pw, ph, extra, count;
    } rows[] = {
        {64, 64, 1, 256, 256, 2, 3}, // the replacement four times as large
        {64, 64, 1, 64, 64, 0, 1},   {64, 64, 1, 127, 256, 0, 1}, {64, 64, 4, 128, 128, 1, 5},
        {8, 8, 1, 4096, 4096, 6, 7}, {64, 32, 1, 512, 128, 2, 3}, {16, 16, 4, 64, 32, 1, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.pw) + "x" + std::to_string(r.ph) + " for " + std::to_string(r.w));
        // Starting values that appear in no row, so that an output the function did not write is
        // noticed.
        uint32_t extra = 99, count = 99;
        pica_vk_pack_levels(r.w, r.h, r.levels, r.pw, r.ph, &extra, &count);
        EXPECT_EQ(extra, r.extra);
        EXPECT_EQ(count, r.count);
    }
}

// The texture packs as the texture cache sees them: scripted answers and
// the calls in order, e.g. "lookup 18000000 64x64 fmt 0".
struct FakePack {
    // Guards the other fields. The renderer reaches them through kFakePackFns while the tests read
    // and script them, and a thread other than the test's may take part.
    std::mutex lock;
    int active = 0;
    uint64_t lookup_answer = 0;
    // Answers of query in turn; the last one repeats. 1 hands out the
    // pixels below, 2 a handle made by `make_handle` when set.
    std::vector<int> query_answers;
    // Index of the next answer. It stops at the end of the list, where the last answer is given
    // again.
    size_t query_at = 0;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    // Called without the lock held, with a copy of the pixels.
    void *(*make_handle)(const std::vector<uint8_t> &pixels, uint32_t width, uint32_t height) = nullptr;
    uint32_t dump_generation = 0;
    std::vector<std::string> lines;
    // The two callbacks the renderer registers when it starts. reset leaves them as they are.
    TexpackUploadFn upload = nullptr;
    TexpackReleaseFn release = nullptr;

    void reset() {
        std::lock_guard<std::mutex> hold(lock);
        active = 0;
        lookup_answer = 0;
        query_answers.clear();
        query_at = 0;
        pixels.clear();
        width = height = 0;
        make_handle = nullptr;
        dump_generation = 0;
        lines.clear();
    }
    // The caller holds the lock. All four values are passed whatever the format uses, and printf
    // ignores the surplus ones. The key goes first because it is the one 64-bit value.
    void note(const char *fmt, unsigned long long a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
        char line[128];
        std::snprintf(line, sizeof line, fmt, a, b, c, d);
        lines.emplace_back(line);
    }
};

// Allocated once and not destroyed, so that calls arriving while the program's static objects are
// being torn down still find it.
FakePack &fake_pack() {
    static FakePack *f = new FakePack;
    return *f;
}

// The lambdas fill the function table by position, so their order has to follow the order of its
// members. Apart from the answers scripted in FakePack, they note their calls as text lines, which
// the tests compare to check both the number and the order of calls.
const PicaVkPackFns kFakePackFns = {
    [] {
        std::lock_guard<std::mutex> hold(fake_pack().lock);
        return fake_pack().active;
    },
    [](const uint8_t *, uint32_t w, uint32_t h, uint32_t format, uint64_t key, int32_t *pending) -> uint64_t {
        FakePack &f = fake_pack();
        std::lock_guard<std::mutex> hold(f.lock);
        f.note("lookup %016llx %ux%u fmt %u", key, w, h, format);
        *pending = 0;
        return f.lookup_answer;
    },
    [](uint64_t pack, int want_handle, void **handle, const uint8_t **pixels, uint32_t *w, uint32_t *h) -> int {
        // Query is the one call that does its work in two parts: the answer is chosen and the
        // pixels copied under the lock, then a handle is made after it is let go.
        FakePack &f = fake_pack();
        std::vector<uint8_t> copy;
        int answer = -1;
        void *(*make)(const std::vector<uint8_t> &, uint32_t, uint32_t) = nullptr;
        {
            std::lock_guard<std::mutex> hold(f.lock);
            f.note("query %016llx want %u", pack, static_cast<uint32_t>(want_handle));
            if (!f.query_answers.empty()) {
                // With answers {0, 1} the first query gives 0, the second 1, and those after it 1
                // again. With no answers scripted the result stays -1.
                size_t at = f.query_at < f.query_answers.size() ? f.query_at++ : f.query_answers.size() - 1;
                answer = f.query_answers[at];
            }
            *handle = nullptr;
            *pixels = nullptr;
            *w = *h = 0;
            if (answer >= 1) {
                *w = f.width;
                *h = f.height;
                *pixels = f.pixels.data();
                copy = f.pixels;
            }
            make = f.make_handle;
        }
        // Making the handle may start a thread and wait for it. Done under the lock, this would
        // hang as soon as that thread called back into the fake pack. Answer 2 hands out a handle
        // only, so the pixel pointer set above is taken back.
        if (answer == 2) {
            *handle = make ? make(copy, *w, *h) : nullptr;
            *pixels = nullptr;
        }
        return answer;
    },
    [](uint64_t pack) {
        FakePack &f = fake_pack();
        std::lock_guard<std::mutex> hold(f.lock);
        f.note("touch %016llx", pack);
    },
    [](TexpackUploadFn upload, TexpackReleaseFn release) {
        FakePack &f = fake_pack();
        std::lock_guard<std::mutex> hold(f.lock);
        f.upload = upload;
        f.release = release;
    },
    [](const uint8_t *, uint32_t w, uint32_t h, uint32_t format, uint64_t key) {
        FakePack &f = fake_pack();
        std::lock_guard<std::mutex> hold(f.lock);
        f.note("dump %016llx %ux%u fmt %u", key, w, h, format);
    },
    [] {
        std::lock_guard<std::mutex> hold(fake_pack().lock);
        return fake_pack().dump_generation;
    },
};

// Fixture for the texture cache tests. The fake pack functions are installed before a device
// exists, because the start is what registers the pack callbacks. A typical test fills guest
// memory, calls set_unit and pica_vk_texture, ends the list so that the upload runs, and reads the
// image back with read_level.
struct VkTextures : testing::Test {
    vktest::ValidationLog log;
    // Registers 0x080 to 0x09F, the range holding all three texture units.
    uint32_t saved[0x20];
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_vk_test_reset();
        pica_vk_test_set_icon_hooks(nullptr);
        fake_pack().reset();
        pica_vk_test_set_pack_fns(&kFakePackFns);
        std::memcpy(saved, &g_pica.regs[0x80], sizeof saved);
    }
    // The renderer goes first, while the fake pack functions are still installed, so that whatever
    // it releases on the way out meets the functions it started with. The log is read at the end
    // to include the teardown's own messages.
    void TearDown() override {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        env_switch_test_clear();
        pica_vk_test_set_icon_hooks(nullptr);
        pica_vk_test_set_pack_fns(nullptr);
        std::memcpy(&g_pica.regs[0x80], saved, sizeof saved);
        guest_zero_range(kVram, 0x400000);
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    // With 1 the device is used in the mode that draws through render pass and framebuffer
    // objects.
    bool start(int vulkan11 = 0) {
        VkTestDeviceChoice choice;
        choice.vulkan11 = vulkan11;
        return kdtest::pica_vk_start_on(choice);
    }
    // Sets one unit from a guest address in VRAM. Unit 0 keeps its format in a register of its
    // own, 0x08E, while the other two have it 6 after their base. The parameter m is the number of
    // extra levels, and writing that register whole also clears the bias and the lowest level.
    static void set_unit(int unit, uint32_t address, uint32_t w, uint32_t h, uint32_t format, uint32_t m) {
        const uint32_t base[3] = {0x080, 0x090, 0x098};
        uint32_t b = base[unit];
        uint32_t phys = address - 0x07000000;
        g_pica.regs[unit == 0 ? 0x085 : b + 5] = phys / 8;
        g_pica.regs[b + 2] = w << 16 | h;
        g_pica.regs[unit == 0 ? 0x08E : b + 6] = format;
        g_pica.regs[b + 4] = m << 16;
    }
    // Level `level` of an image in GENERAL, read back as RGBA8 rows.
    static std::vector<uint8_t> read_level(VkImage image, uint32_t w, uint32_t h, uint32_t level) {
        // Works outside the renderer's batches, with its own buffer and command pool. It sees only
        // submitted work, so the callers end the list first. The image has to be in GENERAL
        // layout, as the copy names it.
        PicaVkState &st = pica_vk_state();
        // Waits for the uploads and draws already submitted, so that the copy reads finished
        // pixels and nothing is still writing the image.
        pica_vk_gpu_idle();
        PicaVkRing ring{};
        EXPECT_EQ(pica_vk_buffer_create(&ring, uint64_t{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1), 0);
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pi.queueFamilyIndex = st.family;
        VkCommandPool pool;
        EXPECT_EQ(vkCreateCommandPool(st.device, &pi, nullptr, &pool), VK_SUCCESS);
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        VkCommandBuffer cmd;
        EXPECT_EQ(vkAllocateCommandBuffers(st.device, &ai, &cmd), VK_SUCCESS);
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, ring.buffer, 1, &region);
        kdtest::pica_vk_submit_and_wait(cmd);
        // Copied out before the buffer is freed, since the mapped pointer goes away with it.
        std::vector<uint8_t> out(ring.mapped, ring.mapped + uint64_t{w} * h * 4);
        vkDestroyCommandPool(st.device, pool, nullptr);
        kdtest::pica_vk_free_rings({&ring});
        return out;
    }
    // Finds an entry by its address alone and returns the first one, or null. Where several
    // textures share an address this cannot tell them apart. Null is also how tests check that a
    // texture was served without an upload.
    static PicaVkTexEntry *entry_at(uint32_t address) {
        uint32_t n;
        PicaVkTexEntry *e = pica_vk_texture_entries(&n);
        for (uint32_t i = 0; i < n; ++i)
            if (e[i].address == address)
                return &e[i];
        return nullptr;
    }
};

// Each format gets 64 KB of its own, filled with random bytes, and asks for one extra level. The
// GPU images are then compared with what the PICA decoder makes of the same memory.
TEST_F(VkTextures, EveryFormatAndLevelUploadedAsDecoded) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // A fixed seed, so that a failure comes back with the same bytes.
    std::mt19937 rng(46);
    const uint32_t w = 32, h = 16;
    for (uint32_t format = 0; format < kPicaTexFormatCount; ++format) {
        uint32_t address = kVram + format * 0x10000;
        for (uint32_t i = 0; i < 0x10000; ++i)
            guest_base[address + i] = static_cast<uint8_t>(rng());
        set_unit(0, address, w, h, format, 1);
        int full = 0;
        VkImageView view = pica_vk_texture(0, &full);
        EXPECT_EQ(full, 0);
        EXPECT_NE(view, VK_NULL_HANDLE);
        // The white texture stands in for registers that cannot be used, so getting it here would
        // mean that the format was refused.
        EXPECT_NE(view, pica_vk_state().white.view);
    }
    pica_vk_end_list();
    for (uint32_t format = 0; format < kPicaTexFormatCount; ++format) {
        SCOPED_TRACE("format " + std::to_string(format));
        uint32_t address = kVram + format * 0x10000;
        PicaVkTexEntry *e = entry_at(address);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->levels, 2u);
        uint32_t at = address;
        // The levels lie one after another in guest memory, so the address moves on by the bytes
        // of the level just read. For format 0 the 32 x 16 level takes 2048 bytes and the 16 x 8
        // level starts right behind it.
        for (uint32_t level = 0; level < 2; ++level) {
            uint32_t lw = w >> level, lh = h >> level;
            std::vector<uint8_t> want(uint64_t{lw} * lh * 4);
            pica_texture_decode(at, format, lw, lh, reinterpret_cast<PicaTexel *>(want.data()));
            EXPECT_EQ(read_level(e->image.image, lw, lh, level), want) << "level " << level;
            at += static_cast<uint32_t>(pica_texture_bytes(format, lw, lh));
        }
    }
}

// A draw always needs something bound, so registers that name no texture give a white one instead
// of failing. Each unit gets a different reason: an address outside the known memory, a format
// past the last one and a width of 0.
TEST_F(VkTextures, UnusableRegistersGiveTheWhiteTexture) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    VkImageView white = pica_vk_state().white.view;
    int full = 0;
    g_pica.regs[0x085] = 0x10000000 / 8;
    g_pica.regs[0x082] = 8u << 16 | 8;
    g_pica.regs[0x08E] = 0;
    EXPECT_EQ(pica_vk_texture(0, &full), white);
    set_unit(1, kVram, 8, 8, 14, 0);
    EXPECT_EQ(pica_vk_texture(1, &full), white);
    set_unit(2, kVram, 0, 8, 0, 0);
    EXPECT_EQ(pica_vk_texture(2, &full), white);
    // The kept map picture: white while none is kept.
    g_pica.regs[0x085] = 0x0FFE0000;
    EXPECT_EQ(pica_vk_texture(0, &full), white);
    // Bad registers must not look like a full batch. If full were 1 the caller would submit and
    // ask again without end.
    EXPECT_EQ(full, 0);
    uint32_t n;
    pica_vk_texture_entries(&n);
    // The refused textures left nothing in the cache.
    EXPECT_EQ(n, 0u);
}

// Shows when the cache looks at guest memory again and whether new bytes may go into the old
// image. The hash is checked once per list, and the image is kept as long as no open batch has
// used it.
TEST_F(VkTextures, HashedOncePerListAndANewImageWhenChangedInAUsingBatch) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    std::memset(guest_base + kVram, 0x11, 8 * 8 * 4);
    set_unit(0, kVram, 8, 8, 0, 0);
    int full = 0;
    // Hashes and uploads the 0x11 bytes and records that the open batch uses this image.
    VkImageView first = pica_vk_texture(0, &full);
    PicaVkTexEntry *e = entry_at(kVram);
    ASSERT_NE(e, nullptr);
    uint64_t hash = e->hash;
    // Within the list the bytes are not looked at again.
    std::memset(guest_base + kVram, 0x22, 8 * 8 * 4);
    EXPECT_EQ(pica_vk_texture(0, &full), first);
    EXPECT_EQ(entry_at(kVram)->hash, hash);
    // A partial submission counts a list while the batch that used the
    // texture stays open: queued draws keep the old picture.
    ++st.submitted;
    VkImageView second = pica_vk_texture(0, &full);
    EXPECT_NE(second, first);
    EXPECT_NE(entry_at(kVram)->hash, hash);
    // The replaced image is held by the batch until the GPU is done with the draws that sample it.
    // Destroying it at once would break them.
    EXPECT_EQ(st.batches[st.current].retired_count, 1u);
    // Changed in a later batch that had not used it: overwritten in place.
    pica_vk_end_list();
    std::memset(guest_base + kVram, 0x33, 8 * 8 * 4);
    EXPECT_EQ(pica_vk_texture(0, &full), second);
    pica_vk_end_list();
    std::vector<uint8_t> want(8 * 8 * 4, 0x33);
    EXPECT_EQ(read_level(entry_at(kVram)->image.image, 8, 8, 0), want);
    // After a state load the entry is hashed again: unchanged, no upload.
    uint64_t uploads = g_vk_render_stats.texture_uploads.load();
    // Forgets that the entries were checked but keeps their images, so equal bytes cost a hash and
    // no upload.
    pica_vk_reset();
    EXPECT_EQ(pica_vk_texture(0, &full), second);
    EXPECT_EQ(g_vk_render_stats.texture_uploads.load(), uploads);
    EXPECT_EQ(entry_at(kVram)->checked_list, st.submitted);
}

// The new image of a texture changed in a batch that used it could not be
// made: the draw submits and asks again, and the entry gets an image then
// instead of an upload into none.
TEST_F(VkTextures, AnEntryLeftWithoutItsImageGetsANewOne) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // The counter is raised by hand further down to stand for a partial submission, which makes
    // the cache hash the bytes again while the batch that uses the texture is still open.
    PicaVkState &st = pica_vk_state();
    std::memset(guest_base + kVram, 0x11, 8 * 8 * 4);
    set_unit(0, kVram, 8, 8, 0, 0);
    int full = 0;
    ASSERT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    ++st.submitted;
    std::memset(guest_base + kVram, 0x22, 8 * 8 * 4);
    // From here creating an image fails. The changed texture needs a new one, because the open
    // batch still samples the old, so the lookup comes back empty with full set. That tells the
    // caller to end the list and ask again.
    pica_vk_test_refuse_images(1);
    EXPECT_EQ(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    pica_vk_test_refuse_images(0);
    EXPECT_EQ(full, 1);
    // Ends the batch that used the old image, as the draw code does before its second attempt.
    pica_vk_end_list();
    full = 0;
    VkImageView view = pica_vk_texture(0, &full);
    EXPECT_EQ(full, 0);
    ASSERT_NE(view, VK_NULL_HANDLE);
    EXPECT_NE(view, st.white.view);
    PicaVkTexEntry *e = entry_at(kVram);
    ASSERT_NE(e->image.image, VK_NULL_HANDLE);
    pica_vk_end_list();
    // The bytes must be the new 0x22 ones: the entry got an image and an upload, not just an
    // image.
    EXPECT_EQ(read_level(e->image.image, 8, 8, 0), std::vector<uint8_t>(8 * 8 * 4, 0x22));
}

// Hundreds of entries, some sharing an address with another size or
// format: each is found again as itself in later lists (no new upload),
// and one whose image could not be made is not found as made.
TEST_F(VkTextures, ManyEntriesAreEachFoundAgainByAllFiveValues) {
    if (!start())
        GTEST_SKIP() << "no Vulkan device";
    // A square texture's side stands for both width and height. With address, format and the level
    // count these are the five values an entry is found by.
    struct Key {
        uint32_t address, side, format;
    };
    std::vector<Key> keys;
    // An 8 x 8 RGBA8 texture takes 256 bytes, so these 600 lie side by side without gaps.
    for (uint32_t i = 0; i < 600; ++i)
        keys.push_back({kVram + 256 * i, 8, 0});
    // 86 addresses are used twice more, once with a larger size and once with another format. That
    // makes 600 + 172 = 772 keys, of which many share an address.
    for (uint32_t i = 0; i < 600; i += 7) {
        keys.push_back({kVram + 256 * i, 16, 0}); // over its neighbours' bytes too
        keys.push_back({kVram + 256 * i, 8, 1});  // RGB8
    }
    // The second term makes one 256-byte block differ from the next. With i * 7 alone the bytes
    // would repeat after 256, and textures of the same kind would all look the same to a hash.
    for (uint32_t i = 0; i < 600 * 256; ++i)
        guest_base[kVram + i] = static_cast<uint8_t>(i * 7 + i / 256);
    auto lookup = [&](const Key &k) {
        set_unit(0, k.address, k.side, k.side, k.format, 0);
        int full = 0;
        VkImageView view = pica_vk_texture(0, &full);
        // An empty view with full set means that the batch has no room left. Ending the list and
        // asking once more is what the draw code does, and with 772 uploads the test has to be
        // ready for it.
        if (!view && full) {
            pica_vk_end_list();
            full = 0;
            view = pica_vk_texture(0, &full);
        }
        return view;
    };
    std::vector<VkImageView> views;
    for (const Key &k : keys) {
        views.push_back(lookup(k));
        ASSERT_NE(views.back(), VK_NULL_HANDLE);
    }
    pica_vk_end_list();
    uint32_t count;
    pica_vk_texture_entries(&count);
    EXPECT_EQ(count, keys.size());
    // A new key whose image cannot be made leaves no entry behind.
    const Key late = {kVram + 256 * 3, 32, 0};
    // The failed lookup must not leave an entry that later counts as found, as it would have no
    // image to sample.
    set_unit(0, late.address, late.side, late.side, late.format, 0);
    int full = 0;
    pica_vk_test_refuse_images(1);
    EXPECT_EQ(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    pica_vk_test_refuse_images(0);
    EXPECT_EQ(full, 1);
    pica_vk_texture_entries(&count);
    EXPECT_EQ(count, keys.size());
    pica_vk_end_list();
    uint64_t uploads = g_vk_render_stats.texture_uploads.load();
    // Goes through the keys backwards, so the order in which they were added gives no help. The
    // views must be the ones from before and the upload counter must stand still.
    for (size_t i = keys.size(); i-- > 0;)
        ASSERT_EQ(lookup(keys[i]), views[i]) << i;
    EXPECT_EQ(g_vk_render_stats.texture_uploads.load(), uploads) << "the bytes did not change";
    VkImageView made = lookup(late);
    ASSERT_NE(made, VK_NULL_HANDLE);
    // The late key starts at the address of an existing texture, so a search by address alone
    // would hand out that one's image.
    EXPECT_EQ(std::count(views.begin(), views.end(), made), 0);
    pica_vk_texture_entries(&count);
    EXPECT_EQ(count, keys.size() + 1);
    // Adding an entry may move things in the table, so the older keys are looked up once more.
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(lookup(keys[i]), views[i]) << i;
    pica_vk_end_list();
}

// Two units with equal settings get the same sampler object, and the ones with a bias are counted
// apart from the rest.
TEST_F(VkTextures, SamplersSharedAndBiasLines) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    g_pica.regs[0x083] = 2u << 12 | 6;
    g_pica.regs[0x084] = 3u << 16;
    g_pica.regs[0x093] = 2u << 12 | 6;
    g_pica.regs[0x094] = 3u << 16;
    VkSampler a = pica_vk_sampler(0, 0, 0), b = pica_vk_sampler(1, 0, 0);
    EXPECT_NE(a, VK_NULL_HANDLE);
    EXPECT_EQ(a, b);
    uint32_t biased = 0;
    EXPECT_EQ(pica_vk_sampler_count(&biased), 1u);
    testing::internal::CaptureStderr();
    g_pica.regs[0x09C] = 2u << 24 | 5u << 16 | 0x100;
    // A bias of 1.0 with levels 2 to 5. Asking twice must neither make a second sampler nor write
    // a second line.
    VkSampler c = pica_vk_sampler(2, 0, 0);
    EXPECT_EQ(pica_vk_sampler(2, 0, 0), c);
    // The four biases are 1/256 to 4/256, four different samplers. Together with the one above
    // that makes five, but only the first three write a line: 1/256 prints as 0.00 and 2/256 as
    // 0.01, and the last two stay silent.
    for (uint32_t bias = 1; bias <= 4; ++bias) {
        g_pica.regs[0x09C] = bias;
        pica_vk_sampler(2, 0, 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(c, a);
    EXPECT_EQ(err, "pica_vk: a texture with LOD bias 1.00, levels 2-5\n"
                   "pica_vk: a texture with LOD bias 0.00, levels 0-0\n"
                   "pica_vk: a texture with LOD bias 0.01, levels 0-0\n");
    pica_vk_sampler_count(&biased);
    EXPECT_EQ(biased, 5u);
}

// TRV_VK_TEXDBG names one guest address in hexadecimal and reports its lookups. TRV_TEX_TRACE
// reports all textures, but a texture only once for the target it is drawn into.
TEST_F(VkTextures, LookupLinesOfTexDbgAndTexTrace) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    env_switch_test_override("TRV_VK_TEXDBG", "1f000000");
    env_switch_test_override("TRV_TEX_TRACE", "1");
    set_unit(0, kVram, 8, 8, 0, 0);
    int full = 0;
    // Opened first so that the list and batch numbers in the expected text are those the lookups
    // will print.
    pica_vk_batch_open();
    testing::internal::CaptureStderr();
    pica_vk_texture(0, &full);
    pica_vk_texture(0, &full);
    set_unit(0, kVram + 0x1000, 8, 8, 0, 0);
    pica_vk_texture(0, &full);
    std::string err = testing::internal::GetCapturedStderr();
    PicaVkState &st = pica_vk_state();
    char dbg[128];
    // No colour target is bound in this test, which is why the line ends with address 0 and size 0
    // x 0.
    std::snprintf(dbg, sizeof dbg, "vk tex 1f000000 8x8 fmt 0 list %u batch %u: recording 1 into 00000000 0x0\n",
                  st.submitted, st.sequence);
    std::string trace = "textrace: into 00000000 0x0: tex 1f000000 8x8 fmt 0 levels 1\n";
    EXPECT_EQ(err, std::string(dbg) + trace + dbg + "textrace: into 00000000 0x0: tex 1f001000 8x8 fmt 0 levels 1\n")
        << "the trace once per texture and target, the lookups of the named address each time";
    pica_vk_end_list();
}

// A copy slot already holds the picture of its bytes on the GPU, so a texture with the same
// address, size and format samples it without an upload. This ends when the bytes no longer match
// the hash taken with the copy.
TEST_F(VkTextures, ACopySlotServesWhileItsBytesHashTheSame) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkCopySlot &slot = pica_vk_cache().slots[3];
    slot = {};
    ASSERT_EQ(pica_vk_image_create(&slot.image, 16, 16, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    std::memset(guest_base + kVram, 0x5A, 16 * 16 * 4);
    // Filled in by hand as a finished copy would leave them. The hash is taken from the memory as
    // it is now, which is what makes the slot valid.
    slot.address = kVram;
    slot.width = slot.height = 16;
    slot.size = 16 * 16 * 4;
    slot.live = 1;
    slot.hash = pica_vk_hash_range(kVram, slot.size);
    set_unit(0, kVram, 16, 16, 0, 0);
    int full = 0;
    EXPECT_EQ(pica_vk_texture(0, &full), slot.image.view);
    set_unit(0, kVram, 16, 16, 1, 0);
    EXPECT_NE(pica_vk_texture(0, &full), slot.image.view) << "another format";
    set_unit(0, kVram, 16, 16, 0, 0);
    // Changed: noticed at the next list, and the texture entry serves.
    guest_base[kVram] ^= 1;
    EXPECT_EQ(pica_vk_texture(0, &full), slot.image.view) << "checked once per list";
    pica_vk_end_list();
    VkImageView view = pica_vk_texture(0, &full);
    EXPECT_NE(view, slot.image.view);
    // A slot whose bytes have changed is given up for good, not merely passed over for this
    // lookup.
    EXPECT_EQ(slot.live, 0u);
    ASSERT_NE(entry_at(kVram), nullptr);
    pica_vk_end_list();
}

// An RGBA8 picture in the tiled layout, no two corners alike.
void put_tiled(uint32_t address, uint32_t width, uint32_t height, uint32_t seed) {
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            // tiled_pixel turns a picture position into the pixel's index in tiled memory. The
            // four bytes are in guest order, A, B, G, R, so g[3] is red.
            uint8_t *g = guest_base + address + kdtest::tiled_pixel(width, height, x, y) * 4;
            g[0] = static_cast<uint8_t>(255 - x * 3 - seed);
            g[1] = static_cast<uint8_t>(y * 5 + seed);
            g[2] = static_cast<uint8_t>(x * 7 + y * 11);
            g[3] = static_cast<uint8_t>(x * y + 3 * seed);
        }
}

// Drawn in the open batch; once that is submitted its picture waits on the
// GPU for its download.
PicaVkSurface *pending_target(uint32_t address, uint32_t width, uint32_t height, uint32_t format = 0) {
    // The picture is drawn, not uploaded, which is what gives the target a pending download when
    // the list ends.
    return kdtest::pica_vk_drawn_target(address, width, height, format);
}

// Moves on by one character after a match, so overlapping matches count as well.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Tiles 0..15 of the texture lie in a target whose picture is only on the
// GPU, 16..31 in guest memory: the texture is the target's half and the
// memory's half, without waiting for the download.
TEST_F(VkTextures, AssembledTileByTileFromATargetAndGuestMemory) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // The target fills 0x2000 bytes from kVram. The texture starts in its middle and ends 0x1000
    // bytes behind it, so it is 16 tiles of the target and 16 of plain memory, at 256 bytes a
    // tile.
    const uint32_t tex = kVram + 0x1000;
    put_tiled(kVram, 64, 32, 1);
    put_tiled(kVram + 0x2000, 64, 16, 9);
    // The right answer is saved before the target's bytes are overwritten below. Were the texture
    // read from guest memory, the 0xEE bytes would show up in its first half.
    std::vector<uint8_t> truth(guest_base + tex, guest_base + tex + 0x2000);
    PicaVkSurface *s = pending_target(kVram, 64, 32);
    ASSERT_NE(s, nullptr);
    pica_vk_end_list();
    ASSERT_EQ(s->download_pending, 1u);
    // Only the GPU has the target's picture.
    std::memset(guest_base + kVram, 0xEE, 0x2000);
    pica_vk_batch_open();
    set_unit(0, tex, 64, 32, 0, 0);
    pica_vk_test_set_trace(1);
    testing::internal::CaptureStderr();
    int full = 0;
    VkImageView view = pica_vk_texture(0, &full);
    VkImageView again = pica_vk_texture(0, &full);
    // Drawn into again, its picture still on the GPU: assembled anew.
    s->draw_stamp = ++pica_vk_cache().change_stamp;
    VkImageView redone = pica_vk_texture(0, &full);
    std::string err = testing::internal::GetCapturedStderr();
    pica_vk_test_set_trace(0);
    EXPECT_EQ(full, 0);
    ASSERT_NE(view, VK_NULL_HANDLE);
    EXPECT_EQ(again, view) << "nothing changed: reused";
    // Three lookups but two assemblies: the second lookup finds nothing changed, and the third
    // follows a new draw stamp on the target.
    EXPECT_EQ(count_of(err, "vk: texture 1f001000 64x32 assembled tile by tile on the GPU (16 of 32 tiles from its "
                            "images)"),
              2u)
        << err;
    EXPECT_NE(redone, VK_NULL_HANDLE);
    EXPECT_EQ(entry_at(tex), nullptr) << "no upload from guest memory";
    // Still pending, so the texture came from the GPU without stopping for the download.
    EXPECT_EQ(s->download_pending, 1u) << "the download was not waited for";
    // Assembled pictures are kept apart from the texture entries, so the image is asked for by its
    // guest address.
    VkImage image = pica_vk_texture_assembly_image(tex);
    ASSERT_NE(image, VK_NULL_HANDLE);
    pica_vk_end_list();
    std::vector<uint8_t> got = read_level(image, 64, 32, 0);
    kdtest::Picture actual(64, 32), expected(64, 32);
    actual.rgba = got;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint8_t *g = truth.data() + kdtest::tiled_pixel(64, 32, x, y) * 4;
            // The tile bytes are A, B, G, R and the picture wants R, G, B, A, so they are handed
            // over in reverse.
            expected.set(static_cast<int>(x), static_cast<int>(y), g[3], g[2], g[1], g[0]);
        }
    EXPECT_EQ(kdtest::compare_pictures("vk-texture-assembled", actual, expected, 0, true), "");
    // Once the download has landed, guest memory serves.
    if (s->download_pending)
        pica_vk_land_download(s);
    // With the download landed the target no longer holds anything that memory lacks. The same
    // texture must now be uploaded in the normal way, giving an entry and no assembly line.
    pica_vk_batch_open();
    pica_vk_test_set_trace(1);
    testing::internal::CaptureStderr();
    EXPECT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    err = testing::internal::GetCapturedStderr();
    pica_vk_test_set_trace(0);
    EXPECT_EQ(count_of(err, "assembled tile by tile"), 0u) << err;
    EXPECT_NE(entry_at(tex), nullptr);
    pica_vk_end_list();
}

// Which way a texture over targets waiting for their downloads is served.
TEST_F(VkTextures, TargetsWaitingForTheirDownloads) {
    struct Row {
        const char *what;
        const char *switch_name;
        uint32_t tex, width, height;
        // In row 1 the texture covers 0x800 to 0x17FF and the newer target begins at 0x1000, so
        // each target gives 8 of the 16 tiles. In row 2 the RGB565 target lies under the texture's
        // second half. Its pixels cannot stand for RGBA8 tiles, and the texture is uploaded
        // instead.
        int second; // 0 none, 1 a newer RGBA8 target over the texture, 2 an RGB565 one past the first
        // Only the start of the trace line, so a row need not know the rest of the text.
        const char *line; // expected trace text, "" none
        int uploaded;
    } rows[] = {
        {"the same address and width", nullptr, kVram, 64, 16, 0, "vk: texture 1f000000 64x16 from the target 1f000000 64x32", 0},
        {"held by the newest", nullptr, kVram + 0x800, 64, 16, 0, "vk: texture 1f000800 64x16 from the target 1f000000 64x32", 0},
        {"a newer target over it", nullptr, kVram + 0x800, 64, 16, 1, "vk: texture 1f000800 64x16 assembled tile by tile on the GPU (16 of 16", 0},
        {"assembly off", "TRV_VK_NO_OVERTAKE", kVram + 0x1000, 64, 32, 0, "", 1},
        {"a tile no GPU image can give", nullptr, kVram + 0x1000, 64, 32, 2, "", 1},
    };
    // Every row starts a device of its own and tears it down again, so that no target, texture or
    // stamp of one row can decide the next.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        env_switch_test_clear();
        // Set before the start, after the clearing, so that a row sees only its own switch.
        if (r.switch_name)
            env_switch_test_override(r.switch_name, "1");
        if (!start())
            KDTEST_MISSING("no Vulkan device");
        put_tiled(kVram, 64, 32, 1);
        put_tiled(kVram + 0x2000, 64, 16, 9);
        PicaVkSurface *s = pending_target(kVram, 64, 32);
        ASSERT_NE(s, nullptr);
        if (r.second == 1) {
            // Made after the first target and therefore newer. Where the two overlap, the newer
            // picture is the one that counts.
            ASSERT_NE(pending_target(kVram + 0x1000, 64, 16), nullptr);
        } else if (r.second == 2) {
            ASSERT_NE(pending_target(kVram + 0x2000, 64, 16, 2), nullptr);
        }
        pica_vk_end_list();
        pica_vk_batch_open();
        set_unit(0, r.tex, r.width, r.height, 0, 0);
        pica_vk_test_set_trace(1);
        testing::internal::CaptureStderr();
        int full = 0;
        VkImageView view = pica_vk_texture(0, &full);
        std::string err = testing::internal::GetCapturedStderr();
        pica_vk_test_set_trace(0);
        EXPECT_NE(view, VK_NULL_HANDLE);
        EXPECT_EQ(full, 0);
        if (*r.line) {
            EXPECT_NE(err.find(r.line), std::string::npos) << err;
        }
        // Compares both ways: the word must be there when the row expects it and must be absent
        // when it does not.
        EXPECT_EQ(err.find("assembled") != std::string::npos, std::string(r.line).find("assembled") != std::string::npos)
            << err;
        // An entry exists only if the texture was uploaded from guest memory, so this tells the
        // upload from the two GPU paths.
        EXPECT_EQ(entry_at(r.tex) != nullptr, r.uploaded != 0) << err;
        pica_vk_end_list();
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        // The fixture does this only at the end of the test, but the next row needs clean memory
        // now.
        guest_zero_range(kVram, 0x400000);
    }
}

void *make_record(const std::vector<uint8_t> &pixels, uint32_t w, uint32_t h) {
    void *made = nullptr;
    // As a texture-pack worker does.
    std::thread worker([&] { made = pica_vk_pack_upload(pixels.data(), w, h); });
    // Waits for the worker, so the record is complete before the query hands it out.
    worker.join();
    return made;
}

// Follows one texture through the three ways a pack can answer: not ready, ready as pixels, and
// ready as a handle prepared elsewhere.
TEST_F(VkTextures, PackReplacementNotReadyThenPixelsThenHandle) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    FakePack &f = fake_pack();
    {
        // Held in a small scope, because the lookups below take the same lock inside the fake pack
        // functions and would hang otherwise.
        std::lock_guard<std::mutex> hold(f.lock);
        EXPECT_NE(f.upload, nullptr) << "the start registers the pack callbacks";
        EXPECT_NE(f.release, nullptr);
    }
    std::vector<uint8_t> pixels(256 * 256 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7);
    // Loads the fake pack for the next step and starts its answers from the beginning. It takes
    // the lock itself, so it must not be called with the lock held.
    auto script = [&](std::vector<int> answers) {
        std::lock_guard<std::mutex> hold(f.lock);
        f.active = 1;
        f.lookup_answer = 0xABCD;
        f.query_answers = std::move(answers);
        f.query_at = 0;
        f.pixels = pixels;
        f.width = f.height = 256;
        f.make_handle = make_record;
    };
    // The first query gives 0, not ready, and the next one 1, pixels. The texture is drawn with
    // its own picture until the replacement is there.
    script({0, 1});
    env_switch_test_override("TRV_TEXPACK_TRACE", "1");
    std::memset(guest_base + kVram, 0x44, 64 * 64 * 4);
    set_unit(0, kVram, 64, 64, 0, 0);
    int full = 0;
    testing::internal::CaptureStderr();
    VkImageView own = pica_vk_texture(0, &full);
    uint32_t extra = 9;
    EXPECT_EQ(pica_vk_texture_replaced(0, &extra), 0) << "not ready yet";
    VkImageView replaced = pica_vk_texture(0, &full);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(replaced, own);
    EXPECT_EQ(pica_vk_texture_replaced(0, &extra), 1);
    // 256 / 64 = 4 is two halvings, so the sampler needs two levels more than the game asked for.
    EXPECT_EQ(extra, 2u) << "a 256 x 256 replacement of 64 x 64";
    EXPECT_EQ(err, "texpack: 1f000000 64x64 fmt 0 levels 1 -> 256x256 (3 levels) key 000000000000ABCD\n");
    pica_vk_end_list();
    // The replacement has an image of its own beside the texture's, with the pack's pixels
    // unchanged in level 0.
    EXPECT_EQ(read_level(entry_at(kVram)->pack_image.image, 256, 256, 0), pixels);

    // Changed: the replacement is dropped; the next one comes as a handle
    // made on another thread.
    script({2});
    // The list was ended above, so the new bytes are noticed at the next lookup. The old
    // replacement belonged to the old picture and has to go before the pack is asked again.
    std::memset(guest_base + kVram, 0x55, 64 * 64 * 4);
    testing::internal::CaptureStderr();
    pica_vk_texture(0, &full);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pica_vk_texture_replaced(0, &extra), 1);
    EXPECT_NE(err.find("changed: its replacement dropped"), std::string::npos) << err;
    EXPECT_NE(err.find("(3 levels, prepared)"), std::string::npos) << err;
    pica_vk_end_list();
    EXPECT_EQ(read_level(entry_at(kVram)->pack_image.image, 256, 256, 0), pixels);
    // A record holds every level down to 1 x 1.
    std::vector<uint8_t> flat(256 * 256 * 4, 0x80);
    PackUploadRecord *r = pica_vk_pack_upload(flat.data(), 256, 256);
    ASSERT_NE(r, nullptr);
    // 256, 128, 64, 32, 16, 8, 4, 2, 1: nine levels.
    EXPECT_EQ(r->levels, 9u);
    // The test made this record itself and no texture took it over, so it has to release it.
    // Releasing null is allowed, as the next line shows.
    pica_vk_pack_release(r);
    pica_vk_pack_release(nullptr);
    EXPECT_EQ(pica_vk_pack_upload(flat.data(), 0, 4), nullptr);
    std::lock_guard<std::mutex> hold(f.lock);
    ASSERT_FALSE(f.lines.empty());
    // Using a replacement touches its pack entry, so the pack learns that it is still wanted.
    EXPECT_EQ(f.lines.back(), "touch 000000000000abcd");
}

// What the texture cache asked of the button icons, in order.
struct IconAsks {
    // Calls as text, so that one comparison checks their number, order and arguments.
    std::vector<std::string> lines;
    std::vector<uint8_t> patched; // the pixels the last patch received (RGBA8)
};
// The hooks are plain function pointers and can carry no state, so what they were asked is kept
// here.
IconAsks g_icon_asks;

// The answer 3 is a mark the test can follow: it has to come back as the kind in ask_patch.
int32_t ask_classify(const uint8_t *, uint32_t width, uint32_t height, uint32_t format) {
    g_icon_asks.lines.push_back("classify " + std::to_string(width) + "x" + std::to_string(height) + " fmt " +
                                std::to_string(format));
    return 3;
}
void ask_patch(int32_t kind, uint8_t *pixels, uint32_t width, uint32_t height) {
    g_icon_asks.lines.push_back("patch " + std::to_string(kind) + " " + std::to_string(width) + "x" +
                                std::to_string(height));
    // Copied, because the pixels belong to the caller and are only looked at after the lookup has
    // returned.
    g_icon_asks.patched.assign(pixels, pixels + size_t{width} * height * 4);
}
// A fixed generation, which must turn up in the texture's entry.
int32_t ask_generation() { return 5; }

// One texture with everything against it: the pack does not know it, an icon patch applies to it
// and a dump is wanted. The test checks that these do not disturb each other and that a second
// lookup repeats none of them.
TEST_F(VkTextures, UnknownPackAndIconPatchAndDumpOffers) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // Static, because the renderer keeps the pointer until TearDown clears it, and that runs after
    // this function's locals are gone.
    static const PicaVkIconHooks hooks{ask_classify, ask_patch, ask_generation};
    g_icon_asks = {};
    pica_vk_test_set_icon_hooks(&hooks);
    FakePack &f = fake_pack();
    {
        std::lock_guard<std::mutex> hold(f.lock);
        f.active = 1;
        f.lookup_answer = 0x77;
        f.query_answers = {-1};
        f.dump_generation = 1;
    }
    for (uint32_t i = 0; i < 8 * 8 * 4; ++i)
        guest_base[kVram + i] = static_cast<uint8_t>(i);
    set_unit(0, kVram, 8, 8, 0, 0);
    int full = 0;
    pica_vk_texture(0, &full);
    pica_vk_texture(0, &full);
    uint32_t extra;
    EXPECT_EQ(pica_vk_texture_replaced(0, &extra), 0);
    // With the pack hash cleared the second lookup has nothing to query, so the list of calls
    // below holds a single query.
    EXPECT_EQ(entry_at(kVram)->pack, 0u) << "-1 clears the pack hash";
    std::vector<uint8_t> want(8 * 8 * 4);
    pica_texture_decode(kVram, 0, 8, 8, reinterpret_cast<PicaTexel *>(want.data()));
    EXPECT_EQ(g_icon_asks.patched, want) << "the patch gets the decoded picture";
    EXPECT_EQ(g_icon_asks.lines, (std::vector<std::string>{"classify 8x8 fmt 0", "patch 3 8x8"}))
        << "classified once, patched at its one upload";
    EXPECT_EQ(entry_at(kVram)->icon_generation, 5);
    char key[32];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(entry_at(kVram)->hash));
    // The expected order is lookup, dump offer, query. The query asks for no handle: a finished
    // image could not be patched any more, while pixels can.
    std::vector<std::string> expected = {std::string("lookup ") + key + " 8x8 fmt 0",
                                         std::string("dump ") + key + " 8x8 fmt 0", "query 0000000000000077 want 0"};
    std::lock_guard<std::mutex> hold(f.lock);
    EXPECT_EQ(f.lines, expected) << "one dump offer per generation, no handle for an icon texture";
}

// Returns a value that is not null and is not a pipeline either. It serves only to count builds,
// so nothing may bind it or pass it to Vulkan.
VkPipeline stand_in_pipeline(const PipelineKey &) { return reinterpret_cast<VkPipeline>(uintptr_t{0x5150}); }

// The icon state, the bindings and the game selection as a test left them,
// put back.
void kernel_region_replace_for_tests() {
    // The function called here expects the kernel lock to be held by its caller.
    std::lock_guard<std::mutex> lock(kernel_lock());
    kernel_region_replace_locked(nullptr, 0);
}

// Reads the selected game when it is constructed and puts it back when the test ends, also when an
// assertion leaves the test early. It must therefore be declared before the test changes the
// selection.
struct IconsRestore {
    int first_game = kd_first_game.load();
    ~IconsRestore() {
        icons_test_set_sheet_hash(1, 0);
        icons_test_reset();
        input_bindings_test_reset();
        kd_first_game.store(first_game);
    }
};

// Binds the first two pad buttons as given and leaves the other two on their own codes. (0, 1) is
// the plain order and (1, 0) swaps the first pair.
void face_pads(int32_t a, int32_t b) {
    const int32_t codes[4] = {a, b, 2, 3};
    for (int i = 0; i < 4; ++i)
        input_word_set(input_pad_bindings()[i], codes[i]);
}

// A first-game icon sheet goes up patched for the player's pad; a rebind
// raises the icon generation once, and the next use uploads it again,
// patched the new way.
TEST_F(VkTextures, AnIconSheetIsUploadedPatchedAndAgainAfterARebind) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    IconsRestore restore;
    // Selects the first game, which is read by the icon code when it decides what a texture is.
    kd_first_game.store(1);
    input_bindings_test_reset();
    icons_test_reset();
    kdtest::SheetPicture sheet = kdtest::make_sheet(1);
    std::vector<uint8_t> texels = kdtest::pica_texels(sheet, 5);
    guest_copy_to(kVram, texels.data(), texels.size());
    // Icon sheets are known by the hash of their texels. The sheet here is made up, so its hash is
    // registered in place of the real one.
    icons_test_set_sheet_hash(1, CityHash64(texels.data(), texels.size()));
    // Xbox in play, A and B swapped.
    face_pads(1, 0);
    // Layouts, bindings and style are all set before the first lookup, so the first upload is
    // already the patched one.
    icons_set_layouts(0, 0);
    icons_set_style(kIconStyleXbox);
    set_unit(0, kVram, 512, 256, 5, 0);
    int full = 0;
    ASSERT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    pica_vk_end_list();
    PicaVkTexEntry *e = entry_at(kVram);
    ASSERT_NE(e, nullptr);
    // The entry keeps the class found at the lookup. Here it is 1, and the entry is patched on its
    // way to the GPU.
    EXPECT_EQ(e->icon_class, 1);
    const kdtest::SheetLayout &l = kdtest::sheet_layout(1);
    auto cell = [](const kdtest::SheetPicture &p, const kdtest::SheetCell &c) {
        return kdtest::crop(p, c.x, c.y, c.w, c.h);
    };
    // Brings the image back into the form of the made-up sheet, so that single cells can be cut
    // out and compared.
    kdtest::SheetPicture got = kdtest::from_patch_image(read_level(e->image.image, 512, 256, 0), 512, 256);
    EXPECT_EQ(cell(got, l.face[0]), cell(sheet, l.face[1])) << "the A cell shows the B artwork";
    EXPECT_EQ(cell(got, l.face[1]), cell(sheet, l.face[0]));
    // The third face button and a shoulder button were not rebound, so their cells must keep the
    // artwork they had.
    EXPECT_EQ(cell(got, l.face[2]), cell(sheet, l.face[2]));
    EXPECT_EQ(cell(got, l.shoulder[0]), cell(sheet, l.shoulder[0]));

    int32_t generation = icons_generation();
    face_pads(0, 1);
    // Setting the same style again is what makes the icon code notice the new bindings. The guest
    // bytes are unchanged, so the raised generation alone causes the second upload.
    icons_set_style(kIconStyleXbox);
    EXPECT_EQ(icons_generation(), generation + 1) << "one bump for the rebind";
    uint64_t uploads = g_vk_render_stats.texture_uploads.load();
    ASSERT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    pica_vk_end_list();
    EXPECT_EQ(g_vk_render_stats.texture_uploads.load(), uploads + 1) << "uploaded again";
    e = entry_at(kVram);
    // The entry now holds the new generation, which is what stops the following lookup from
    // uploading a third time.
    EXPECT_EQ(e->icon_generation, generation + 1);
    got = kdtest::from_patch_image(read_level(e->image.image, 512, 256, 0), 512, 256);
    EXPECT_EQ(cell(got, l.face[0]), cell(sheet, l.face[0])) << "A on A again: the sheet's own artwork";
    EXPECT_EQ(cell(got, l.face[1]), cell(sheet, l.face[1]));
    // Nothing changed since: the next use uploads nothing.
    ASSERT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    pica_vk_end_list();
    EXPECT_EQ(g_vk_render_stats.texture_uploads.load(), uploads + 1);
    guest_zero_range(kVram, texels.size());
}

// A second-game font page goes up patched: against the same page uploaded
// with no style, only its glyph rectangles differ; a rebind raises the icon
// generation and the next use uploads it again, patched the new way.
TEST_F(VkTextures, AFontPageIsUploadedPatchedAndAgainAfterARebind) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // Declared before glyphs_restore and so destroyed after it: the glyph state is reset first,
    // then the icon state under it.
    IconsRestore restore;
    // Puts back the glyph state, its clock, the kernel region and the guest memory the font
    // fixture used. That memory lies outside the range the fixture's TearDown clears.
    struct GlyphsRestore {
        ~GlyphsRestore() {
            icons_glyph_test_reset();
            icons_glyph_test_set_ticks(0);
            kernel_region_replace_for_tests();
            guest_zero_range(kdtest::kGlyphTable, 155648 * 4);
            guest_zero_range(kdtest::kGlyphHeap, 0x00400000);
        }
    } glyphs_restore;
    kd_first_game.store(0);
    input_bindings_test_reset();
    icons_test_reset();
    icons_glyph_test_reset();
    // Gives the glyph code a fixed clock, so that its decisions do not depend on when the test
    // runs.
    icons_glyph_test_set_ticks(1000);
    icons_set_layouts(0, 0);
    kdtest::GlyphPageFixture f = kdtest::glyph_page_fixture();
    // The texture unit is pointed at kVram below, so the fixture's page has to be there for the
    // glyph code to know it.
    ASSERT_EQ(f.page_address, kVram);
    std::vector<uint8_t> texels(256 * 256);
    // The second term makes the rows of 256 bytes differ from one another, so a patch that writes
    // to the wrong place changes something.
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = static_cast<uint8_t>(i * 37 + (i >> 8));
    guest_copy_to(kVram, texels.data(), texels.size());
    set_unit(0, kVram, 256, 256, 8, 0);
    int full = 0;
    // Looks the page up, ends the list so that the upload is carried out, and returns the picture.
    // Without an entry it returns an empty picture after noting the failure.
    auto upload = [&] {
        EXPECT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
        pica_vk_end_list();
        PicaVkTexEntry *e = entry_at(kVram);
        EXPECT_NE(e, nullptr);
        return e ? read_level(e->image.image, 256, 256, 0) : std::vector<uint8_t>();
    };
    // Taken before any style is set and used as the unpatched picture to compare with.
    std::vector<uint8_t> plain = upload();
    ASSERT_EQ(entry_at(kVram)->icon_class, 256);
    // The glyph rectangles are in texture coordinates from 0 to 1, and 256 turns them into pixels.
    // The right and lower edges do not belong to the rectangle.
    auto inside = [&](uint32_t x, uint32_t y) {
        for (const kdtest::FixtureGlyph &g : f.glyphs)
            if (x >= g.u0 * 256 && x < g.u1 * 256 && y >= g.v0 * 256 && y < g.v1 * 256)
                return true;
        return false;
    };
    // Counts differing pixels in two groups, returning those outside the glyph rectangles and
    // storing those inside through the pointer. A correct patch gives 0 outside and more than 0
    // inside.
    auto compare = [&](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, uint32_t *in) {
        uint32_t outside = 0;
        *in = 0;
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                size_t at = (size_t{y} * 256 + x) * 4;
                if (std::memcmp(&a[at], &b[at], 4) != 0)
                    ++(inside(x, y) ? *in : outside);
            }
        return outside;
    };
    // Binds the first action to the Q key. The keyboard style then shows this letter in place of
    // the button glyph.
    input_word_set(input_key_bindings()[0], int32_t{'q'});
    int32_t generation = icons_generation();
    icons_set_style(kIconStyleKeyboard);
    ASSERT_GT(icons_generation(), generation);
    std::vector<uint8_t> q = upload();
    uint32_t in = 0;
    EXPECT_EQ(compare(plain, q, &in), 0u) << "only the glyph rectangles change";
    EXPECT_GT(in, 0u);

    generation = icons_generation();
    input_word_set(input_key_bindings()[0], int32_t{'e'});
    icons_set_style(kIconStyleKeyboard);
    EXPECT_EQ(icons_generation(), generation + 1) << "one bump for the rebind";
    uint64_t uploads = g_vk_render_stats.texture_uploads.load();
    std::vector<uint8_t> e = upload();
    EXPECT_EQ(g_vk_render_stats.texture_uploads.load(), uploads + 1) << "uploaded again";
    // Both pictures are patched, so they too may differ only inside the rectangles.
    EXPECT_EQ(compare(q, e, &in), 0u);
    EXPECT_GT(in, 0u) << "the A glyph shows E now";
}

// A slow list names what the GX thread did while its batch was open: the
// pipelines built there, the vertex shaders the generator made, the texture
// and target uploads, each with its time; the next list starts from nothing.
TEST_F(VkTextures, ASlowListNamesTheWorkOfItsBatch) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    // Starts from clean list statistics, so that earlier tests do not influence what is printed
    // here.
    pica_vk_test_reset_list_ends();
    std::memset(guest_base + kVram, 0x5A, 16 * 16 * 4);
    set_unit(0, kVram, 16, 16, 0, 0);
    int full = 0;
    ASSERT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    ASSERT_TRUE(st.open);
    PicaVkSurface *target = pica_vk_surface_get(kVram + 0x100000, 64, 32, 0, 0);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(pica_vk_surface_upload(target, 0), 0);
    pica_vk_test_set_pipeline_builder(stand_in_pipeline);
    // Emptied so that the key below is not found and has to be built, which is what the slow line
    // counts.
    pica_vk_test_pipeline_table_reset();
    PipelineKey key;
    // Clears the padding between the fields as well, so that the key has the same bytes in each
    // run.
    std::memset(&key, 0, sizeof key);
    key.vertex_module = 0x5150;
    EXPECT_NE(pica_vk_pipeline_get(key, 1, 0), nullptr);
    pica_vk_test_pipeline_table_reset();
    pica_vk_test_set_pipeline_builder(nullptr);
    // Two modules the shader generator made meanwhile, 3 ms of compiling.
    g_vs_compile_counts.compiled.fetch_add(2);
    g_vs_compile_counts.compile_us.fetch_add(3000);
    // Moves the start of the batch 60 ms into the past, so the list counts as slow without the
    // test having to wait.
    st.batch_start_ms -= 60;
    testing::internal::CaptureStderr();
    pica_vk_end_list();
    std::string line = testing::internal::GetCapturedStderr();
    // The shader counters are shared with the rest of the program, so the added amounts are taken
    // off again. This comes before the assertions, which could leave the test early.
    g_vs_compile_counts.compiled.fetch_sub(2);
    g_vs_compile_counts.compile_us.fetch_sub(3000);
    std::smatch m;
    // The times measured for real work may be anything, so they are matched as numbers. The counts
    // and the 3 ms added above are fixed.
    ASSERT_TRUE(std::regex_match(line, m,
                                 std::regex("pica_vk: slow list ([0-9]+) ms: new pipelines 1 \\([0-9]+ ms\\), vertex "
                                            "shaders 2 \\(3 ms\\), texture uploads 1 \\([0-9]+ ms\\), target uploads "
                                            "1 \\([0-9]+ ms\\), draws 0, passes 0\n")))
        << line;
    EXPECT_GE(std::stoi(m[1].str()), 60);
    // A second slow list with no work in it. Its zeros show that the counters were started anew
    // with the batch, even though the totals for shaders are kept elsewhere.
    pica_vk_batch_open();
    st.batch_start_ms -= 60;
    testing::internal::CaptureStderr();
    pica_vk_end_list();
    line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find(": new pipelines 0 (0 ms), vertex shaders 0 (0 ms), texture uploads 0 (0 ms), target "
                        "uploads 0 (0 ms), draws 0, passes 0\n"),
              std::string::npos)
        << line;
    pica_vk_test_reset_list_ends();
}

// Uploads go into the GX statistics' texture time only with TRV_GX_STATS.
TEST_F(VkTextures, UploadsTimedIntoTheGxStatisticsWhenAsked) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // The same texture is used in both rounds. Only its bytes change, so both rounds make one
    // upload and differ in the switch alone.
    set_unit(0, kVram, 32, 32, 0, 0);
    // The statistics belong to the whole program, so the value is kept here and stored back at the
    // end.
    int64_t kept = g_pica_vk_gx_times.texture_ns.load();
    // The null round comes first and leaves the switch unset. The upload must then not be timed at
    // all, so the total has to stay exactly equal.
    for (const char *stats : {static_cast<const char *>(nullptr), "1"}) {
        SCOPED_TRACE(stats ? "TRV_GX_STATS=1" : "TRV_GX_STATS unset");
        env_switch_test_override("TRV_GX_STATS", stats);
        // New bytes in a new list: hashed again, uploaded again.
        pica_vk_end_list();
        // The two rounds use different bytes. With equal ones the second lookup would find the
        // hash unchanged and upload nothing.
        std::memset(guest_base + kVram, stats ? 0x61 : 0x16, 32 * 32 * 4);
        uint64_t uploads = g_vk_render_stats.texture_uploads.load();
        int64_t before = g_pica_vk_gx_times.texture_ns.load();
        int full = 0;
        ASSERT_NE(pica_vk_texture(0, &full), VK_NULL_HANDLE);
        EXPECT_EQ(g_vk_render_stats.texture_uploads.load(), uploads + 1);
        if (stats)
            EXPECT_GT(g_pica_vk_gx_times.texture_ns.load(), before);
        else
            EXPECT_EQ(g_pica_vk_gx_times.texture_ns.load(), before);
    }
    g_pica_vk_gx_times.texture_ns.store(kept);
}

// Dumps one texture to a PAM file and has an independent reader take the file apart, so an error
// in the header cannot be hidden by the same error in a reader written here.
TEST_F(VkTextures, PamDumpReadBackByPython) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    kdtest::TempTree tree;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The dump files are written to the working directory, so the test moves into a temporary one
    // and goes back before it checks anything else.
    ASSERT_EQ(chdir(tree.path().c_str()), 0);
    pica_vk_texture_test_reset_dumps();
    // Names the one guest address to dump. The second texture below has another address and must
    // leave no file.
    env_switch_test_override("TRV_VK_DUMPTEX", "x1f000100");
    for (uint32_t i = 0; i < 16 * 8 * 2; ++i)
        guest_base[kVram + 0x100 + i] = static_cast<uint8_t>(i * 3);
    set_unit(0, kVram + 0x100, 16, 8, 3, 0);
    int full = 0;
    pica_vk_texture(0, &full);
    set_unit(0, kVram + 0x1000, 8, 8, 0, 0);
    pica_vk_texture(0, &full);
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_FALSE(tree.exists("tex_1f001000_01.pam")) << "only the named address";
    ASSERT_TRUE(tree.exists("tex_1f000100_00.pam"));
    // Splits the file at the end of its header, turns the header lines into a table and prints the
    // fields followed by the pixels in hexadecimal.
    const char *reader = "import sys\n"
                         "d = open(sys.argv[1], 'rb').read()\n"
                         "head, body = d.split(b'ENDHDR\\n', 1)\n"
                         "f = dict(l.split(' ', 1) for l in head.decode().split('\\n')[1:] if l)\n"
                         "print(f['WIDTH'], f['HEIGHT'], f['DEPTH'], f['TUPLTYPE'], body.hex())\n";
    auto run = kdtest::run_process("/usr/bin/python3", {"-c", reader, tree.path() + "/tex_1f000100_00.pam"},
                                   {{"PATH", "/usr/bin:/bin"}}, "/");
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<uint8_t> decoded(16 * 8 * 4), rows;
    pica_texture_decode(kVram + 0x100, 3, 16, 8, reinterpret_cast<PicaTexel *>(decoded.data()));
    // The decoder's first row is the bottom of the picture, while a PAM file starts at the top, so
    // the rows are taken from 7 down to 0. A row is 16 x 4 = 64 bytes.
    for (uint32_t r = 8; r-- > 0;)
        rows.insert(rows.end(), decoded.begin() + r * 64, decoded.begin() + (r + 1) * 64);
    std::string hex;
    for (uint8_t b : rows) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(run.out, "16 8 4 RGB_ALPHA " + hex + "\n");
    pica_vk_texture_test_reset_dumps();
}

// Skipping both load and store of depth is right only if no draw in the pass uses depth, the
// device has the extension and the switch is off. Of the five rows only the first meets all three.
TEST(VkPassOps, DepthNoneOnlyForUnusedDepthWithTheExtensionAndNoSwitch) {
    struct Row {
        int work, ext, sw, none;
    } rows[] = {{0, 1, 0, 1}, {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}, {1, 0, 1, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(pica_vk_depth_ops_none(r.work, r.ext, r.sw), r.none) << r.work << r.ext << r.sw;
}

// What the stand-in draw saw: payload and the pass it fell in; each draw
// clears its own asymmetric rectangle of the colour target.
struct Replayed {
    // The draw's number and the pass it was replayed in, counted from 1.
    uint32_t payload, pass;
};
// Filled by record_draw during the replay, in replay order. The tests compare it with the order in
// which they queued the draws.
std::vector<Replayed> g_replayed;
uint32_t g_pass_seen;

// The draw's number rides in its index count.
void record_draw(const PicaVkDraw &d, VkPipeline *last) {
    // The replay hands over an empty pipeline at the start of a pass, which is how the passes are
    // counted here. Any other value will do afterwards, as no pipeline is really bound.
    if (*last == VK_NULL_HANDLE) {
        ++g_pass_seen;
        *last = reinterpret_cast<VkPipeline>(uintptr_t{1});
    }
    uint32_t payload = d.index_count;
    g_replayed.push_back({payload, g_pass_seen});
    VkClearAttachment att{};
    att.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    // The red value tells which draw wrote a pixel: draw 0 gives 0.25 and draw 2 gives 0.75.
    att.clearValue.color = {{0.25f * static_cast<float>(payload + 1), 0, 1, 1}};
    VkClearRect rect{};
    // The number is taken modulo 4 to keep the rectangles inside the target: the largest starts at
    // (6, 3) and is 9 x 3, so it ends at column 15 and row 6. Neighbouring rectangles overlap, so
    // the order of the draws shows in the picture.
    uint32_t k = payload % 4; // inside a 32 x 16 target
    rect.rect = {{static_cast<int32_t>(2 * k), static_cast<int32_t>(k)}, {6 + k, 3}};
    rect.layerCount = 1;
    // Clears attachments inside a running pass, so this is valid only because the replay has begun
    // one before calling.
    vkCmdClearAttachments(pica_vk_state().b, 1, &att, 1, &rect);
}

struct VkReplay : VkTextures {
    void SetUp() override {
        VkTextures::SetUp();
        g_replayed.clear();
        g_pass_seen = 0;
        pica_vk_set_bind_and_draw(record_draw);
    }
    void TearDown() override {
        pica_vk_set_bind_and_draw(nullptr);
        pica_vk_test_set_vulkan11_mode(0);
        pica_vk_test_set_trace(0);
        VkTextures::TearDown();
    }
    // Queues a draw by hand. The payload goes into index_count, where record_draw reads it, and
    // work sets the depth test, which marks the pass as one that uses depth.
    static void queue(PicaVkSurface *color, PicaVkSurface *depth, uint32_t payload, uint32_t work = 1) {
        PicaVkDraw *d = pica_vk_queue_draw();
        ASSERT_NE(d, nullptr);
        *d = {};
        d->color = color;
        d->depth = depth;
        d->depth_test = static_cast<uint8_t>(work);
        d->index_count = payload;
    }
};

// Draws to one pair of targets are gathered into one pass even when draws to another target came
// between them. This saves passes on GPUs where starting one is costly, and it is allowed only
// while the result stays the same.
TEST_F(VkReplay, OnePassPerTargetRunInTheOrderOfFirstDraws) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    pica_vk_batch_open();
    PicaVkSurface *x = pica_vk_surface_get(0x18000000, 32, 16, 0, 0);
    PicaVkSurface *y = pica_vk_surface_get(0x18100000, 32, 16, 0, 0);
    PicaVkSurface *z = pica_vk_surface_get(0x18200000, 32, 16, 0, 1);
    PicaVkSurface *w = pica_vk_surface_get(0x18300000, 32, 16, 0, 1);
    ASSERT_TRUE(x && y && z && w);
    pica_vk_test_set_trace(1);
    uint32_t generation = pica_vk_replay_generation();
    testing::internal::CaptureStderr();
    queue(x, z, 0);
    queue(y, nullptr, 1);
    queue(x, z, 2);
    pica_vk_pass_begin();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vk: pass 18000000 32x16 fmt0 depth 18200000\n"
                   "vk: pass 18100000 32x16 fmt0 depth 00000000\n");
    // Draws 0 and 2 share x and z and are replayed together in pass 1. Draw 1 goes to another
    // colour target, so moving it behind draw 2 changes nothing.
    std::vector<std::pair<uint32_t, uint32_t>> got, want = {{0, 1}, {2, 1}, {1, 2}};
    for (const Replayed &r : g_replayed)
        got.push_back({r.payload, r.pass});
    EXPECT_EQ(got, want);
    EXPECT_EQ(pica_vk_queued_draws(), 0u);
    EXPECT_EQ(pica_vk_replay_generation(), generation + 1);

    g_replayed.clear();
    testing::internal::CaptureStderr();
    // Here all three draws write the same colour target with changing depth. Gathering 0 and 2
    // would put draw 2 before draw 1 in x's picture, so there must be three passes.
    queue(x, z, 0);
    queue(x, w, 1);
    queue(x, z, 2);
    pica_vk_pass_begin();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vk: pass 18000000 32x16 fmt0 depth 18200000\n"
                   "vk: pass 18000000 32x16 fmt0 depth 18300000\n"
                   "vk: pass 18000000 32x16 fmt0 depth 18200000\n");
    got.clear();
    for (const Replayed &r : g_replayed)
        got.push_back({r.payload, r.pass});
    // The pass counter was not reset, so these are passes 3, 4 and 5.
    want = {{0, 3}, {1, 4}, {2, 5}};
    EXPECT_EQ(got, want);
    pica_vk_test_set_trace(0);
    pica_vk_end_list();
}

// In the 1.1 mode a target's render pass that cannot begin loses the draw
// with a line, and the target's next draw tries again; the other targets'
// passes still replay.
TEST_F(VkReplay, ARenderPassThatCannotBeginLosesOnlyItsDraws) {
    // Only this mode makes framebuffer objects, and refusing them is how the test makes a pass
    // fail.
    if (!start(1))
        GTEST_SKIP() << "no Vulkan device";
    ASSERT_EQ(pica_vk_vulkan11_mode(), 1);
    pica_vk_batch_open();
    PicaVkSurface *x = pica_vk_surface_get(0x18000000, 32, 16, 0, 0);
    PicaVkSurface *y = pica_vk_surface_get(0x18100000, 32, 16, 0, 0);
    ASSERT_TRUE(x && y);
    queue(x, nullptr, 0);
    queue(y, nullptr, 1);
    queue(x, nullptr, 2);
    // Both of x's tries fail; y's pass is made.
    vk_framebuffer_test_refuse(2);
    testing::internal::CaptureStderr();
    pica_vk_pass_begin();
    std::string err = testing::internal::GetCapturedStderr();
    vk_framebuffer_test_refuse(0);
    EXPECT_EQ(err, "pica_vk: a render pass for 18000000 failed: its draws are lost\n"
                   "pica_vk: a render pass for 18000000 failed: its draws are lost\n");
    // Draws 0 and 2 of x were tried one after the other and both lost. The pass for y came after
    // them and was not harmed.
    ASSERT_EQ(g_replayed.size(), 1u);
    EXPECT_EQ(g_replayed[0].payload, 1u);
    // One refusal: the first draw is lost, the second begins the pass.
    g_replayed.clear();
    queue(x, nullptr, 3);
    queue(x, nullptr, 4);
    vk_framebuffer_test_refuse(1);
    testing::internal::CaptureStderr();
    pica_vk_pass_begin();
    err = testing::internal::GetCapturedStderr();
    vk_framebuffer_test_refuse(0);
    EXPECT_EQ(err, "pica_vk: a render pass for 18000000 failed: its draws are lost\n");
    ASSERT_EQ(g_replayed.size(), 1u);
    // Draw 3 used up the single refusal. Draw 4 began the pass anew and was replayed, so a failure
    // is not remembered against the target.
    EXPECT_EQ(g_replayed[0].payload, 4u);
    // Lost draws leave the queue as well; otherwise they would turn up again in the next replay.
    EXPECT_EQ(pica_vk_queued_draws(), 0u);
    pica_vk_end_list();
}

// A busy list queues thousands of draws before its replay: the queue starts
// with room for 4096 and doubles, and none is lost in the growing.
TEST_F(VkReplay, TheQueueStartsAt4096DrawsAndDoublesKeepingThemAll) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    // Frees the queue left by the start or by an earlier test, so that its first growth can be
    // seen.
    pica_vk_passes_destroy();
    pica_vk_batch_open();
    PicaVkSurface *x = pica_vk_surface_get(0x18000000, 32, 16, 0, 0);
    ASSERT_NE(x, nullptr);
    queue(x, nullptr, 0);
    EXPECT_EQ(pica_vk_queue_capacity(), 4096u);
    for (uint32_t i = 1; i < 4096; ++i)
        queue(x, nullptr, i);
    // Exactly full: 4096 draws fit, and only the next one makes the queue double.
    EXPECT_EQ(pica_vk_queue_capacity(), 4096u);
    queue(x, nullptr, 4096);
    EXPECT_EQ(pica_vk_queue_capacity(), 8192u);
    EXPECT_EQ(pica_vk_queued_draws(), 4097u);
    pica_vk_pass_begin();
    ASSERT_EQ(g_replayed.size(), 4097u);
    // The order has to survive the move to the larger memory, not just the number of draws.
    for (uint32_t i = 0; i < 4097; ++i)
        ASSERT_EQ(g_replayed[i].payload, i);
    pica_vk_end_list();
}

// A batch has room for the times of 48 passes. Further passes are drawn as usual and merely go
// untimed, so nothing is written past the end of the records.
TEST_F(VkReplay, TheFortyNinthPassIsNotTimed) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    pica_vk_batch_open();
    PicaVkState &st = pica_vk_state();
    if (!st.batches[st.current].queries)
        GTEST_SKIP() << "no timestamps";
    PicaVkSurface *x = pica_vk_surface_get(0x18000000, 32, 16, 0, 0);
    PicaVkSurface *z = pica_vk_surface_get(0x18200000, 32, 16, 0, 1);
    PicaVkSurface *w = pica_vk_surface_get(0x18300000, 32, 16, 0, 1);
    // Changing the depth target from draw to draw keeps the draws from being gathered, so 49 draws
    // make 49 passes. Every third one uses depth.
    for (uint32_t i = 0; i < 49; ++i)
        queue(x, i % 2 ? w : z, i, i % 3 == 0);
    pica_vk_pass_begin();
    EXPECT_EQ(g_pass_seen, 49u);
    PicaVkBatch &batch = st.batches[st.current];
    EXPECT_EQ(batch.timed_passes, 48u);
    // The kind is 1 for a pass whose depth was used and 0 for the others, here for passes 0, 3, 6
    // and so on.
    for (uint32_t n = 0; n < 48; ++n)
        EXPECT_EQ(batch.timed_kind[n], n % 3 == 0 ? 1 : 0) << "depth used by pass " << n;
    pica_vk_end_list();
}

// Draws the same three rectangles once in each mode and compares the two pictures byte for byte.
TEST_F(VkReplay, RenderPassModeGivesTheSamePicture) {
    std::vector<uint8_t> pictures[2];
    for (int mode = 0; mode < 2; ++mode) {
        if (mode) {
            // The mode is chosen when the device is started, so the first one has to be gone
            // completely before the second round.
            pica_vk_test_teardown();
            video_vk_test_unregister_device();
            pica_vk_test_reset();
        }
        if (!start(mode))
            KDTEST_MISSING("no Vulkan device");
        ASSERT_EQ(pica_vk_vulkan11_mode(), mode);
        pica_vk_batch_open();
        PicaVkSurface *x = pica_vk_surface_get(0x1F000000, 32, 16, 0, 0);
        PicaVkSurface *z = pica_vk_surface_get(0x1F200000, 32, 16, 0, 1);
        ASSERT_TRUE(x && z);
        // From guest memory, so that nothing undefined is loaded.
        std::memset(guest_base + 0x1F000000, 0, 32 * 16 * 4);
        std::memset(guest_base + 0x1F200000, 0, 32 * 16 * 4);
        ASSERT_EQ(pica_vk_surface_upload(x, 0), 0);
        ASSERT_EQ(pica_vk_surface_upload(z, 0), 0);
        // Draws 0 and 1 share a pass, and draw 2, without a depth target, has one of its own. The
        // rounds thus cover passes with and without a depth attachment.
        queue(x, z, 0);
        queue(x, z, 1, 0);
        queue(x, nullptr, 2);
        pica_vk_pass_begin();
        pica_vk_end_list();
        pictures[mode] = read_level(x->image.image, 32, 16, 0);
    }
    EXPECT_EQ(pictures[0], pictures[1]);
    // Draw 2 came last: its rectangle (4, 2) 8 x 3 holds its colour.
    const uint8_t *p = &pictures[0][(3 * 32 + 5) * 4];
    // Pixel (5, 3) lies in draw 2's rectangle, and 0.75 x 255 = 191.25 is stored as 191.
    EXPECT_EQ(p[0], 191);
    EXPECT_EQ(p[2], 255);
    // Draw 0 alone at (0, 0).
    p = &pictures[0][0];
    // 0.25 x 255 = 63.75, rounded to 64. No other rectangle reaches the corner.
    EXPECT_EQ(p[0], 64);
}

// Sampling a target in the batch that drew it needs no download when address, size and format
// agree: the image itself is bound. Its queued draws must be recorded first, or the texture would
// show the picture from before them.
TEST_F(VkReplay, ATextureEqualToATargetDrawnInTheBatchIsSampledFromIt) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    pica_vk_batch_open();
    PicaVkState &st = pica_vk_state();
    PicaVkSurface *x = pica_vk_surface_get(0x1F000000, 32, 16, 0, 0);
    PicaVkSurface *y = pica_vk_surface_get(0x1F100000, 32, 16, 0, 0);
    ASSERT_TRUE(x && y);
    // Another target is made the current one, so x is sampled while it is not being drawn into.
    pica_vk_cache().color = y;
    x->draw_sequence = st.sequence;
    queue(x, nullptr, 0);
    set_unit(0, 0x1F000000, 32, 16, 0, 0);
    int full = 0;
    EXPECT_EQ(pica_vk_texture(0, &full), x->image.view);
    EXPECT_EQ(full, 0);
    EXPECT_EQ(pica_vk_queued_draws(), 0u) << "the queue was replayed first";
    EXPECT_EQ(g_replayed.size(), 1u);
    // Half of it as another format: the batch must be submitted first.
    set_unit(0, 0x1F000000, 16, 16, 3, 0);
    // The bytes still belong to x, but in another format the image cannot stand for them. They
    // have to reach guest memory first, so the lookup gives nothing and asks for the batch to be
    // submitted.
    EXPECT_EQ(pica_vk_texture(0, &full), VK_NULL_HANDLE);
    EXPECT_EQ(full, 1);
    // Taken back before the list ends, as the test put the target there without a bind.
    pica_vk_cache().color = nullptr;
    pica_vk_end_list();
}

// Stops the build if the key's size changes, so that a new field or padding in it does not go
// unnoticed.
static_assert(sizeof(PicaTextureKey) == 32);

} // namespace
