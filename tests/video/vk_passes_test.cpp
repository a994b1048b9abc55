// Presenter pass blocks recorded on a windowless lavapipe device and read
// back: a kept LCD-oriented screen image turned upright.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "games/first/kd_patches_testing.h"
#include "renderers/vk/vk_utils_testing.h"
#include "support/picture.h"
#include "video/video.h"
#include "video/video_vk_testing.h"
#include "vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// At file scope because the source callback is a plain function with no user pointer: the upright
// test fills this image and kept_source hands it out.
PresenterImage g_kept;
// Stands in for the renderer's lookup of a kept screen image. It answers 1 with the view and size
// for one address, and 0 without touching the outputs for another address or while there is no
// image.
int kept_source(uint32_t address, VkImageView *view, int *w, int *h) {
    if (address != 0x18000000 || !g_kept.view)
        return 0;
    *view = g_kept.view;
    *w = g_kept.width;
    *h = g_kept.height;
    return 1;
}

// Gives each pixel a colour that depends on its place. Red and green hold the low eight bits of x
// and y, and blue mixes in the higher bits: at y = 10, x = 44 and x = 300 both have red 44, but
// blue is 8 and 64. The extra 8 marks one corner block, which helps to show a turned or mirrored
// picture.
uint8_t pattern(int x, int y, int c) {
    switch (c) {
    case 0: return static_cast<uint8_t>(x & 255);
    case 1: return static_cast<uint8_t>(y & 255);
    case 2: return static_cast<uint8_t>((x >> 8) * 64 + (y >> 8) * 16 + (x < 90 && y < 300 ? 8 : 0));
    default: return 255;
    }
}

// Plain handles with no destructor: whoever calls host_buffer must pass the result to free_buffer,
// after the work using it has finished and before the device goes.
struct Buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    // The processor's view of the memory, used to fill an upload or to read a copy back.
    uint8_t *ptr = nullptr;
};
// A failure is recorded with EXPECT because a function that returns a value cannot use ASSERT; the
// caller then carries on with whatever handles it got.
Buffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    Buffer b;
    EXPECT_EQ(video_host_buffer(size, usage, nullptr, &b.buf, &b.mem, &b.ptr), 0);
    return b;
}
void free_buffer(Buffer &b) { video_host_buffer_free(&b.buf, &b.mem, &b.ptr); }

// Opens the presenter's one command buffer. Work submitted earlier must have completed, which
// finish makes sure of by waiting, so begin and finish can alternate within a test.
void begin() {
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(g_presenter.cmd, &bi);
}

// Ends the recording, runs it and waits, so that on return the results can be read and the
// resources it used can be released.
void finish() {
    VkCommandBuffer cmd = g_presenter.cmd;
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    EXPECT_EQ(vkQueueSubmit(g_vk.queue, 1, &si, g_presenter.fence), VK_SUCCESS);
    // The timeout is in nanoseconds, so this waits up to ten seconds before the test fails instead
    // of hanging.
    EXPECT_EQ(vkWaitForFences(g_vk.device, 1, &g_presenter.fence, VK_TRUE, 10000000000ull), VK_SUCCESS);
    // A fence must be unsignalled when it is given to a submit, so it is reset here for the next
    // finish.
    vkResetFences(g_vk.device, 1, &g_presenter.fence);
}

