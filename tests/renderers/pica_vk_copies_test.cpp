// GX copies on the GPU. Refusals over plain records (no device); on a
// lavapipe device under the validation layer: the shapes of the slots the
// copies make, and GX sequences run with the GPU copies and again with
// TRV_VK_NO_GPUCOPY and TRV_VK_NO_OVERTAKE, whose guest bytes after every
// write-back must equal those of the CPU's copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "renderers/pica_vk_testing.h"
#include "support/guest_tail.h"
#include "support/gx_copy_order.h"
#include "support/picture.h"
#include "support/pica_vk_start.h"
#include "support/tiled_layout.h"
#include "support/vk_renderer.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

constexpr uint32_t kAt = 0x18000000;
constexpr uint32_t kOut = 0x18100000;
// Stands for an image in records that never reach the GPU.
VkImage fake_image(uintptr_t n) { return reinterpret_cast<VkImage>(n); }

std::string reason() { return pica_vk_copy_reason() ? pica_vk_copy_reason() : ""; }

// ---- Refusals over plain records ----

struct PicaVkCopyRefusals : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_vk_test_clear_cache();
        pica_vk_set_copy_reason(nullptr);
    }
    void TearDown() override {
        env_switch_test_clear();
        pica_vk_test_clear_cache();
        pica_vk_set_copy_reason(nullptr);
        PicaVkState &s = pica_vk_state();
        s.open = 0;
        s.sequence = 0;
    }
};

// A pending copy of a 64 x 32 picture at kOut in a 96-pixel-wide slot: tile
// rows of 3072 bytes, the right 32 columns not held.
PicaVkCopySlot &put_slot(uint32_t width = 96, uint32_t height = 32, uint32_t held_width = 64,
                         uint32_t held_height = 32) {
    PicaVkCopySlot &s = pica_vk_cache().slots[3];
    s = {};
    s.address = kOut;
    s.width = width;
    s.height = height;
    s.size = width * height * 4;
    s.held_width = held_width;
    s.held_height = held_height;
    s.live = s.pending = 1;
    s.image.image = fake_image(0x1000);
    s.stamp = 5;
    pica_vk_cache().change_stamp = 10;
    return s;
}

// A target with a download pending, as the surface cache keeps it.
PicaVkSurface &put_surface(uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t stamp = 0) {
    PicaVkCache &c = pica_vk_cache();
    PicaVkSurface &t = c.surfaces[0];
    t = {};
    t.address = address;
    t.width = width;
    t.height = height;
    t.format = format;
    t.download_pending = 1;
    t.draw_stamp = stamp;
    c.count = 1;
    return t;
}

uint32_t line_word(uint32_t bytes, uint32_t gap) { return bytes / 16 | (gap / 16) << 16; }
// Input lines no shorter than the copies below.
const uint32_t kWhole = line_word(4096, 0);

TEST_F(PicaVkCopyRefusals, IntoACopyEachCheckInOrder) {
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t src, dst, size, in, out;
        const char *why;
    } rows[] = {
        {"an output gap of 0", [] { put_slot(); }, kAt, kOut + 2048, 4096, kWhole, line_word(1024, 0),
         "not whole tiles into a copy's lines"},
        {"size not a multiple of the line", [] { put_slot(); }, kAt, kOut + 2048, 4000, kWhole, line_word(1024, 2048),
         "not whole tiles into a copy's lines"},
        {"an input gap with short input lines", [] { put_slot(); }, kAt, kOut + 2048, 4096, line_word(256, 16),
         line_word(1024, 2048), "not whole tiles into a copy's lines"},
        {"a line off the 256-byte grid", [] { put_slot(); }, kAt, kOut + 2048, 4096, kWhole, line_word(1024 + 16, 2032),
         "not whole tiles into a copy's lines"},
        {"lines laid out of an input in one piece", [] { put_slot(); }, kAt, kOut + 2048, 4096, 0,
         line_word(1024, 2048), "not whole tiles into a copy's lines"},
        {"source off the grid", [] { put_slot(); }, kAt + 16, kOut + 2048, 4096, kWhole, line_word(1024, 2048),
         "not whole tiles into a copy's lines"},
        {"source inside the lines written", [] { put_slot(); }, kOut + 2048 + 4096, kOut + 2048, 4096, kWhole,
         line_word(1024, 2048), "overlapping"},
        {"no slot there", [] {}, kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048),
         "no copy put off there with those lines"},
        {"a slot of other lines", [] { put_slot(128, 32, 64, 32); }, kAt, kOut + 2048, 4096, kWhole,
         line_word(1024, 2048), "no copy put off there with those lines"},
        {"a slot written back already",
         [] { put_slot().pending = 0; }, kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048),
         "no copy put off there with those lines"},
        {"columns right of the held ones but not from row 0", [] { put_slot(); }, kAt, kOut + 2048 + 3072, 3072, kWhole,
         line_word(1024, 2048), "not the tiles a copy holds, nor the columns it left"},
        {"columns past the held ones not ending at the right edge", [] { put_slot(); }, kAt, kOut + 2048, 2048, kWhole,
         line_word(512, 2560), "not the tiles a copy holds, nor the columns it left"},
        {"a target drawn over the copy since",
         [] {
             put_slot();
             put_surface(kOut, 32, 32, 0, 9);
         },
         kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048), "a target drawn over the copy since"},
        {"a source tile in a target off the tile grid",
         [] {
             put_slot();
             put_surface(kAt, 20, 16, 0);
         },
         kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048),
         "a source tile off the grid, or a depth buffer read back over it"},
        {"its own image holds a source tile",
         [] {
             PicaVkCopySlot &s = put_slot();
             PicaVkCopySlot &from = pica_vk_cache().slots[5];
             from = s;
             from.address = kAt;
             from.width = from.held_width = 64;
             from.size = 64 * 32 * 4;
             from.stamp = 6;
         },
         kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048), "the copy is its own source"},
        {"a download at the destination off its grid",
         [] {
             put_slot();
             // RGB8: 192-byte tiles, the first line ends inside one.
             put_surface(kOut + 3008, 8, 8, 1, 2);
         },
         kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048), "a download not landed at the destination, off its grid"},
        {"another pending copy at the destination off its grid",
         [] {
             put_slot();
             PicaVkCopySlot &o = pica_vk_cache().slots[7];
             o = {};
             o.address = kOut + 2048 + 512;
             o.size = 0x180;
             o.width = 8;
             o.live = o.pending = 1;
         },
         kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048), "another copy put off at the destination, off its grid"},
    };
    for (const Row &r : rows) {
        pica_vk_test_clear_cache();
        r.setup();
        EXPECT_EQ(pica_vk_texcopy_into_copy(r.src, r.dst, r.size, r.in, r.out), 0) << r.what;
        EXPECT_EQ(reason(), r.why) << r.what;
        const PicaVkCopySlot &s = pica_vk_cache().slots[3];
        if (s.image.image) {
            EXPECT_EQ(s.stamp, 5u) << r.what << ": refused, the slot is as it was";
        }
    }
    env_switch_test_override("TRV_VK_NO_OVERTAKE", "1");
    pica_vk_test_clear_cache();
    put_slot();
    EXPECT_EQ(pica_vk_texcopy_into_copy(kAt, kOut + 2048, 4096, kWhole, line_word(1024, 2048)), 0);
    EXPECT_EQ(reason(), "not whole tiles into a copy's lines");
}

