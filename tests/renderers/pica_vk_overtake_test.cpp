// The surface cache's record of guest writes over GPU pictures, over plain
// records: which writes can be recorded, which tiles they mark, when a copy
// slot is wholly overtaken, and where a tile can be copied from.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"

namespace {

// Guest address of the test surfaces and slots. Ranges are written as offsets from it, with the
// end exclusive.
constexpr uint32_t kAt = 0x18100000;

// The cache and the renderer state are shared by the whole process, so both are reset around each
// test. The open flag and the sequence are cleared because the tile source test sets them.
struct PicaVkOvertake : testing::Test {
    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_clear_cache();
    }
    void TearDown() override {
        env_switch_test_clear();
        pica_vk_test_clear_cache();
        PicaVkState &s = pica_vk_state();
        s.open = 0;
        s.sequence = 0;
    }
};

// A zeroed surface record with no Vulkan image. The zero kind makes it a colour target, and format
// 0 is RGBA8 at 4 bytes per pixel.
PicaVkSurface colour(uint32_t width, uint32_t height, uint32_t format = 0) {
    PicaVkSurface s{};
    s.address = kAt;
    s.width = width;
    s.height = height;
    s.format = format;
    return s;
}

// One bit per tile, lowest bit first: tile 255 is bit 7 of byte 31. The bitmap must exist, so call
// it only after a write was recorded.
bool marked(const PicaVkSurface &s, uint32_t tile) { return s.overtaken[tile / 8] >> (tile % 8) & 1; }

TEST_F(PicaVkOvertake, SurfaceWritesOnTileBounds) {
    PicaVkSurface s = colour(128, 128); // 256 tiles of 256 bytes
    // A range that misses counts as wholly overtaken and recordable.
    EXPECT_EQ(pica_vk_surface_all_overtaken(&s, kAt - 0x100, kAt), 1);
    EXPECT_EQ(pica_vk_surface_can_overtake(&s, kAt + 0x10000, kAt + 0x20000), 1);
    EXPECT_EQ(pica_vk_surface_any_overtaken(&s, kAt - 0x100, kAt), 0);
    // Without a bitmap nothing is overtaken.
    EXPECT_EQ(pica_vk_surface_all_overtaken(&s, kAt, kAt + 0x100), 0);

    // 0x180 is in the middle of tile 1. The whole range is refused, even though tile 2 is fully
    // inside it, and nothing is marked.
    EXPECT_EQ(pica_vk_surface_can_overtake(&s, kAt + 0x180, kAt + 0x300), 0);
    EXPECT_EQ(pica_vk_surface_overtake(&s, kAt + 0x180, kAt + 0x300), 0);
    EXPECT_EQ(s.overtaken_any, 0u);
    // From 0x100 to 0x300 is exactly tiles 1 and 2.
    EXPECT_EQ(pica_vk_surface_overtake(&s, kAt + 0x100, kAt + 0x300), 1);
    EXPECT_EQ(s.overtaken_any, 1u);
    for (uint32_t t = 0; t < 256; ++t)
        EXPECT_EQ(marked(s, t), t == 1 || t == 2) << t;
    EXPECT_EQ(pica_vk_surface_all_overtaken(&s, kAt + 0x100, kAt + 0x300), 1);
    // The question, unlike the recording, may be asked off tile bounds: 0x180 to 0x2FF touches
    // just tiles 1 and 2. Starting at 0xFF brings in the last byte of tile 0, which is not
    // overtaken.
    EXPECT_EQ(pica_vk_surface_all_overtaken(&s, kAt + 0x180, kAt + 0x2FF), 1);
    EXPECT_EQ(pica_vk_surface_all_overtaken(&s, kAt + 0xFF, kAt + 0x300), 0);
    // The end is exclusive: 0x101 takes in the first byte of tile 1, 0x100 does not.
    EXPECT_EQ(pica_vk_surface_any_overtaken(&s, kAt, kAt + 0x101), 1);
    EXPECT_EQ(pica_vk_surface_any_overtaken(&s, kAt, kAt + 0x100), 0);
    // Ends past the surface are cut at its end.
    EXPECT_EQ(pica_vk_surface_overtake(&s, kAt + 0xFF00, kAt + 0x20000), 1);
    // The surface is 0x10000 bytes, so 0xFF00 begins its last tile, number 255.
    EXPECT_TRUE(marked(s, 255));
}

