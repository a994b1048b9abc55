// Draw targets on a windowless lavapipe device under the validation layer:
// the buffer registers' addresses, binding once per batch, the resolution
// change's line, and depth windows cut from a larger depth surface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_targets.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_vk_start.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// The argument is a register value, the physical address divided by 8, so each row is shifted down
// before the call. Two ranges have a guest address: 0x18000000 to 0x185FFFFF moves up by
// 0x07000000, and 0x20000000 to 0x27FFFFFF moves down by 0x0C000000. The rows sit on both ends of
// the two ranges and just outside them, where the answer 0 means that no target can be there.
TEST(VkTargetAddress, PhysicalToGuest) {
    struct Row {
        uint32_t phys, guest;
    } rows[] = {{0x18000000, 0x1F000000}, {0x185FFFF8, 0x1F5FFFF8}, {0x18600000, 0},
                {0x20000000, 0x14000000}, {0x27FFFFF8, 0x1BFFFFF8}, {0x28000000, 0},
                {0x10000000, 0},          {0, 0},                   {0x17FFFFF8, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(pica_vk_target_address(r.phys / 8), r.guest) << std::hex << r.phys;
    // Bits above 30 of the address are not kept.
    EXPECT_EQ(pica_vk_target_address(0x10000000 | 0x18000000 / 8), 0x1F000000u);
}

// The first argument is the resolution factor. The second is 0 when depth has to be written back
// at the internal resolution, which needs more room. The sizes fit 8 MB plus 960000 bytes times
// the factor squared: at factor 3 that is 8640000 + 8388608 = 17028608, which is 16 after the
// shift by 20.
TEST(VkTargetAddress, DownloadRingSizes) {
    EXPECT_EQ(pica_vk_download_ring_size(3, 1), 8u << 20);
    EXPECT_EQ(pica_vk_download_ring_size(3, 0) >> 20, 16u);
    EXPECT_EQ(pica_vk_download_ring_size(1, 0), 960000u + (8u << 20));
}

// A window is a smaller surface whose tiles lie one after another inside a larger one. Because the
// two have different widths, a row of window tiles may run over the end of a container row and
// then needs two copy regions.
TEST(VkTargetAddress, WindowRegionsCoverTheWindow) {
    struct Row {
        const char *what;
        // The fields are the window's first tile within the container, the window's sides, the
        // container's sides, the resolution factor and the number of regions expected. In the
        // first row, 16 window rows start in turn at container columns 4 and 36. Columns 4 to 35
        // fit in a row of 64, but 36 to 67 do not, so 8 x 1 + 8 x 2 = 24 regions.
        uint32_t first, w, h, cw, ch, f, regions;
    } rows[] = {
        // Window rows of 32 tiles from tile 4 of rows of 64: every other one
        // crosses a container row's end.
        {"256 x 128 four tiles into 512 x 256", 4, 256, 128, 512, 256, 1, 24},
        {"a window split at a container row end", 60, 64, 16, 512, 256, 2, 3},
        {"200 pieces: one tile per container row", 0, 64, 200, 8, 4096, 1, 200},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<VkImageCopy> regions =
            pica_vk_window_regions(r.first, r.w, r.h, r.cw, r.ch, r.f, VK_IMAGE_ASPECT_DEPTH_BIT);
        // The factor scales offsets and extents but not the number of regions. The second row has
        // factor 2 and still gives 3: tiles 60 to 67 split at 64, and tiles 68 to 75 stay whole.
        EXPECT_EQ(regions.size(), r.regions);
        // Every window pixel is written once.
        std::vector<int> hit(uint64_t{r.w} * r.h * r.f * r.f);
        for (const VkImageCopy &c : regions)
            for (uint32_t y = 0; y < c.extent.height; ++y)
                for (uint32_t x = 0; x < c.extent.width; ++x) {
                    // The index is taken over the window scaled by the factor. A region that ran
                    // past the right edge would land on the next row's pixels and be counted there
                    // a second time, so the count below finds it as well as a gap.
                    uint64_t at = uint64_t(c.dstOffset.y + y) * r.w * r.f + uint64_t(c.dstOffset.x) + x;
                    // This has to be an assertion that stops the test, since the next line writes
                    // at this index.
                    ASSERT_LT(at, hit.size());
                    ++hit[at];
                }
        for (int n : hit)
            ASSERT_EQ(n, 1);
    }
    // Tile 4 of a 512-wide container: its column 32, memory row 0 (the image's bottom).
    std::vector<VkImageCopy> one = pica_vk_window_regions(4, 8, 8, 512, 256, 1, VK_IMAGE_ASPECT_DEPTH_BIT);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].srcOffset.x, 32);
    // The container is 256 high and its memory starts with the bottom row of tiles, so the tile's
    // upper edge is at 256 - 8 = 248 in the image.
    EXPECT_EQ(one[0].srcOffset.y, 248);
}