// More than 4096 tiles is too big; exactly 4096 gets past that check (here
// to the next one, a source tile that cannot be served).
TEST_F(PicaVkCopyRefusals, FourThousandNinetySixTilesAtMost) {
    for (uint32_t size : {0x100100u, 0x100000u}) {
        pica_vk_test_clear_cache();
        PicaVkCopySlot &s = put_slot(16, 8 * 4097, 16, 8 * 4097);
        s.address = kOut + 0x100000;
        // An RGB565 target over the first source tile: past the size check
        // that tile cannot be served.
        put_surface(kAt, 8, 8, 3);
        EXPECT_EQ(pica_vk_texcopy_into_copy(kAt, kOut + 0x100000, size, line_word(256, 0), line_word(256, 256)), 0);
        EXPECT_EQ(reason(), size == 0x100100 ? "too big" : "a source tile off the grid, or a depth buffer read back over it")
            << std::hex << size;
    }
}

TEST_F(PicaVkCopyRefusals, TileByTileEachCheck) {
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t src, dst, size, in, out;
        const char *why;
    } rows[] = {
        {"size 0", [] {}, kAt, kOut, 0, 0, 0, "not whole tiles without gaps, or overlapping"},
        {"more than 0x100000", [] {}, kAt, kOut, 0x100100, 0, 0, "not whole tiles without gaps, or overlapping"},
        {"off the grid", [] {}, kAt + 0x80, kOut, 0x1000, 0, 0, "not whole tiles without gaps, or overlapping"},
        {"an output gap with a short line", [] {}, kAt, kOut, 0x1000, 0, line_word(0x800, 0x100),
         "not whole tiles without gaps, or overlapping"},
        {"overlapping", [] {}, kAt, kAt + 0x800, 0x1000, 0, 0, "not whole tiles without gaps, or overlapping"},
        {"257 tiles in one column", [] {}, kAt, kOut, 257 * 256, 0, 0, "too tall"},
        {"a source tile in an RGB565 target",
         [] {
             put_surface(kAt, 64, 64, 3);
         },
         kAt, kOut, 0x1000, 0, 0, "a source tile off the grid, or a depth buffer read back over it"},
        {"nothing of the GPU's", [] {}, kAt, kOut, 0x1000, 0, 0,
         "nothing of the GPU's there (the CPU's copy needs no wait)"},
        {"a pending copy sticking out of the destination, off its grid",
         [] {
             PicaVkCopySlot &o = pica_vk_cache().slots[0];
             o = {};
             o.address = kOut + 0xF80;
             o.size = 0x200;
             o.width = 8;
             o.live = o.pending = 1;
         },
         kAt, kOut, 0x1000, 0, 0, "a copy put off at the destination, off its grid"},
    };
    for (const Row &r : rows) {
        pica_vk_test_clear_cache();
        r.setup();
        EXPECT_EQ(pica_vk_texcopy_tiles(r.src, r.dst, r.size, r.in, r.out), 0) << r.what;
        EXPECT_EQ(reason(), r.why) << r.what;
    }
    env_switch_test_override("TRV_VK_NO_OVERTAKE", "1");
    pica_vk_test_clear_cache();
    EXPECT_EQ(pica_vk_texcopy_tiles(kAt, kOut, 0x1000, 0, 0), 0);
    EXPECT_EQ(reason(), "not whole tiles without gaps, or overlapping");
}

TEST_F(PicaVkCopyRefusals, SlotChoiceAndTheBloomRing) {
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < kCopySlotCount; ++i) {
        c.slots[i].image.image = fake_image(0x100 + i);
        c.slots[i].address = kAt + i * 0x1000;
        c.slots[i].size = 0x1000;
        c.slots[i].live = c.slots[i].pending = 1;
        c.slots[i].stamp = 100 + i;
    }
    EXPECT_EQ(pica_vk_copy_slot_for(kAt + 0x3000, 0x1000, nullptr), &c.slots[3]) << "the one at that address and size";
    c.slots[9].image.image = VK_NULL_HANDLE;
    EXPECT_EQ(pica_vk_copy_slot_for(kOut, 0x100, nullptr), &c.slots[9]) << "the first without an image";
    c.slots[9].image.image = fake_image(9);
    c.slots[12].pending = 0;
    c.slots[20].live = 0;
    EXPECT_EQ(pica_vk_copy_slot_for(kOut, 0x100, nullptr), &c.slots[12]) << "the oldest of those holding nothing";
    c.slots[20].stamp = 50;
    EXPECT_EQ(pica_vk_copy_slot_for(kOut, 0x100, nullptr), &c.slots[20]);
    // Stamps compare by their signed difference.
    c.slots[12].stamp = 0xFFFFFFF0u;
    c.slots[20].stamp = 5;
    EXPECT_EQ(pica_vk_copy_slot_for(kOut, 0x100, nullptr), &c.slots[12]);
    std::memset(static_cast<void *>(c.slots), 0, sizeof c.slots);

    pica_vk_bloom_test_reset();
    for (uint32_t i = 0; i < 20; ++i) {
        pica_vk_bloom_add(kAt + i * 0x1000);
        pica_vk_bloom_add(kAt + i * 0x1000);
    }
    const PicaVkBloom &b = pica_vk_bloom();
    EXPECT_EQ(b.count, 16u);
    EXPECT_FALSE(pica_vk_bloom_has(kAt + 3 * 0x1000)) << "the oldest four went";
    EXPECT_TRUE(pica_vk_bloom_has(kAt + 4 * 0x1000));
    EXPECT_TRUE(pica_vk_bloom_has(kAt + 19 * 0x1000));
    EXPECT_EQ(b.write, 4u);
    pica_vk_bloom_test_reset();
}

} // namespace