TEST_F(PicaVkOvertake, WhichSurfacesKeepABitmap) {
    // begin and end are offsets from kAt; can is the expected answer for asking and for recording
    // alike. 1024 x 1032 gives 128 x 129 = 16512 tiles, just over the limit. A tile is 64 pixels,
    // hence 128 bytes at 2 bytes per pixel and 192, or 0xC0, at 3.
    struct Row {
        const char *what;
        uint32_t width, height, format, kind;
        uint32_t begin, end;
        int can;
    } rows[] = {
        {"1024 x 1024 has 16384 tiles", 1024, 1024, 0, 0, 0, 0x400, 1},
        {"1024 x 1032 has more", 1024, 1032, 0, 0, 0, 0x400, 0},
        {"RGB565 tiles are 128 bytes", 64, 64, 3, 0, 0x80, 0x180, 1},
        {"RGB565 off its tiles", 64, 64, 3, 0, 0x40, 0x180, 0},
        {"RGB8 tiles are 192 bytes", 64, 64, 1, 0, 0xC0, 0x240, 1},
        {"depth never", 64, 64, 3, 1, 0, 0x100, 0},
    };
    for (const Row &r : rows) {
        PicaVkSurface s = colour(r.width, r.height, r.format);
        s.kind = r.kind;
        EXPECT_EQ(pica_vk_surface_can_overtake(&s, kAt + r.begin, kAt + r.end), r.can) << r.what;
        EXPECT_EQ(pica_vk_surface_overtake(&s, kAt + r.begin, kAt + r.end), r.can) << r.what;
        // A refused write must leave no mark behind.
        EXPECT_EQ(s.overtaken_any, static_cast<uint32_t>(r.can)) << r.what;
    }
    // The same kind of surface and range is accepted without the switch, so the refusal here comes
    // from the switch.
    env_switch_test_override("TRV_VK_NO_OVERTAKE", "1");
    PicaVkSurface s = colour(128, 128);
    EXPECT_EQ(pica_vk_surface_can_overtake(&s, kAt, kAt + 0x100), 0);
    EXPECT_EQ(pica_vk_surface_overtake(&s, kAt, kAt + 0x100), 0);
}

// A copy slot that is live and still pending. Its size counts 4 bytes per pixel, and the held
// width and height may cover just a part of it.
PicaVkCopySlot slot_of(uint32_t width, uint32_t height, uint32_t held_width, uint32_t held_height) {
    PicaVkCopySlot c{};
    c.address = kAt;
    c.width = width;
    c.height = height;
    c.size = width * height * 4;
    c.held_width = held_width;
    c.held_height = held_height;
    c.live = c.pending = 1;
    return c;
}