// Fixture for the tests that need a device. A test puts its environment switches in place, calls
// start, writes the target registers with set_targets and then binds. TearDown brings back the
// registers and clears the state shared between tests.
struct VkTargets : testing::Test {
    vktest::ValidationLog log;
    // Room for registers 0x110 to 0x11F, which takes in all five that set_targets writes.
    uint32_t saved[0x10];
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        env_switch_test_clear();
        pica_vk_test_reset();
        pica_vk_targets_test_reset();
        std::memcpy(saved, &g_pica.regs[0x110], sizeof saved);
    }
    // The renderer is torn down before the device under it is unregistered, and the resets follow
    // once nothing uses their state. The validation log is read last, so messages caused by the
    // teardown itself fail the test too.
    void TearDown() override {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        pica_vk_targets_test_reset();
        env_switch_test_clear();
        std::memcpy(&g_pica.regs[0x110], saved, sizeof saved);
        guest_zero_range(0x1F000000, 0x400000);
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    bool start() { return kdtest::pica_vk_start_on(VkTestDeviceChoice{}); }
    // Writes the registers as a game's command list would. Addresses are stored divided by 8, and
    // the height is stored less one from bit 12: 64 x 32 becomes 64 | 31 << 12 = 0x1F040. A depth
    // address of 0 leaves the draw without a depth target.
    static void set_targets(uint32_t color_phys, uint32_t depth_phys, uint32_t w, uint32_t h, uint32_t color_format,
                            uint32_t depth_format) {
        g_pica.regs[0x11D] = color_phys / 8;
        g_pica.regs[0x11C] = depth_phys / 8;
        g_pica.regs[0x11E] = w | (h - 1) << 12;
        g_pica.regs[0x117] = color_format << 16;
        g_pica.regs[0x116] = depth_format;
    }
};