// ---- On a lavapipe device ----
namespace {

// The renderer started afresh over zeroed memory, with that switch set (null: none).
bool start_in_mode(const char *switch_name) {
    env_switch_test_clear();
    if (switch_name)
        env_switch_test_override(switch_name, "1");
    guest_zero_range(kAt, 0x400000);
    return kdtest::start_vk_renderer();
}

void stop_renderer() {
    pica_vk_test_teardown();
    video_vk_test_unregister_device();
    pica_vk_test_set_active(0);
}

struct VkCopies : testing::Test {
    vktest::ValidationLog log;
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_vk_test_reset();
        guest_zero_range(kAt, 0x400000);
    }
    void TearDown() override {
        stop_renderer();
        pica_vk_test_reset();
        env_switch_test_clear();
        guest_zero_range(kAt, 0x400000);
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
};

// An RGBA8 picture in the tiled layout whose colour changes only every two
// pixels both ways, so that any halving filter gives the same bytes; no two
// corners alike.
void put_picture(uint32_t address, uint32_t width, uint32_t height, uint32_t seed) {
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *g = guest_base + address + kdtest::tiled_pixel(width, height, x, y) * 4;
            uint32_t u = x / 2, v = y / 2;
            g[0] = static_cast<uint8_t>(255 - u * 3 - seed);
            g[1] = static_cast<uint8_t>(v * 5 + seed);
            g[2] = static_cast<uint8_t>(u * 7 + v * 11);
            g[3] = static_cast<uint8_t>(u * v + 3 * seed);
        }
}

void put_noise(uint32_t address, uint32_t n, uint32_t seed) {
    for (uint32_t i = 0; i < n; ++i)
        guest_base[address + i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
}

// A colour target holding guest memory's picture, marked drawn in the open batch.
PicaVkSurface *target(uint32_t address, uint32_t width, uint32_t height) {
    return kdtest::pica_vk_drawn_target(address, width, height);
}

void write_back_everything() {
    pica_vk_end_list();
    for (PicaVkCopySlot &slot : pica_vk_cache().slots)
        if (slot.live && slot.pending)
            pica_vk_copy_writeback(&slot, 1);
    PicaVkCache &c = pica_vk_cache();
    for (uint32_t i = 0; i < c.count; ++i)
        if (c.surfaces[i].download_pending)
            pica_vk_land_download(&c.surfaces[i]);
}

using kdtest::gx_texcopy;
using kdtest::gx_transfer;

constexpr uint32_t kOut2 = 0x18110000, kOut3 = 0x18120000, kOut4 = 0x18130000, kFill = 0x18140000,
                   kOut5 = 0x18150000;

// 0x400 bytes of one repeated word, the source of a fill.
void put_words(uint32_t address, const char *word) {
    for (uint32_t i = 0; i < 0x400; i += 4)
        std::memcpy(guest_base + address + i, word, 4);
}

// A 64 x 32 target at kAt holding the picture of that seed, copied whole
// into a slot at kOut.
void copy_a_target(uint32_t seed) {
    put_picture(kAt, 64, 32, seed);
    ASSERT_NE(target(kAt, 64, 32), nullptr);
    const uint32_t row = line_word(2048, 0);
    ASSERT_EQ(pica_vk_texcopy(kAt, kOut, 0x2000, row, row), 1);
}

// One GX sequence over two targets and plain memory; the guest bytes after
// every write-back, and what each command gave.
std::vector<uint8_t> run_sequence(std::vector<int> *done) {
    put_picture(kAt, 64, 32, 1);
    put_noise(kAt + 0x2000, 0x2000, 2);
    for (uint32_t i = 0; i < 0x400; i += 4) {
        const uint8_t word[4] = {0x44, 0x33, 0x22, 0x11};
        std::memcpy(guest_base + kFill + i, word, 4);
    }
    EXPECT_NE(target(kAt, 64, 32), nullptr);
    EXPECT_NE(target(kAt + 0x2000, 64, 16), nullptr);
    const uint32_t row = line_word(2048, 0);
    done->push_back(gx_texcopy(kAt, kOut, 0x2000, row, row));             // a target
    done->push_back(gx_texcopy(kOut, kOut2, 0x2000, row, row));           // a slot
    done->push_back(gx_texcopy(kAt + 0x1000, kOut3, 0x3000, 0, 0));       // tile by tile, 32 of 48 from the GPU
    done->push_back(gx_transfer(kOut2, kOut4, 64 | 32u << 16, 64 | 32u << 16, 0x2000020)); // halving
    done->push_back(gx_texcopy(kFill, kOut2 + 256, 512, 0, line_word(512, 1536)));       // one word into a slot
    done->push_back(gx_texcopy(kAt, kOut5, 0x2000, row, line_word(2048, 1024)));         // a wider slot
    done->push_back(gx_texcopy(kAt + 0x2000, kOut5 + 2048, 4096, line_word(4096, 0), line_word(1024, 2048))); // the columns it left
    // An input width of 0 makes the CPU's copy one piece over the gaps.
    done->push_back(gx_texcopy(kAt + 0x3000, kOut5 + 2048, 4096, 0, line_word(1024, 2048)));
    done->push_back(gx_texcopy(kFill, kOut2 + 0x800, 1024, 0, line_word(512, 1536)));
    write_back_everything();
    return std::vector<uint8_t>(guest_base + kAt, guest_base + kAt + 0x160000);
}

// a and b start at base in guest memory.
void first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, const char *what,
                      uint32_t base = kAt) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            ADD_FAILURE() << what << ": first difference at " << std::hex << base + i << ": " << int(a[i]) << " vs "
                          << int(b[i]);
            return;
        }
}