// Copies the image (in shader-read-only) to a host buffer, submits, waits.
kdtest::Picture finish_and_read(const PresenterImage &im) {
    // Four bytes a pixel. The copy below leaves the row length at 0, which means tightly packed
    // rows, so this size is exact.
    Buffer down = host_buffer(static_cast<VkDeviceSize>(im.width) * im.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    // Recorded into the command buffer the caller has already begun. The image must be outside any
    // pass and in the layout named first.
    video_image_barrier(im.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {static_cast<uint32_t>(im.width), static_cast<uint32_t>(im.height), 1};
    vkCmdCopyImageToBuffer(g_presenter.cmd, im.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buf, 1, &c);
    finish();
    kdtest::Picture out(im.width, im.height);
    // Must follow finish: until the submitted copy has run, the buffer does not hold the picture.
    std::memcpy(out.rgba.data(), down.ptr, out.rgba.size());
    free_buffer(down);
    return out;
}

// Runs each test in three device modes: 0 is the 1.3 mode, 1 the 1.1 mode and 2 the 1.3 mode
// without push descriptors. Each test gets its own device and presenter, and ends with a check
// that nothing was logged.
class VkPassesDevice : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        VkTestDeviceChoice choice;
        choice.vulkan11 = GetParam() == 1;
        // Mode 1 leaves push descriptors requested, so the two switches are not both turned from
        // their mode 0 values in any one run.
        choice.push_descriptors = GetParam() != 2;
        if (video_vk_test_register_device(choice) != 0)
            KDTEST_MISSING("no Vulkan device");
        ASSERT_EQ(video_vk_test_make_presenter(VK_FORMAT_R8G8B8A8_UNORM), 0);
    }
    // The device goes first and the log is read afterwards, so messages raised while it is being
    // destroyed count as well.
    void TearDown() override {
        video_vk_test_unregister_device();
        EXPECT_EQ(log_.new_text(), "");
    }
    // As a member it exists before SetUp registers the device and still exists when TearDown reads
    // it.
    vktest::ValidationLog log_;
};