// Follows two counters through several binds: bind_stamp, which moves when targets are bound anew,
// and target_uploads, which moves when a target is prepared from guest memory.
TEST_F(VkTargets, BindingOncePerBatch) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkCache &c = pica_vk_cache();
    set_targets(0x10000000, 0, 64, 32, 0, 0);
    EXPECT_EQ(pica_vk_bind_targets(), -1) << "no target at physical 0x10000000";
    set_targets(0x18000000, 0, 64, 32, 7, 0);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    ASSERT_NE(c.color, nullptr);
    EXPECT_EQ(c.color->address, 0x1F000000u);
    EXPECT_EQ(c.color->format, 0u) << "a colour format above 4 counts as 0";
    EXPECT_EQ(c.depth, nullptr);
    uint32_t stamp = c.bind_stamp;
    // Taken after the first bind, so the colour target's own upload is already counted. The
    // expectations below are relative to this value.
    uint64_t uploads = g_vk_render_stats.target_uploads.load();
    EXPECT_EQ(pica_vk_bind_targets(), 0);
    EXPECT_EQ(c.bind_stamp, stamp) << "nothing again within the batch";
    // With depth, and a depth-only change: only the colour target is prepared.
    set_targets(0x18000000, 0x18100000, 64, 32, 0, 3);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    ASSERT_NE(c.depth, nullptr);
    EXPECT_EQ(c.depth->address, 0x1F100000u);
    // The stamps show the order within one bind: the colour target takes its stamp first and the
    // depth target the one after it.
    EXPECT_EQ(c.depth->bind_stamp, c.color->bind_stamp + 1);
    EXPECT_EQ(g_vk_render_stats.target_uploads.load(), uploads) << "the colour target was prepared in this batch";
    env_switch_test_override("TRV_VK_DEPTH_EAGER", "1");
    // A depth address not bound before, so that the switch has a fresh target to act on. With it
    // the depth target is prepared at the bind, and the colour target, already prepared in this
    // batch, adds nothing.
    set_targets(0x18000000, 0x18200000, 64, 32, 0, 3);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    EXPECT_EQ(g_vk_render_stats.target_uploads.load(), uploads + 1) << "the depth target too";
    pica_vk_end_list();
    // No batch open: a bind begins one and prepares again for the new count.
    set_targets(0x20000000, 0, 64, 32, 0, 0);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    EXPECT_EQ(c.color->address, 0x14000000u);
    EXPECT_EQ(pica_vk_state().open, 1);
    // Two more than at the start: one for the eager depth target above and one for the new colour
    // target.
    EXPECT_EQ(g_vk_render_stats.target_uploads.load(), uploads + 2);
    pica_vk_end_list();
}

// Setting the resolution only records the wish. The next bind carries it out, which is why the
// output is captured around the bind and not around pica_vk_set_resolution.
TEST_F(VkTargets, ResolutionChangeWithoutDepthBlits) {
    // Set before the start, so that the device comes up with the switch already in force.
    env_switch_test_override("TRV_VK_NO_DEPTH_BLIT", "1");
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    set_targets(0x18000000, 0, 64, 32, 0, 0);
    pica_vk_set_resolution(3, 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pica_vk: 3D resolution 3x (download rings 16 MB each: depth written back at the internal "
                   "resolution)\n");
    EXPECT_EQ(pica_vk_current_factor(), 3);
    PicaVkState &st = pica_vk_state();
    // The rings of all batches have to be replaced, not just the current one, because a later
    // batch writes its downloads into its own ring. The 0 is the case without depth blits, as the
    // switch asks.
    for (const PicaVkBatch &b : st.batches)
        EXPECT_EQ(b.rings[kRingDownload].capacity, pica_vk_download_ring_size(3, 0));
    pica_vk_end_list();
}

// A depth target that begins inside a larger depth surface of the same format is served as a
// window of it. The test makes the container, then a window, then the cases in which no window may
// be used.
TEST_F(VkTargets, DepthWindowInsideALargerDepthSurface) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkCache &c = pica_vk_cache();
    // The container is bound first, as a game's full-size pass would.
    set_targets(0x18300000, 0x18000000, 512, 256, 0, 3);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    PicaVkSurface *container = c.depth;
    ASSERT_NE(container, nullptr);
    pica_vk_end_list();
    // 4 tiles of 64 D24S8 pixels in.
    set_targets(0x18400000, 0x18000000 + 4 * 256, 256, 128, 0, 3);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    ASSERT_NE(c.depth, nullptr);
    // The start is 4 x 256 = 0x400 bytes in, a whole number of 64-pixel tiles at 4 bytes a pixel,
    // and both sides are multiples of 8. The surface is therefore marked as a window and still
    // keeps its own address.
    EXPECT_EQ(c.depth->window, 1u);
    EXPECT_EQ(c.depth->address, 0x1F000400u);
    pica_vk_end_list();
    // Not a whole number of tiles in, or sides not multiples of 8: no window.
    EXPECT_EQ(pica_vk_depth_window(0x1F000000 + 4 * 256 + 4, 256, 128, 3), nullptr);
    EXPECT_EQ(pica_vk_depth_window(0x1F000400, 252, 128, 3), nullptr);
    EXPECT_EQ(pica_vk_depth_window(0x1F000400, 256, 128, 2), nullptr) << "another format";
    env_switch_test_override("TRV_VK_NO_DEPTH_WINDOW", "1");
    // Eight tiles in instead of four, so that the window surface made above is not simply found
    // again by its address.
    set_targets(0x18500000, 0x18000000 + 8 * 256, 256, 128, 0, 3);
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    EXPECT_EQ(c.depth->window, 0u);
    pica_vk_end_list();
}

} // namespace