TEST_F(VkCopies, SequencesGiveTheCpusBytesWithAndWithoutGpuCopies) {
    struct Mode {
        const char *what, *switch_name;
        int factor;
        std::vector<int> done;
    } modes[] = {{"the CPU's copies", "TRV_VK_NO_GPUCOPY", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
                 {"GPU copies", nullptr, 1, {1, 1, 1, 1, 1, 1, 1, 0, 0}},
                 // Nothing laid tile by tile or into another copy's lines.
                 {"without overtaking", "TRV_VK_NO_OVERTAKE", 1, {1, 1, 0, 1, 1, 1, 0, 0, 0}},
                 // Pictures whose pixels come in equal pairs both ways come
                 // back from factor 2 as they were.
                 {"GPU copies at factor 2", nullptr, 2, {1, 1, 1, 1, 1, 1, 1, 0, 0}}};
    std::vector<uint8_t> reference;
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        pica_vk_set_resolution(m.factor, 1);
        if (!start_in_mode(m.switch_name))
            KDTEST_MISSING("no Vulkan device");
        std::vector<int> done;
        std::vector<uint8_t> bytes = run_sequence(&done);
        EXPECT_EQ(done, m.done);
        if (reference.empty())
            reference = bytes;
        else
            first_difference(bytes, reference, m.what);
        stop_renderer();
        EXPECT_EQ(log.new_text(), "");
    }
    // The halving really halved: its corner pixels are the source's.
    EXPECT_NE(reference[kOut4 - kAt], 0);
}

TEST_F(VkCopies, ShapesOfTheSlots) {
    if (!kdtest::start_vk_renderer())
        KDTEST_MISSING("no Vulkan device");
    pica_vk_test_set_trace(1);
    PicaVkCache &c = pica_vk_cache();
    auto slot_at = [&](uint32_t address) -> PicaVkCopySlot * {
        for (PicaVkCopySlot &s : c.slots)
            if (s.live && s.address == address)
                return &s;
        return nullptr;
    };
    // A 240 x 400 target with equal lines: its picture in the bottom 400
    // rows of a 512-row slot, as its write-back shows.
    put_picture(kAt, 240, 400, 7);
    ASSERT_NE(target(kAt, 240, 400), nullptr);
    const uint32_t big = 240 * 400 * 4, row = line_word(240 * 32, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_texcopy(kAt, kOut, big, row, row), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("size 5dc00: GPU (240x512)"), std::string::npos) << err;
    PicaVkCopySlot *s = slot_at(kOut);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 240u);
    EXPECT_EQ(s->height, 512u);
    EXPECT_EQ(s->held_width, 240u);
    EXPECT_EQ(s->held_height, 400u);
    pica_vk_end_list();
    pica_vk_copy_writeback(s, 1);
    EXPECT_EQ(std::memcmp(guest_base + kOut, guest_base + kAt, big), 0);

    // Tile by tile: 0x3000 bytes make 384 x 8, 0x10000 make 512 x 32; the
    // tiles past the 64 x 64 target come from guest memory.
    const uint32_t at = kAt + 0x80000;
    put_picture(at, 64, 64, 3);
    put_noise(at + 0x4000, 0x10000, 9);
    ASSERT_NE(target(at, 64, 64), nullptr);
    struct Tiles {
        uint32_t src, dst, size, width, height;
        const char *trace;
    } tiles[] = {{at, kOut2, 0x3000, 384, 8, "(48 of 48 from"},
                 {at, kOut3, 0x10000, 512, 32, "(64 of 256 from"},
                 {at + 0x3400, kOut4, 0x1000, 8 * 16, 8, "(12 of 16 from the GPU's images)"}};
    for (const Tiles &r : tiles) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(pica_vk_texcopy(r.src, r.dst, r.size, 0, 0), 1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.trace), std::string::npos) << err;
        s = slot_at(r.dst);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->width, r.width);
        EXPECT_EQ(s->height, r.height);
        EXPECT_EQ(s->tile_copy, 1u);
        pica_vk_end_list();
        pica_vk_copy_writeback(s, 1);
        EXPECT_EQ(std::memcmp(guest_base + r.dst, guest_base + r.src, r.size), 0) << std::hex << r.size;
    }

    // A 400 x 240 halving: 200 x 120 in a slot 128 rows high, a bloom texture from now on.
    pica_vk_bloom_test_reset();
    const uint32_t wide_at = 0x18200000, copy_at = 0x18300000, half_at = 0x18380000;
    put_picture(wide_at, 400, 240, 5);
    ASSERT_NE(target(wide_at, 400, 240), nullptr);
    const uint32_t wide = line_word(400 * 32, 0);
    ASSERT_EQ(pica_vk_texcopy(wide_at, copy_at, 400 * 240 * 4, wide, wide), 1);
    ASSERT_NE(slot_at(copy_at), nullptr);
    EXPECT_EQ(slot_at(copy_at)->height, 256u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_display_transfer(copy_at, half_at, 400 | 240u << 16, 400 | 240u << 16, 0x2000020), 1);
    EXPECT_EQ(pica_vk_display_transfer(copy_at, half_at, 400 | 240u << 16, 400 | 240u << 16, 0x2000021), 0)
        << "a flip is not a halving";
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-> 18380000 200x120 (of 200x128): GPU"), std::string::npos) << err;
    EXPECT_NE(err.find("flags 2000021: not a GPU halving"), std::string::npos) << err;
    s = slot_at(half_at);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->width, 200u);
    EXPECT_EQ(s->height, 128u);
    EXPECT_EQ(s->held_height, 120u);
    EXPECT_EQ(s->size, 200u * 128 * 4);
    EXPECT_TRUE(pica_vk_bloom_has(half_at));
    pica_vk_end_list();
    pica_vk_bloom_test_reset();
    pica_vk_test_set_trace(0);
}

// A TextureCopy of one repeated word into a slot's lines is written by the
// renderer itself; one word different anywhere leaves it to the CPU.
TEST_F(VkCopies, OneWordFills) {
    if (!kdtest::start_vk_renderer())
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NO_FATAL_FAILURE(copy_a_target(4));
    put_words(kFill, "\x01\x02\x03\x04");
    guest_base[kFill + 0x1FC] = 9; // the last word the copy reads
    EXPECT_EQ(pica_vk_texcopy_fill(kFill, kOut + 256, 512, 0, line_word(512, 1536)), 0);
    guest_base[kFill + 0x1FC] = 1;
    EXPECT_EQ(pica_vk_texcopy_fill(kFill, kOut + 256, 512, 0, line_word(512, 1536)), 1);
    EXPECT_EQ(std::memcmp(guest_base + kOut + 256 + 508, "\x01\x02\x03\x04", 4), 0) << "guest memory has it at once";
    EXPECT_EQ(pica_vk_texcopy_fill(kFill, kOut + 128, 512, 0, line_word(512, 1536)), 0) << "off the tile grid";
}