TEST_F(PicaVkOvertake, CopySlots) {
    // 0x400100 bytes or more never record.
    PicaVkCopySlot big = slot_of(1024, 1025, 1024, 1024); // 0x401000 bytes
    EXPECT_EQ(pica_vk_copy_can_overtake(&big, kAt, kAt + 0x100), 0);
    EXPECT_EQ(pica_vk_copy_overtake(&big, kAt, kAt + 0x100), 0);
    EXPECT_EQ(pica_vk_copy_can_overtake(&big, kAt - 0x100, kAt), 1) << "a range that misses";
    // 1024 x 1024 x 4 is 0x400000 bytes, just below the limit.
    PicaVkCopySlot largest = slot_of(1024, 1024, 1024, 8);
    EXPECT_EQ(pica_vk_copy_can_overtake(&largest, kAt, kAt + 0x100), 1);
    PicaVkCopySlot rgb8 = slot_of(64, 16, 64, 16);
    rgb8.format = 1;
    EXPECT_EQ(pica_vk_copy_can_overtake(&rgb8, kAt, kAt + 0x100), 0);
    // 60 is not a multiple of 8, so the slot's rows do not divide into whole tiles.
    PicaVkCopySlot narrow = slot_of(60, 16, 56, 16);
    EXPECT_EQ(pica_vk_copy_overtake(&narrow, kAt, kAt + 0x100), 0);

    // 64 x 16 held whole: 16 blocks in two tile rows. Half overtaken keeps
    // it; the rest drops it.
    PicaVkCopySlot c = slot_of(64, 16, 64, 16);
    EXPECT_EQ(pica_vk_copy_overtake(&c, kAt + 0x80, kAt + 0x800), 0) << "off a block's bound";
    // A block is 256 bytes and a row of tiles has 8 of them, so 0x800 bytes mark blocks 0 to 7,
    // the whole first byte of the bitmap.
    EXPECT_EQ(pica_vk_copy_overtake(&c, kAt, kAt + 0x800), 1);
    EXPECT_EQ(c.live, 1u);
    EXPECT_EQ(c.overtaken[0], 0xFF);
    EXPECT_EQ(pica_vk_copies_hold_range(kAt, kAt + 0x800), 0) << "not a slot of the cache yet";
    // The cache gets its own copy of the record, so the later changes to c do not reach it.
    pica_vk_cache().slots[3] = c;
    EXPECT_EQ(pica_vk_copies_hold_range(kAt, kAt + 0x800), 0);
    // The end 0x801 reaches one byte into block 8, which the slot still holds.
    EXPECT_EQ(pica_vk_copies_hold_range(kAt + 0x700, kAt + 0x801), 1);
    // Blocks 8 to 15 complete the slot. With nothing left to land it is dropped, and its bitmap is
    // cleared so that the old marks do not apply to the record's next use.
    EXPECT_EQ(pica_vk_copy_overtake(&c, kAt + 0x800, kAt + 0x1000), 1);
    EXPECT_EQ(c.live, 0u);
    EXPECT_EQ(c.pending, 0u);
    EXPECT_EQ(c.overtaken_any, 0u);
    EXPECT_EQ(c.overtaken[0] | c.overtaken[1], 0);

    // A slot that holds only its bottom-left 32 x 8 goes once those four
    // blocks are overtaken.
    PicaVkCopySlot part = slot_of(64, 16, 32, 8);
    // 32 x 8 pixels are four blocks, 0x400 bytes from the start, because the first tile row in
    // memory is the bottom of the picture.
    EXPECT_EQ(pica_vk_copy_overtake(&part, kAt, kAt + 0x400), 1);
    EXPECT_EQ(part.live, 0u);

    // A pending slot without a bitmap holds its whole range.
    PicaVkCopySlot plain = slot_of(64, 16, 64, 16);
    pica_vk_cache().slots[3] = plain;
    // The slot covers 0x1000 bytes: 0xFFF is its last byte, and a range starting at 0x1000 misses
    // it.
    EXPECT_EQ(pica_vk_copies_hold_range(kAt + 0xFFF, kAt + 0x2000), 1);
    EXPECT_EQ(pica_vk_copies_hold_range(kAt + 0x1000, kAt + 0x2000), 0);
    pica_vk_cache().slots[3].pending = 0;
    EXPECT_EQ(pica_vk_copies_hold_range(kAt, kAt + 0x2000), 0);
}