namespace {

// Both targets start at the same address and have the same width, and the smaller covers the first
// half of the larger one's bytes. Its picture exists only on the GPU when the larger is bound, so
// the bind must copy it across there instead of trusting guest memory.
TEST_F(VkTargets, ATargetAbsorbsASmallerOneDrawnInsideIt) {
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    const uint32_t at = 0x1F000000, half = 400 * 120 * 4, whole = 400 * 240 * 4;
    // A pattern that changes from byte to byte, so that a copy landing at a wrong offset shows in
    // the comparison at the end.
    for (uint32_t i = 0; i < whole; ++i)
        guest_base[at + i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> before(guest_base + at, guest_base + at + whole);
    pica_vk_batch_open();
    PicaVkSurface *small = pica_vk_surface_get(at, 400, 120, 0, 0);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(pica_vk_surface_upload(small, 0), 0);
    // The smaller target draws: one flat colour over its picture.
    VkClearColorValue red{};
    red.float32[0] = 1.0f;
    red.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The upload and the clear both write the image as transfers. Without the barrier their order
    // would be undefined and the clear could be overwritten by the upload.
    pica_vk_memory_barrier(st.a, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdClearColorImage(st.a, small->image.image, VK_IMAGE_LAYOUT_GENERAL, &red, 1, &range);
    // Clearing by hand does not count as a draw, so the stamps are set here. With draw_sequence
    // naming the open batch, ending the list leaves a download pending for this target.
    small->draw_sequence = st.sequence;
    small->draw_stamp = ++c.change_stamp;
    pica_vk_end_list();
    ASSERT_EQ(small->download_pending, 1u);
    // The widths are equal, so no row splits: 120 / 8 = 15 rows of tiles give 15 regions.
    ASSERT_EQ(pica_vk_window_regions(0, 400, 120, 400, 240, 1, VK_IMAGE_ASPECT_COLOR_BIT).size(), 15u);

    // The larger one is bound with its guest bytes unchanged.
    PicaVkSurface *big = pica_vk_surface_get(at, 400, 240, 0, 0);
    ASSERT_NE(big, nullptr);
    pica_vk_batch_open();
    ASSERT_EQ(pica_vk_surface_upload(big, 0), 0);
    big->content_version = 0;
    set_targets(0x18000000, 0, 400, 240, 0, 0);
    pica_vk_test_set_trace(1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    pica_vk_test_set_trace(0);
    EXPECT_NE(err.find("vk: target 1f000000 400x240: the target 400x120 drawn there since, copied in on the GPU "
                       "(its download not needed)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(small->download_pending, 0u) << "its download never lands";
    // A landed download would have put the flat colour into guest memory, so unchanged bytes show
    // that the smaller target's download was dropped.
    EXPECT_EQ(std::memcmp(guest_base + at, before.data(), whole), 0);
    // The copied picture counts as drawn in this batch. That is what makes the larger target due
    // for a download, which is landed below to check its content.
    EXPECT_EQ(big->draw_sequence, st.sequence);
    pica_vk_end_list();
    pica_vk_land_download(big);
    // Memory rows are from the bottom: the smaller picture's 120 rows are the
    // first half of the bytes, red in A, B, G, R order; the rest is as it was.
    std::vector<uint8_t> want(before);
    for (uint32_t i = 0; i < half; i += 4) {
        want[i] = 0xFF;
        want[i + 1] = 0;
        want[i + 2] = 0;
        want[i + 3] = 0xFF;
    }
    EXPECT_EQ(std::memcmp(guest_base + at, want.data(), whole), 0);
}

} // namespace

namespace {

// A copy slot holds a picture at the internal resolution that guest memory does not have yet. A
// target bound over the same bytes has to take the picture from the slot, since an upload would
// bring in the old 0x11 bytes.
TEST_F(VkTargets, TheGamesPendingCopyStandsInForTheUpload) {
    pica_vk_set_resolution(2, 1);
    if (!start())
        KDTEST_MISSING("no Vulkan device");
    PicaVkState &st = pica_vk_state();
    PicaVkCache &c = pica_vk_cache();
    const uint32_t at = 0x1F000000, w = 64, h = 32;
    std::memset(guest_base + at, 0x11, w * h * 4);
    // The first bind changes the resolution, which drops every copy slot.
    set_targets(0x18000000, 0, w, h, 0, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    pica_vk_end_list();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: 3D resolution 2x\n");
    // A GX copy left its picture in a slot, not yet written back: 64 x 16
    // of it held, at factor 2.
    PicaVkCopySlot &slot = c.slots[0];
    slot = {};
    // Twice the guest size in each direction, 128 x 64, because the resolution factor is 2.
    ASSERT_EQ(pica_vk_image_create(&slot.image, w * 2, h * 2, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                       VK_IMAGE_USAGE_SAMPLED_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    testing::internal::CaptureStderr();
    pica_vk_batch_open();
    // A new image has no usable layout, so it is moved to GENERAL before the clear that expects it
    // there.
    pica_vk_barrier_to_general(st.a, slot.image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearColorValue blue{};
    blue.float32[2] = 1.0f;
    blue.float32[3] = 1.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(st.a, slot.image.image, VK_IMAGE_LAYOUT_GENERAL, &blue, 1, &range);
    pica_vk_end_list();
    // The fields a real copy would have filled in. The slot spans the whole 64 x 32 target, but
    // only 64 x 16 of it is held, so the rest must still come from guest memory.
    slot.address = at;
    slot.width = w;
    slot.height = h;
    slot.size = w * h * 4;
    slot.live = slot.pending = 1;
    slot.held_width = w;
    slot.held_height = 16;
    slot.stamp = ++c.change_stamp;
    ASSERT_EQ(pica_vk_bind_targets(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("pica_vk: the target 1f000000 64x32 takes the game's copy of a picture at the internal "
                       "resolution (64x16 of it)\n"),
              std::string::npos)
        << err;
    // The target remembers the stamp of the copy it took.
    EXPECT_EQ(c.color->alias_stamp, slot.stamp);
    // Drawn, then read back: memory rows 0..15 (the first half) from the copy.
    // The slot is let go first, or its rows would wait for its own write-back.
    slot.live = slot.pending = 0;
    PicaVkSurface *target = c.color;
    target->draw_sequence = st.sequence;
    pica_vk_end_list();
    pica_vk_land_download(target);
    std::vector<uint8_t> want(w * h * 4, 0x11);
    // The first 64 x 16 x 4 = 4096 bytes are blue, stored in guest order as A, B, G, R: FF FF 00
    // 00. The bytes after them keep the 0x11 of the upload.
    for (uint32_t i = 0; i < w * 16 * 4; i += 4) {
        want[i] = 0xFF;
        want[i + 1] = 0xFF;
        want[i + 2] = 0;
        want[i + 3] = 0;
    }
    std::vector<uint8_t> got(guest_base + at, guest_base + at + want.size());
    // Stops at the first wrong byte, which says where the picture breaks without printing
    // thousands of lines.
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i]) {
            ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << " not " << int(want[i]);
            break;
        }
}

} // namespace