TEST_F(VkCopies, TexturesCutFromTargets) {
    if (!kdtest::start_vk_renderer())
        KDTEST_MISSING("no Vulkan device");
    put_picture(kAt, 64, 128, 2);
    PicaVkSurface *t = target(kAt, 64, 128);
    ASSERT_NE(t, nullptr);
    pica_vk_test_set_trace(1);
    auto copies = [](const std::string &err) {
        size_t n = 0;
        for (size_t at = err.find("vk: texture "); at != std::string::npos; at = err.find("vk: texture ", at + 1))
            ++n;
        return n;
    };
    // Rows k x 8 of the target, 8 rows each.
    auto ask = [&](uint32_t k) { return pica_vk_texture_from_target(t, kAt + k * 64 * 32, 64, 8); };
    testing::internal::CaptureStderr();
    VkImageView a = ask(0);
    EXPECT_EQ(ask(0), a);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(a, VK_NULL_HANDLE);
    EXPECT_EQ(copies(err), 1u) << "asked twice from an unchanged target: " << err;
    t->content_version = ++pica_vk_cache().change_stamp; // one more draw
    testing::internal::CaptureStderr();
    EXPECT_EQ(ask(0), a);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(copies(err), 1u) << "after a draw into it: " << err;
    // Twelve views; the thirteenth takes the least recently used (row 1's,
    // as row 0's was asked again).
    for (uint32_t k = 1; k < 12; ++k)
        ASSERT_NE(ask(k), VK_NULL_HANDLE);
    ask(0);
    testing::internal::CaptureStderr();
    ASSERT_NE(ask(12), VK_NULL_HANDLE);
    ask(0);
    ask(2);
    ask(1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(copies(err), 2u) << "the thirteenth and row 1 again: " << err;
    EXPECT_NE(err.find("vk: texture 18000800 64x8"), std::string::npos) << err;
    EXPECT_EQ(pica_vk_texture_from_target(t, kAt + 100, 64, 8), VK_NULL_HANDLE) << "not on a tile row";
    EXPECT_EQ(pica_vk_texture_from_target(t, kAt + 128 * 64 * 4, 64, 8), VK_NULL_HANDLE) << "below the target";
    pica_vk_test_set_trace(0);
    pica_vk_end_list();
}

// Tiles copied into a target's memory since its last draw are laid over its
// image before it is drawn again: its next download holds them.
TEST_F(VkCopies, TileCopiesLaidOverATarget) {
    struct Mode {
        const char *what, *switch_name;
        int laid;
    } modes[] = {{"overtaking", nullptr, 1}, {"TRV_VK_NO_OVERTAKE", "TRV_VK_NO_OVERTAKE", 0}};
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        if (!start_in_mode(m.switch_name))
            KDTEST_MISSING("no Vulkan device");
        const uint32_t from = kAt + 0x10000;
        put_picture(kAt, 64, 32, 1);
        put_picture(from, 64, 32, 2);
        std::vector<uint8_t> want(guest_base + kAt, guest_base + kAt + 0x2000);
        if (m.laid)
            std::memcpy(want.data() + 0x800, guest_base + from + 0x400, 0x800);
        PicaVkSurface *t = target(kAt, 64, 32);
        ASSERT_NE(target(from, 64, 32), nullptr);
        ASSERT_NE(t, nullptr);
        pica_vk_test_set_trace(1);
        testing::internal::CaptureStderr();
        int gpu = pica_vk_texcopy(from + 0x400, kAt + 0x800, 0x800, 0, 0);
        pica_vk_lay_tile_copies(t, 0, nullptr, 0);
        std::string err = testing::internal::GetCapturedStderr();
        pica_vk_test_set_trace(0);
        EXPECT_EQ(gpu, m.laid);
        EXPECT_EQ(err.find("vk: target 18000000 64x32: the tile copy at 18000800 (800 bytes) laid over it") !=
                      std::string::npos,
                  m.laid != 0)
            << err;
        // Drawn again, then read back.
        t->draw_sequence = pica_vk_state().sequence;
        t->draw_stamp = ++pica_vk_cache().change_stamp;
        pica_vk_end_list();
        ASSERT_EQ(t->download_pending, 1u);
        pica_vk_land_download(t);
        first_difference(std::vector<uint8_t>(guest_base + kAt, guest_base + kAt + 0x2000), want, m.what);
        stop_renderer();
        EXPECT_EQ(log.new_text(), "");
    }
}

// A state load drops the open batch unsubmitted, and with it the first
// layout change of the fill colour and tile-upload images made in it: the
// copies after the load must make them again.
TEST_F(VkCopies, FillAndTileUploadImagesAfterAResetWithTheBatchOpen) {
    if (!start_in_mode(nullptr))
        KDTEST_MISSING("no Vulkan device");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        put_noise(kAt + 0x2000, 0x2000, 7 + round);
        put_words(kFill, "\x11\x22\x33\x44");
        ASSERT_NO_FATAL_FAILURE(copy_a_target(1 + round));
        EXPECT_EQ(pica_vk_texcopy_fill(kFill, kOut + 256, 512, 0, line_word(512, 1536)), 1);
        // 16 tiles from the target, 32 from guest memory: the tile-upload image.
        EXPECT_EQ(pica_vk_texcopy(kAt + 0x1000, kOut3, 0x3000, 0, 0), 1);
        if (round == 0)
            pica_vk_reset();
    }
    std::vector<uint8_t> want(guest_base + kAt, guest_base + kAt + 0x2000);
    for (uint32_t i = 256; i < 768; i += 4)
        std::memcpy(want.data() + i, "\x11\x22\x33\x44", 4);
    std::vector<uint8_t> tiles(guest_base + kAt + 0x1000, guest_base + kAt + 0x4000);
    write_back_everything();
    first_difference(std::vector<uint8_t>(guest_base + kOut, guest_base + kOut + 0x2000),
                     want, "the filled copy", kOut);
    first_difference(std::vector<uint8_t>(guest_base + kOut3, guest_base + kOut3 + 0x3000),
                     tiles, "the tile copy", kOut3);
}