// The CPU top screen uploaded at offset 0 and drawn nearest at 2 x 3 into a
// cleared picture, off its corner.
TEST_P(VkPassesDevice, UploadAndNearestDrawAreExact) {
    // A reference to the presenter's own slot, not a local image, which is why this test releases
    // just the picture at its end.
    PresenterImage &top = g_presenter.screen[0];
    ASSERT_EQ(vk_image_create(&top, 400, 240, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT),
              0);
    // Fills the mapped upload buffer with packed rows from offset 0, the same offset given to
    // video_upload_image below.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 400; ++x)
            for (int c = 0; c < 4; ++c)
                g_presenter.upload_ptr[(static_cast<size_t>(y) * 400 + x) * 4 + c] = pattern(x, y, c);
    // Needs colour attachment use to be drawn into and transfer source use to be read back.
    PresenterImage picture{};
    ASSERT_EQ(vk_image_create(&picture, 830, 740, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
              0);
    begin();
    // Stays ahead of the pass because copies into an image may not be recorded inside one.
    video_upload_image(&top, 0);
    video_begin_image_pass(&picture, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    // The rectangle is 800 x 720 at (7, 11), so each source pixel covers 2 x 3 picture pixels;
    // uneven factors and offsets would reveal swapped axes.
    video_draw_pass(g_presenter.scale, top.view, 400, 240, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 830, 740, 7,
                    11, 800, 720, 1, 0, 0, nullptr, 0);
    // Not drawn: not shown, or under a pixel.
    video_draw_pass(g_presenter.scale, top.view, 400, 240, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 830, 740, 0,
                    0, 830, 740, 0, 0, 0, nullptr, 0);
    // The hidden draw before this one covers the whole picture, so if it were recorded it would
    // paint over the real draw and the border.
    video_draw_pass(g_presenter.scale, top.view, 400, 240, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 830, 740, 0,
                    0, 0.5f, 740, 1, 0, 0, nullptr, 0);
    video_end_pass();
    // finish_and_read starts from the shader-read layout, and the pass leaves the picture in the
    // colour attachment one.
    video_image_barrier(picture.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    kdtest::Picture actual = finish_and_read(picture);
    kdtest::Picture expected(830, 740);
    for (int y = 0; y < 740; ++y)
        for (int x = 0; x < 830; ++x) {
            // The drawn area ends before 7 + 800 = 807 and 11 + 720 = 731; outside it the cleared
            // black at full alpha must remain.
            bool inside = x >= 7 && x < 807 && y >= 11 && y < 731;
            if (!inside) {
                expected.set(x, y, 0, 0, 0, 255);
                continue;
            }
            // Integer division finds the nearest source pixel: x = 7 and 8 give column 0, x = 9
            // gives 1; y = 11 to 13 give row 0.
            int tx = (x - 7) / 2, ty = (y - 11) / 3;
            expected.set(x, y, pattern(tx, ty, 0), pattern(tx, ty, 1), pattern(tx, ty, 2), 255);
        }
    EXPECT_EQ(kdtest::compare_pictures(GetParam() ? "vk-nearest-11" : "vk-nearest", actual, expected, 0), "");
    vk_image_release(&picture);
}

// The first FSR pass rounds its rectangle and hides one under a pixel.
TEST_P(VkPassesDevice, FsrRectangleRoundsToWholePixels) {
    // This test checks rectangles and target sizes, not colours, so the upload buffer is used
    // without being filled.
    PresenterImage src{};
    ASSERT_EQ(vk_image_create(&src, 400, 240, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT),
              0);
    begin();
    video_upload_image(&src, 0);
    // The pass rewrites the rectangle in place, rounding each value on its own: 10.4 becomes 10,
    // 20.6 becomes 21, 600.5 goes up to 601 and 359.4 down to 359.
    ScreenRect r{10.4f, 20.6f, 600.5f, 359.4f, 1};
    video_fsr_easu_pass(0, &src, &r);
    EXPECT_EQ(r.shown, 1);
    EXPECT_EQ(r.x, 10.0f);
    EXPECT_EQ(r.y, 21.0f);
    EXPECT_EQ(r.width, 601.0f);
    EXPECT_EQ(r.height, 359.0f);
    // The target image has to be made at the rounded size, so that picture and rectangle agree to
    // the pixel.
    EXPECT_EQ(g_presenter.fsr[0].width, 601);
    EXPECT_EQ(g_presenter.fsr[0].height, 359);
    // A width of 0.4 leaves no whole pixel, so the rectangle is marked as not shown and no target
    // is made in slot 1.
    ScreenRect thin{3.0f, 4.0f, 0.4f, 100.0f, 1};
    video_fsr_easu_pass(1, &src, &thin);
    EXPECT_EQ(thin.shown, 0);
    EXPECT_EQ(g_presenter.fsr[1].image, VK_NULL_HANDLE);
    // Already hidden on input: the position must come back as it was.
    ScreenRect hidden{3.0f, 4.0f, 100.0f, 100.0f, 0};
    video_fsr_easu_pass(2, &src, &hidden);
    EXPECT_EQ(hidden.x, 3.0f);
    // The recorded upload and passes still refer to src, so they have to run to completion before
    // it is released.
    finish();
    vk_image_release(&src);
}

// The held copy of the bottom screen's right strip: remade at the source's
// size, only columns from the first one copied.
TEST_P(VkPassesDevice, CopyImageTakesTheStrip) {
    PresenterImage &bottom = g_presenter.screen[1];
    // The image is both written by the upload and read by the strip copy, hence both transfer
    // uses.
    ASSERT_EQ(vk_image_create(&bottom, 320, 240, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_SAMPLED_BIT),
              0);
    // The bottom screen has its own region of the shared upload buffer, starting at kUploadBottom.
    // The steps of 3 and 5 make neighbouring pixels differ more, so a shift by one column stands
    // out.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            for (int c = 0; c < 4; ++c)
                g_presenter.upload_ptr[kUploadBottom + (static_cast<size_t>(y) * 320 + x) * 4 + c] =
                    pattern(x * 3, y * 5, c);
    PresenterImage held{};
    // Made at 10 x 10 on purpose: the copy has to replace it with a 320 x 240 image before it can
    // take the strip.
    ASSERT_EQ(vk_image_create(&held, 10, 10, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT),
              0);
    int valid = 1;
    // Works out to column 250, which leaves a strip of 320 - 250 = 70 columns.
    const int x0 = 320 * 250 / 320;
    begin();
    video_upload_image(&bottom, kUploadBottom);
    // Recorded after the upload in the same command buffer, so the strip is taken from the new
    // pixels. The valid flag goes in as 1 and must still be 1 after the image is remade.
    video_copy_image(&held, &bottom, x0, &valid);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(held.width, 320);
    EXPECT_EQ(held.height, 240);
    // The held image was made without transfer source use, so it is drawn at its own size into a
    // picture that can be read back.
    PresenterImage picture{};
    ASSERT_EQ(vk_image_create(&picture, 320, 240, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
              0);
    video_begin_image_pass(&picture, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    video_draw_pass(g_presenter.scale, held.view, 320, 240, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 320, 240, 0,
                    0, 320, 240, 1, 0, 0, nullptr, 0);
    video_end_pass();
    video_image_barrier(picture.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    kdtest::Picture actual = finish_and_read(picture);
    // Columns left of the strip hold nothing defined: compare from x0 on.
    kdtest::Picture strip(320 - x0, 240), expected(320 - x0, 240);
    // Moves the strip to the left edge of both small pictures: source column 250 becomes column 0
    // and 319 becomes 69.
    for (int y = 0; y < 240; ++y)
        for (int x = x0; x < 320; ++x) {
            const uint8_t *a = actual.at(x, y);
            strip.set(x - x0, y, a[0], a[1], a[2], a[3]);
            expected.set(x - x0, y, pattern(x * 3, y * 5, 0), pattern(x * 3, y * 5, 1), pattern(x * 3, y * 5, 2),
                         255);
        }
    EXPECT_EQ(kdtest::compare_pictures("vk-held-strip-" + std::to_string(GetParam()), strip, expected, 0), "");
    vk_image_release(&picture);
    vk_image_release(&held);
}

// A GUI sheet goes up once per version id.
TEST_P(VkPassesDevice, GuiSheetUploadedOncePerVersion) {
    // Stays alive to the end of the test, past the call that empties the sheet slot.
    std::vector<uint8_t> pixels(30 * 20 * 4);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            for (int c = 0; c < 4; ++c)
                pixels[(static_cast<size_t>(y) * 30 + x) * 4 + c] = pattern(x * 7, y * 13, c);
    // Puts a 30 x 20 sheet into slot 3 as version 5; the version is what later decides whether it
    // is uploaded again.
    kd_test_set_gui_sheet(3, pixels.data(), 30, 20, 5);
    begin();
    EXPECT_EQ(video_gui_sheet_image(0), nullptr); // version 0: none
    PresenterImage *first = video_gui_sheet_image(3);
    ASSERT_NE(first, nullptr);
    // The image and staging handles are kept as well as the pointer: a second upload could reuse
    // the same PresenterImage object, and comparing pointers alone would not show it.
    VkImage image = first->image;
    VkBuffer stage = g_presenter.sheet_stage[3];
    EXPECT_EQ(video_gui_sheet_image(3), first);
    EXPECT_EQ(first->image, image);
    EXPECT_EQ(g_presenter.sheet_stage[3], stage);
    kdtest::Picture expected(30, 20);
    std::memcpy(expected.rgba.data(), pixels.data(), pixels.size());
    // The sheet image has no transfer-source use: draw it into a picture to see it.
    PresenterImage picture{};
    ASSERT_EQ(vk_image_create(&picture, 30, 20, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
              0);
    video_begin_image_pass(&picture, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    video_draw_pass(g_presenter.scale, first->view, 30, 20, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 30, 20, 0, 0,
                    30, 20, 1, 0, 0, nullptr, 0);
    video_end_pass();
    video_image_barrier(picture.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    kdtest::Picture actual = finish_and_read(picture);
    EXPECT_EQ(kdtest::compare_pictures("vk-gui-sheet-" + std::to_string(GetParam()), actual, expected, 0), "");
    vk_image_release(&picture);
    // A new version makes it again.
    kd_test_set_gui_sheet(3, pixels.data(), 30, 20, 6);
    // The command buffer can be begun again because finish_and_read has waited for the first
    // recording.
    begin();
    // For version 6 the test asks for an image and runs the upload; the pixels are not compared a
    // second time.
    PresenterImage *again = video_gui_sheet_image(3);
    ASSERT_NE(again, nullptr);
    finish();
    // The sheet table outlives the test, so the slot is emptied again; with version 0 the lookup
    // must return null even though the device still has an image from before.
    kd_test_set_gui_sheet(3, nullptr, 0, 0, 0);
    EXPECT_EQ(video_gui_sheet_image(3), nullptr);
}

// The values match the mode numbers SetUp reads. The lambda turns them into test name suffixes,
// which GoogleTest requires to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Modes, VkPassesDevice, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param == 1 ? "Vulkan11" : i.param == 2 ? "Vulkan13NoPush" : "Vulkan13";
                         });

// In the 1.1 mode a pass may not begin (the render pass cache is full): the
// draw and the end that follow record nothing instead of working outside a
// pass.
TEST(VkPasses, APassThatCannotBeginRecordsNothing) {
    // Declared before the device is made and read after it is gone, as the fixture does for the
    // tests above.
    vktest::ValidationLog log;
    VkTestDeviceChoice choice;
    choice.vulkan11 = 1;
    if (video_vk_test_register_device(choice) != 0)
        KDTEST_MISSING("no Vulkan device");
    ASSERT_EQ(video_vk_test_make_presenter(VK_FORMAT_R8G8B8A8_UNORM), 0);
    const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16,
                                VK_FORMAT_R16G16B16A16_SFLOAT};
    // Fills the cache by counting through the parameters like digits: format, then i / 4 % 3, then
    // two flags, 4 x 3 x 2 x 2 = 48 different sets. That is more than the 32 needed; for example i
    // = 13 gives format 1, 0, 1, 0. The limit of 64 ends the loop if the count stops growing.
    for (int i = 0; vk_render_pass_test_count() < 32 && i < 64; ++i)
        ASSERT_NE(vk_render_pass_get(formats[i % 4], VK_SAMPLE_COUNT_1_BIT, i / 4 % 3, VK_FORMAT_D24_UNORM_S8_UINT, 1,
                                     i / 12 % 2, i / 24 % 2),
                  VK_NULL_HANDLE);
    // The rest of the test depends on a full cache, so it stops here if that was not reached.
    ASSERT_EQ(vk_render_pass_test_count(), 32u);
    PresenterImage src{}, picture{};
    ASSERT_EQ(vk_image_create(&src, 40, 24, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT),
              0);
    ASSERT_EQ(vk_image_create(&picture, 40, 24, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
              0);
    begin();
    video_upload_image(&src, 0);
    // Capturing starts after the upload, so the text compared below comes from the begin, draw and
    // end calls alone. An exact match means the failed begin reports once and the other two stay
    // silent.
    testing::internal::CaptureStderr();
    video_begin_image_pass(&picture, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    video_draw_pass(g_presenter.scale, src.view, 40, 24, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 40, 24, 0, 0,
                    40, 24, 1, 0, 0, nullptr, 0);
    video_end_pass();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "video: render pass creation failed\n");
    // Takes the picture to be in the colour attachment layout although no pass began, so a failed
    // begin still has to leave it there.
    video_image_barrier(picture.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // A pass that can begin afterwards still draws.
    video_begin_image_pass(&picture, VK_ATTACHMENT_LOAD_OP_LOAD, 1.0f);
    video_draw_pass(g_presenter.scale, src.view, 40, 24, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, 40, 24, 0, 0,
                    40, 24, 1, 0, 0, nullptr, 0);
    video_end_pass();
    finish();
    vk_image_release(&picture);
    vk_image_release(&src);
    // Comes before the log is read so that messages from tearing the device down are included, and
    // after both images are released because they belong to it.
    video_vk_test_unregister_device();
    EXPECT_EQ(log.new_text(), "");
}

// Plays the renderer's part: fills a kept image, offers it through the callback, and checks that
// the presenter turns it upright and refuses requests that do not fit. Both modes run in one test,
// each with its own device, and share one log.
TEST(VkPasses, KeptScreenImageTurnedUpright) {
    vktest::ValidationLog log;
    for (int vulkan11 : {0, 1}) {
        SCOPED_TRACE(vulkan11 ? "1.1 mode" : "1.3 mode");
        VkTestDeviceChoice choice;
        choice.vulkan11 = vulkan11;
        if (video_vk_test_register_device(choice) != 0)
            KDTEST_MISSING("no Vulkan device");
        ASSERT_EQ(video_vk_test_make_presenter(VK_FORMAT_R8G8B8A8_UNORM), 0);
        // Internal resolution 3: the top screen's kept image is 720 x 1200.
        const int kw = 720, kh = 1200;
        // The width and height are 3 x 240 and 3 x 400, the screen lying on its side as the LCD
        // stores it.
        ASSERT_EQ(vk_image_create(&g_kept, kw, kh, VK_FORMAT_R8G8B8A8_UNORM,
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
                  0);
        Buffer up = host_buffer(static_cast<VkDeviceSize>(kw) * kh * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        uint8_t *p = static_cast<uint8_t *>(up.ptr);
        for (int y = 0; y < kh; ++y)
            for (int x = 0; x < kw; ++x)
                for (int c = 0; c < 4; ++c)
                    p[(static_cast<size_t>(y) * kw + x) * 4 + c] = pattern(x, y, c);
        // The upright picture is 1200 x 720, with the same number of pixels, so the same byte size
        // serves for reading it back.
        Buffer down = host_buffer(static_cast<VkDeviceSize>(kw) * kh * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        // Has to be set before present_screen_from_gpu is called, as that is where the kept image
        // is looked up.
        video_vk_test_set_screen_source(kept_source);

        VkCommandBuffer cmd = g_presenter.cmd;
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cmd, &bi);
        // Starting from the undefined layout may discard the contents, which does no harm here
        // because the copy overwrites the whole image.
        video_image_barrier(g_kept.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {static_cast<uint32_t>(kw), static_cast<uint32_t>(kh), 1};
        vkCmdCopyBufferToImage(cmd, up.buf, g_kept.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        // The renderer keeps its images in GENERAL.
        video_image_barrier(g_kept.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
        // An RGBA8 framebuffer (format 0) is never taken from the renderer.
        EXPECT_EQ(present_screen_from_gpu(0, 0x18000000, 0, 1, 400), nullptr);
        // Same address and format as the accepted call below, but with 0 as the fourth argument:
        // this too must be turned down.
        EXPECT_EQ(present_screen_from_gpu(0, 0x18000000, 1, 0, 400), nullptr);
        // Not the bottom screen's orientation.
        EXPECT_EQ(present_screen_from_gpu(1, 0x18000000, 1, 1, 320), nullptr);
        // The kept image is 1200 rows for a 400 pixel wide screen, a scale of 3, and the result
        // keeps that scale with the sides exchanged.
        PresenterImage *im = present_screen_from_gpu(0, 0x18000000, 1, 1, 400);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->width, 1200);
        EXPECT_EQ(im->height, 720);
        video_image_barrier(im->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // The copy region is reused from the upload; just the extent changes, to the upright size.
        c.imageExtent = {1200, 720, 1};
        vkCmdCopyImageToBuffer(cmd, im->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buf, 1, &c);
        vkEndCommandBuffer(cmd);
        VkSubmitInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cmd;
        // The fence is not reset after this wait, since nothing more is submitted before the
        // device is unregistered.
        ASSERT_EQ(vkQueueSubmit(g_vk.queue, 1, &si, g_presenter.fence), VK_SUCCESS);
        ASSERT_EQ(vkWaitForFences(g_vk.device, 1, &g_presenter.fence, VK_TRUE, 10000000000ull), VK_SUCCESS);

        // The LCD stores the screen turned: screen pixel (x, y) is the kept
        // image's column 719 - y of row 1199 - x.
        kdtest::Picture actual(1200, 720), expected(1200, 720);
        std::memcpy(actual.rgba.data(), down.ptr, actual.rgba.size());
        // For example the top left screen pixel (0, 0) comes from kept column 719 of row 1199, and
        // the bottom right one (1199, 719) from column 0 of row 0.
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1200; ++x)
                expected.set(x, y, pattern(719 - y, 1199 - x, 0), pattern(719 - y, 1199 - x, 1),
                             pattern(719 - y, 1199 - x, 2), 255);
        EXPECT_EQ(kdtest::compare_pictures(vulkan11 ? "vk-kept-upright-11" : "vk-kept-upright", actual, expected, 1),
                  "");
        // Detaches the callback before the image it hands out is released, so the presenter cannot
        // pick up a dead view.
        video_vk_test_set_screen_source(nullptr);
        free_buffer(up);
        free_buffer(down);
        // The buffers and the kept image belong to this round's device and must go before it; the
        // next round fills g_kept again on a new one.
        vk_image_release(&g_kept);
        video_vk_test_unregister_device();
    }
    EXPECT_EQ(log.new_text(), "");
}

} // namespace