TEST_F(PicaVkOvertake, TexturesInATargetsRows) {
    PicaVkSurface s = colour(128, 64); // rows of tiles 128 x 32 bytes apart
    // 128 pixels x 8 lines x 4 bytes is 4096, or 16 tiles of 256 bytes. A texture must start on a
    // multiple of this from the target's address, have the target's width and end within it: from
    // the second row 56 lines fit, since 8 + 56 = 64, and 64 do not.
    const uint32_t row = 128 * 32;
    struct Row {
        const char *what;
        uint32_t address, width, height, format, levels;
        bool held;
    } rows[] = {
        {"the whole target", kAt, 128, 64, 0, 1, true},
        {"from its second tile row", kAt + row, 128, 56, 0, 1, true},
        {"past its end", kAt + row, 128, 64, 0, 1, false},
        {"not on a tile row", kAt + 256, 128, 8, 0, 1, false},
        {"another width", kAt, 64, 64, 0, 1, false},
        {"not RGBA8", kAt, 128, 64, 1, 1, false},
        {"mipmapped", kAt, 128, 64, 0, 2, false},
        {"below it", kAt - row, 128, 8, 0, 1, false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(pica_vk_surface_holds_texture(&s, r.address, r.width, r.height, r.format, r.levels), r.held)
            << r.what;
    // The whole target, which was accepted in the first row, is refused once window is set.
    s.window = 1;
    EXPECT_FALSE(pica_vk_surface_holds_texture(&s, kAt, 128, 64, 0, 1));
}

// The result is 1 when a picture can supply the tile and src is filled, 0 when guest memory has
// the current bytes, and -1 when neither can be used. One cache is changed step by step, so each
// check depends on those before it.
TEST_F(PicaVkOvertake, TileSources) {
    PicaVkState &st = pica_vk_state();
    st.open = 1;
    // A surface whose draw_sequence is 77 counts as drawn in the open batch.
    st.sequence = 77;
    PicaVkCache &c = pica_vk_cache();
    // A made-up handle that tells the pictures apart. No Vulkan image stands behind it, so it must
    // not reach a Vulkan call.
    VkImage image = reinterpret_cast<VkImage>(uintptr_t{0x5000});
    PicaVkTileSource src{};
    // An RGB565 target drawn in the open batch cannot serve a tile.
    c.surfaces[0] = colour(64, 32, 3);
    c.surfaces[0].draw_sequence = 77;
    c.count = 1;
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 0x100, &src), -1);
    // RGBA8: tile 9 lies in tile column 1, tile row 1 from the bottom.
    c.surfaces[0] = colour(64, 32, 0);
    c.surfaces[0].draw_sequence = 77;
    c.surfaces[0].image.image = image;
    c.surfaces[0].draw_stamp = 40;
    // A row has 64 / 8 = 8 tiles, so tile 9 is column 1, row 1. Guest rows count from the bottom
    // and image lines from the top, so x is 8 and y is 32 - 2 * 8 = 16.
    ASSERT_EQ(pica_vk_find_tile_source(kAt + 9 * 256, &src), 1);
    EXPECT_EQ(src.image, image);
    EXPECT_EQ(src.x, 8u);
    EXPECT_EQ(src.y, 16u);
    EXPECT_EQ(src.stamp, 40u);
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 9 * 256 + 4, &src), -1) << "not on a tile";
    // Neither drawn now nor pending: guest memory has it.
    c.surfaces[0].draw_sequence = 76;
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 9 * 256, &src), 0);
    // Pending, but the guest overtook that tile.
    c.surfaces[0].download_pending = 1;
    ASSERT_EQ(pica_vk_surface_overtake(&c.surfaces[0], kAt + 9 * 256, kAt + 10 * 256), 1);
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 9 * 256, &src), 0);
    // Tile 8 was not overtaken, so the pending picture still supplies it: the marks count tile by
    // tile.
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 8 * 256, &src), 1);
    // A newer copy slot over the same bytes wins.
    PicaVkCopySlot &slot = c.slots[5];
    slot = slot_of(64, 32, 64, 32);
    slot.image.image = reinterpret_cast<VkImage>(uintptr_t{0x6000});
    // One later than the surface's stamp of 40, so the slot holds the newer picture.
    slot.stamp = 41;
    ASSERT_EQ(pica_vk_find_tile_source(kAt + 8 * 256, &src), 1);
    EXPECT_EQ(src.image, slot.image.image);
    EXPECT_EQ(src.x, 0u);
    EXPECT_EQ(src.y, 16u);
    // Stamps compare across the wrap: 0xFFFFFFF0 is older than 41.
    slot.stamp = 0xFFFFFFF0u;
    // In 32-bit arithmetic the surface's 40 is 56 steps after 0xFFFFFFF0, so the surface is the
    // newer one. A plain unsigned comparison would pick the slot.
    ASSERT_EQ(pica_vk_find_tile_source(kAt + 8 * 256, &src), 1);
    EXPECT_EQ(src.image, image);
    // A depth buffer the game reads, drawn later than what was found.
    PicaVkSurface &d = c.surfaces[1];
    d = colour(64, 32, 3);
    d.kind = 1;
    d.read_by_game = 1;
    d.download_pending = 1;
    // Later than the surface's 40. The newest bytes are then depth, which cannot serve as a tile
    // source, and falling back to the older colour would give stale data.
    d.draw_stamp = 50;
    c.count = 2;
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 8 * 256, &src), -1);
    // Now older than the colour surface, so the depth buffer no longer stands in the way.
    d.draw_stamp = 30;
    EXPECT_EQ(pica_vk_find_tile_source(kAt + 8 * 256, &src), 1);
}