// Without its colour image a fill is left to the CPU before it writes
// anything: the slot under it keeps every tile it holds.
TEST_F(VkCopies, AFillWithoutItsImageLeavesTheSlotWhole) {
    if (!start_in_mode(nullptr))
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NO_FATAL_FAILURE(copy_a_target(3));
    put_words(kFill, "\x11\x22\x33\x44");
    std::vector<uint8_t> before(guest_base + kOut, guest_base + kOut + 0x2000);
    pica_vk_test_refuse_images(1);
    int done = pica_vk_texcopy_fill(kFill, kOut + 256, 512, 0, line_word(512, 1536));
    pica_vk_test_refuse_images(0);
    EXPECT_EQ(done, 0);
    first_difference(std::vector<uint8_t>(guest_base + kOut, guest_base + kOut + 0x2000),
                     before, "guest memory under the refused fill", kOut);
    PicaVkCopySlot *slot = nullptr;
    for (PicaVkCopySlot &s : pica_vk_cache().slots)
        if (s.address == kOut && s.image.image)
            slot = &s;
    ASSERT_NE(slot, nullptr);
    EXPECT_TRUE(slot->live && slot->pending);
    // The caller's order: write back, then the CPU's copy.
    std::vector<uint8_t> want(guest_base + kAt, guest_base + kAt + 0x2000);
    for (uint32_t i = 256; i < 768; i += 4)
        std::memcpy(want.data() + i, "\x11\x22\x33\x44", 4);
    pica_vk_end_list();
    kdtest::gx_write_back(kOut + 256, 512);
    gx_texcopy_cpu(kFill, kOut + 256, 512, 0, line_word(512, 1536));
    write_back_everything();
    first_difference(std::vector<uint8_t>(guest_base + kOut, guest_base + kOut + 0x2000),
                     want, "the slot and the fill", kOut);
}

// The halving is a linear blit, which rounds where the CPU's halving
// truncates: on a picture of noise each byte is within one of the CPU's.
TEST_F(VkCopies, HalvingANoisePictureWithinOneOfTheCpus) {
    auto run = [&](const char *switch_name, int *done) -> std::vector<uint8_t> {
        if (!start_in_mode(switch_name))
            return {};
        put_noise(kAt, 0x2000, 5);
        EXPECT_NE(target(kAt, 64, 32), nullptr);
        const uint32_t row = line_word(2048, 0);
        done[0] = gx_texcopy(kAt, kOut, 0x2000, row, row);
        done[1] = gx_transfer(kOut, kOut4, 64 | 32u << 16, 64 | 32u << 16, 0x2000020);
        write_back_everything();
        std::vector<uint8_t> out(guest_base + kOut4, guest_base + kOut4 + 32 * 16 * 4);
        stop_renderer();
        return out;
    };
    pica_vk_set_resolution(1, 1);
    int gpu_done[2] = {}, cpu_done[2] = {};
    std::vector<uint8_t> gpu = run(nullptr, gpu_done);
    if (gpu.empty())
        KDTEST_MISSING("no Vulkan device");
    std::vector<uint8_t> cpu = run("TRV_VK_NO_GPUCOPY", cpu_done);
    ASSERT_EQ(cpu.size(), gpu.size());
    EXPECT_EQ(gpu_done[0], 1);
    EXPECT_EQ(gpu_done[1], 1) << "halved on the GPU";
    EXPECT_EQ(cpu_done[1], 0);
    auto picture = [](const std::vector<uint8_t> &bytes) {
        kdtest::Picture p(32, 16);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const uint8_t *g = &bytes[kdtest::tiled_pixel(32, 16, x, y) * 4];
                p.set(static_cast<int>(x), static_cast<int>(y), g[3], g[2], g[1], g[0]);
            }
        return p;
    };
    EXPECT_EQ(kdtest::compare_pictures("copies-halving-noise", picture(gpu), picture(cpu), 1, true), "");
}

// Copies whose source or destination passes 2^32 stay with the CPU, where
// the same copy inside the space is done on the GPU.
TEST_F(VkCopies, RangesPastTheTopGoToTheCpu) {
    if (!start_in_mode(nullptr))
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NO_FATAL_FAILURE(copy_a_target(6));
    const uint32_t row = line_word(2048, 0), half = 64 | 32u << 16;
    // The same words in the fill's source on both sides of the top.
    kdtest::RezeroGuestTail rezero;
    std::vector<uint8_t> top(guest_base + 0xFFFFFF00u, guest_base + kGuestSpaceBytes);
    put_words(kFill, "\x11\x22\x33\x44");
    put_words(0xFFFFFF00u, "\x11\x22\x33\x44");
    struct Row {
        const char *what;
        std::function<int()> past, inside;
    } rows[] = {
        {"a fill's source", [&] { return pica_vk_texcopy_fill(0xFFFFFF00u, kOut + 256, 512, 0, line_word(512, 1536)); },
         [&] { return pica_vk_texcopy_fill(kFill, kOut + 256, 512, 0, line_word(512, 1536)); }},
        {"a target's copy", [&] { return pica_vk_texcopy(kAt, 0xFFFFF800u, 0x2000, row, row); },
         [&] { return pica_vk_texcopy(kAt, kOut2, 0x2000, row, row); }},
        {"a copy's copy", [&] { return pica_vk_texcopy(kOut, 0xFFFFF800u, 0x2000, row, row); },
         [&] { return pica_vk_texcopy(kOut, kOut3, 0x2000, row, row); }},
        {"tile by tile", [&] { return pica_vk_texcopy(kAt, 0xFFFFFF00u, 0x200, 0, 0); },
         [&] { return pica_vk_texcopy(kAt, kOut4, 0x200, 0, 0); }},
        {"a halving's destination", [&] { return pica_vk_display_transfer(kOut, 0xFFFFFC00u, half, half, 0x2000020); },
         [&] { return pica_vk_display_transfer(kOut, kOut5, half, half, 0x2000020); }},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.past(), 0) << r.what;
        EXPECT_EQ(r.inside(), 1) << r.what;
    }
    for (const PicaVkCopySlot &s : pica_vk_cache().slots)
        EXPECT_FALSE(s.live && s.address >= 0xFFFF0000u) << std::hex << s.address;
    pica_vk_end_list();
    std::memcpy(guest_base + 0xFFFFFF00u, top.data(), top.size());
}

// A tile copy refused after its slot was given a new image of another shape
// leaves no slot standing for guest bytes with that blank image: a later
// copy from those bytes gives the picture, not the blank.
TEST_F(VkCopies, ARefusedTileCopyLeavesNoBlankImageStandingForGuestBytes) {
    if (!start_in_mode(nullptr))
        KDTEST_MISSING("no Vulkan device");
    ASSERT_NO_FATAL_FAILURE(copy_a_target(5));
    PicaVkCache &c = pica_vk_cache();
    PicaVkCopySlot *kept = nullptr;
    for (PicaVkCopySlot &s : c.slots)
        if (s.live && s.address == kOut)
            kept = &s;
    ASSERT_NE(kept, nullptr);
    // Written back it still stands for its bytes; every other slot then
    // holds a pending copy, so the next slot asked for is this one.
    pica_vk_end_list();
    pica_vk_copy_writeback(kept, 1);
    std::vector<uint8_t> picture(guest_base + kAt, guest_base + kAt + 0x2000);
    ASSERT_TRUE(std::vector<uint8_t>(guest_base + kOut, guest_base + kOut + 0x2000) == picture);
    for (uint32_t i = 1; i < kCopySlotCount; ++i)
        ASSERT_EQ(pica_vk_texcopy_tiles(kAt + i % 32 * 0x100, kOut2 + i * 0x1000, 0x100, 0, 0), 1) << i;
    // No staging room in this batch: the tiles from guest memory cannot go up.
    pica_vk_batch_open();
    const uint64_t room = pica_vk_state().batches[pica_vk_state().current].rings[kRingStaging].capacity;
    VkBuffer buffer;
    int64_t offset;
    while (pica_vk_staging_alloc(room / 2, &buffer, &offset)) {
    }
    // 32 tiles, 8 from the target and 24 from guest memory, in a 256 x 8 slot.
    EXPECT_EQ(pica_vk_texcopy_tiles(kAt + 0x1800, 0x18200000, 0x2000, 0, 0), 0);
    EXPECT_EQ(reason(), "upload buffer full");
    pica_vk_end_list();
    const uint32_t row = line_word(2048, 0);
    gx_texcopy(kOut, kOut5, 0x2000, row, row);
    write_back_everything();
    first_difference(std::vector<uint8_t>(guest_base + kOut5, guest_base + kOut5 + 0x2000),
                     picture, "a copy of the written-back bytes", kOut5);
}

// ---- Refusals on the device: guest memory and the GPU images stay as they were ----

// An image in GENERAL read back as RGBA8 rows after all the work submitted
// before it, landing no download on the way.
std::vector<uint8_t> read_image(VkImage image, uint32_t w, uint32_t h) {
    PicaVkState &st = pica_vk_state();
    PicaVkRing ring{};
    EXPECT_EQ(pica_vk_buffer_create(&ring, uint64_t{w} * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1), 0);
    VkCommandBuffer cmd;
    EXPECT_EQ(kdtest::pica_vk_command_buffer(&cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cmd, &bi);
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_GENERAL, ring.buffer, 1, &region);
    pica_vk_memory_barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    kdtest::pica_vk_submit_and_wait(cmd);
    std::vector<uint8_t> out(ring.mapped, ring.mapped + uint64_t{w} * h * 4);
    vkFreeCommandBuffers(st.device, st.pool, 1, &cmd);
    kdtest::pica_vk_free_rings({&ring});
    return out;
}

// The pictures of the live copy slots and the RGBA8 targets.
struct HeldImage {
    bool slot;
    uint32_t index;
    VkImage image;
    uint32_t width, height;
    std::vector<uint8_t> pixels;
};

std::vector<HeldImage> held_images() {
    PicaVkCache &c = pica_vk_cache();
    uint32_t f = static_cast<uint32_t>(pica_vk_resolution_factor());
    std::vector<HeldImage> out;
    for (uint32_t i = 0; i < kCopySlotCount; ++i) {
        const PicaVkCopySlot &s = c.slots[i];
        if (s.live && s.image.image)
            out.push_back({true, i, s.image.image, s.width * f, s.height * f, {}});
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (s.kind == 0 && s.format == 0 && s.image.image)
            out.push_back({false, i, s.image.image, s.width * f, s.height * f, {}});
    }
    for (HeldImage &h : out)
        h.pixels = read_image(h.image, h.width, h.height);
    return out;
}

void expect_images_as_before(const std::vector<HeldImage> &before) {
    PicaVkCache &c = pica_vk_cache();
    for (const HeldImage &h : before) {
        VkImage now = h.slot ? c.slots[h.index].image.image
                             : (h.index < c.count ? c.surfaces[h.index].image.image : VK_NULL_HANDLE);
        const char *what = h.slot ? "slot" : "surface";
        ASSERT_EQ(now, h.image) << "the image of " << what << " " << h.index << " replaced";
        EXPECT_TRUE(read_image(h.image, h.width, h.height) == h.pixels)
            << "the picture of " << what << " " << h.index << " changed";
    }
}