// Landing's conversion into the guest's formats, from read-backs made here.
TEST_F(PicaVkOvertake, StoringReadBacks) {
    // Storing writes through guest_base, so the guest's memory has to be reserved first.
    ASSERT_EQ(guest_memory_reserve(), 0);
    PicaVkState &st = pica_vk_state();
    const PicaVkDepthChoice saved = st.depth;
    // 8 x 8: the tiled layout is one tile; pixel 0 of memory row 0 is image
    // row 7, read-back row 7.
    auto first_pixel = [](const PicaVkSurface &s) { return guest_base + s.address; };
    std::vector<uint8_t> rb(8 * 8 * 5, 0);
    // stored lists the guest bytes in memory order, low byte first. In format 3, red 0x08 gives 1
    // << 11, green 0xFC gives 63 << 5 and blue 0x10 gives 2, together 0x0FE2, stored as E2 0F. In
    // format 4 the high nibbles 1, 2, 3 and F make 0x123F.
    struct ColourRow {
        uint32_t format;
        uint8_t r, g, b, a;
        std::vector<uint8_t> stored;
    } colour_rows[] = {
        {0, 1, 2, 3, 4, {4, 3, 2, 1}},
        {1, 1, 2, 3, 4, {3, 2, 1}},
        {2, 0xFF, 0, 0x08, 128, {0x03, 0xF8}}, // alpha 128 sets bit 0
        {2, 0xFF, 0, 0x08, 127, {0x02, 0xF8}},
        {3, 0x08, 0xFC, 0x10, 0, {0xE2, 0x0F}},
        {4, 0x10, 0x20, 0x30, 0xF0, {0x3F, 0x12}},
    };
    for (const ColourRow &r : colour_rows) {
        PicaVkSurface s = colour(8, 8, r.format);
        s.address = 0x18200000;
        // A fill that matches none of the expected bytes, so a byte that was not stored shows up.
        std::memset(guest_base + s.address, 0xAA, 256);
        uint8_t *row7 = rb.data() + 7 * 8 * 4;
        row7[0] = r.r, row7[1] = r.g, row7[2] = r.b, row7[3] = r.a;
        pica_vk_surface_store(&s, rb.data(), guest_base + s.address, nullptr);
        for (size_t i = 0; i < r.stored.size(); ++i)
            EXPECT_EQ(first_pixel(s)[i], r.stored[i]) << "format " << r.format << " alpha " << int(r.a) << " byte " << i;
        // After storing, picture and guest memory agree: the surface is marked synced and its hash
        // is that of the bytes just written.
        EXPECT_EQ(s.synced, 1u);
        EXPECT_EQ(s.hash, pica_vk_hash_range(s.address, pica_vk_surface_bytes(s)));
    }
    // packed24 tells whether the read-back word is a 24-bit integer or a float. Floats are clamped
    // to 0 to 1 and then scaled: 1.5 gives 0xFFFFFF, -0.25 gives 0, and 0.5 x 0xFFFFFF = 8388607.5
    // rounds up to 0x800000. A packed word loses its top byte.
    struct DepthRow {
        const char *what;
        int packed24;
        uint32_t format;
        uint32_t raw; // the read-back word
        uint32_t stored;
    } depth_rows[] = {
        {"float 1.5 as D24", 0, 2, 0x3FC00000, 0xFFFFFF},
        {"float -0.25 as D24", 0, 2, 0xBE800000, 0},
        {"float 1.0 as D16", 0, 0, 0x3F800000, 0xFFFF},
        {"float 0.5 as D24", 0, 1, 0x3F000000, 0x800000},
        {"packed 0xFFFFFF as D16", 1, 0, 0x12FFFFFF, 0xFFFF},
        {"packed as D24 keeps the low 24 bits", 1, 2, 0x12345678, 0x345678},
    };
    for (const DepthRow &r : depth_rows) {
        // Overrides the depth choice of the shared state, which is why it was saved above and is
        // put back after the loop.
        st.depth.packed24 = r.packed24;
        st.depth.stencil = 0;
        PicaVkSurface s = colour(8, 8, r.format);
        s.kind = 1;
        s.address = 0x18200000;
        s.download_factor = 1;
        std::memset(guest_base + s.address, 0xAA, 256);
        std::memcpy(rb.data() + 7 * 8 * 4, &r.raw, 4);
        pica_vk_surface_store(&s, rb.data(), guest_base + s.address, nullptr);
        const uint8_t *g = first_pixel(s);
        // Format 0 stores two bytes per pixel, so the third is left out there.
        uint32_t got = g[0] | g[1] << 8 | (r.format ? g[2] << 16 : 0);
        EXPECT_EQ(got, r.stored) << r.what;
    }
    st.depth = saved;
    // The reserved guest memory outlives this test, so the tile is zeroed again.
    guest_zero_range(0x18200000, 256);
}

} // namespace