TEST_F(VkCopies, RefusalsLeaveGuestMemoryAndTheImagesAsTheyWere) {
    const uint32_t from = kAt + 0x10000, row = line_word(2048, 0), half = 64 | 32u << 16;
    auto source = [] {
        put_picture(kAt, 64, 32, 1);
        ASSERT_NE(target(kAt, 64, 32), nullptr);
    };
    struct Row {
        const char *what;
        std::function<void()> setup;
        std::function<int()> call;
        const char *why;
        bool traced; // a trace line, not a reason text
    } rows[] = {
        {"tile by tile over an RGB8 download",
         [&] {
             source();
             ASSERT_NE(kdtest::pica_vk_drawn_target(kOut, 16, 8, 1), nullptr);
         },
         [] { return pica_vk_texcopy_tiles(kAt, kOut, 0x100, 0, 0); },
         "a download not landed at the destination, off its grid", false},
        {"tile by tile without an image for the slot", source,
         [] {
             pica_vk_test_refuse_images(1);
             return pica_vk_texcopy_tiles(kAt, kOut, 0x1000, 0, 0);
         },
         "no copy slot", false},
        {"tile by tile, every slot pending and the oldest a source",
         [&] {
             source();
             for (uint32_t i = 0; i < kCopySlotCount; ++i)
                 ASSERT_EQ(pica_vk_texcopy_tiles(kAt + i % 32 * 0x100, kOut + i * 0x1000, 0x100, 0, 0), 1) << i;
             // The oldest is written back on the way: guest memory already
             // holds what it writes.
             std::memcpy(guest_base + kOut, guest_base + kAt, 0x100);
         },
         [] { return pica_vk_texcopy_tiles(kOut, kAt + 0x200000, 0x100, 0, 0); }, "its slot holds the source", false},
        {"tile by tile without the tile-upload image",
         [&] {
             source();
             ASSERT_EQ(pica_vk_texcopy_tiles(kAt, kOut, 0x1000, 0, 0), 1);
             put_noise(kAt + 0x2000, 0x800, 3);
         },
         [] {
             // Half the tiles past the target: from guest memory.
             pica_vk_test_refuse_images(1);
             return pica_vk_texcopy_tiles(kAt + 0x1800, kOut, 0x1000, 0, 0);
         },
         "upload buffer full", false},
        {"into a copy's lines without the tile-upload image",
         [&] {
             source();
             ASSERT_EQ(pica_vk_texcopy(kAt, kOut, 0x2000, row, line_word(2048, 1024)), 1);
             put_noise(from, 0x1000, 4);
         },
         [&] {
             pica_vk_test_refuse_images(1);
             return pica_vk_texcopy_into_copy(from, kOut + 2048, 4096, kWhole, line_word(1024, 2048));
         },
         "upload buffer full", false},
        {"a halving of a copy of other lines",
         [&] {
             source();
             ASSERT_EQ(pica_vk_texcopy(kAt, kOut, 0x2000, row, line_word(2048, 1024)), 1);
         },
         [&] { return pica_vk_display_transfer(kOut, kOut4, half, half, 0x2000020); },
         "vk: transfer 18100000 64x32 -> 18130000 flags 2000020: no copy of it on the GPU", true},
        {"a halving of a copy tiles were copied into since",
         [&] {
             put_picture(from, 64, 32, 2);
             ASSERT_NE(target(from, 64, 32), nullptr);
             copy_a_target(1);
             ASSERT_EQ(pica_vk_texcopy_tiles(from, kOut + 0x100, 0x100, 0, 0), 1);
         },
         [&] { return pica_vk_display_transfer(kOut, kOut4, half, half, 0x2000020); },
         "vk: transfer 18100000 -> 18130000: its copy overwritten in part since", true},
    };
    pica_vk_set_resolution(1, 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (!start_in_mode(nullptr))
            KDTEST_MISSING("no Vulkan device");
        r.setup();
        if (HasFatalFailure())
            return;
        pica_vk_end_list();
        std::vector<HeldImage> images = held_images();
        std::vector<uint8_t> guest(guest_base + kAt, guest_base + kAt + 0x400000);
        pica_vk_set_copy_reason(nullptr);
        pica_vk_test_set_trace(1);
        testing::internal::CaptureStderr();
        int done = r.call();
        std::string err = testing::internal::GetCapturedStderr();
        pica_vk_test_set_trace(0);
        pica_vk_test_refuse_images(0);
        EXPECT_EQ(done, 0);
        if (r.traced)
            EXPECT_NE(err.find(r.why), std::string::npos) << err;
        else
            EXPECT_EQ(reason(), r.why) << err;
        first_difference(std::vector<uint8_t>(guest_base + kAt, guest_base + kAt + 0x400000), guest, "guest memory");
        pica_vk_end_list();
        expect_images_as_before(images);
        stop_renderer();
        EXPECT_EQ(log.new_text(), "");
    }
}

// Tile copies made into a target's memory are laid over it oldest first:
// without the game's own copy at its address (the alias) in one go; around
// one, those older than the alias before its rows are taken (phase 0), the
// newer ones after (phase 1). A fresh upload takes every copy since the last
// draw; otherwise only those newer than the last one laid.
TEST_F(VkCopies, TileCopiesLaidAroundAnAliasCopy) {
    // Slots 0, 1 and 2 hold tiles for T's memory at 0x000, 0x400 and 0x800,
    // with stamps 40, 20 and 26; T was drawn at 10 (or as the row says) and
    // had the copy of stamp 22 laid last; the alias is stamped 30.
    struct Row {
        int fresh, alias, phase;
        uint32_t drawn;
        std::vector<uint32_t> laid; // slot offsets, in the order laid
    } rows[] = {
        {0, 0, 0, 10, {0x800, 0x000}},
        {1, 0, 0, 10, {0x400, 0x800, 0x000}},
        {1, 0, 0, 24, {0x800, 0x000}},
        {1, 0, 1, 10, {}},
        {0, 1, 0, 10, {0x800}},
        {1, 1, 0, 10, {0x400, 0x800}},
        {0, 1, 1, 10, {0x000}},
        {1, 1, 1, 10, {0x000}},
    };
    const uint32_t from = kAt + 0x10000, stamps[3] = {40, 20, 26};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "fresh " << r.fresh << ", alias " << r.alias << ", phase " << r.phase
                                        << ", drawn at " << r.drawn);
        if (!start_in_mode(nullptr))
            KDTEST_MISSING("no Vulkan device");
        put_picture(kAt, 64, 32, 1);
        put_picture(from, 64, 32, 2);
        PicaVkSurface *t = target(kAt, 64, 32);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(target(from, 64, 32), nullptr);
        PicaVkCache &c = pica_vk_cache();
        for (uint32_t k = 0; k < 3; ++k) {
            ASSERT_EQ(pica_vk_texcopy_tiles(from + k * 0x400, kAt + k * 0x400, 0x400, 0, 0), 1);
            for (PicaVkCopySlot &s : c.slots)
                if (s.live && s.address == kAt + k * 0x400)
                    s.stamp = stamps[k];
        }
        c.change_stamp = 100;
        t->draw_stamp = r.drawn;
        t->tile_copy_stamp = 22;
        PicaVkCopySlot alias{};
        alias.stamp = 30;
        std::vector<uint8_t> want(guest_base + kAt, guest_base + kAt + 0x2000);
        for (uint32_t off : r.laid)
            std::memcpy(want.data() + off, guest_base + from + off, 0x400);
        pica_vk_test_set_trace(1);
        testing::internal::CaptureStderr();
        pica_vk_lay_tile_copies(t, r.fresh, r.alias ? &alias : nullptr, r.phase);
        std::string err = testing::internal::GetCapturedStderr();
        pica_vk_test_set_trace(0);
        std::vector<uint32_t> laid;
        const std::string mark = "the tile copy at ";
        for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1))
            laid.push_back(static_cast<uint32_t>(std::stoul(err.substr(at + mark.size(), 8), nullptr, 16)) - kAt);
        EXPECT_EQ(laid, r.laid) << err;
        // Drawn again, then read back.
        t->draw_sequence = pica_vk_state().sequence;
        t->draw_stamp = ++c.change_stamp;
        pica_vk_end_list();
        ASSERT_EQ(t->download_pending, 1u);
        pica_vk_land_download(t);
        first_difference(std::vector<uint8_t>(guest_base + kAt, guest_base + kAt + 0x2000), want, "the target");
        stop_renderer();
        EXPECT_EQ(log.new_text(), "");
    }
}

} // namespace
