// The shared Vulkan helpers' limits on a windowless lavapipe device: 16
// registered layouts, 32 cached render passes, framebuffers forgotten with
// their view.
#include <gtest/gtest.h>

#include <string>

#include "renderers/vk/vk_utils_testing.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// The layouts are the integers 1 to 17 cast to handle types, so no device is needed. The count
// starts at 1 because 0 would be the null handle, and 17 goes one past the limit: that
// registration logs the single expected line and leaves the count at 16.
TEST(VkUtils, SixteenLayoutsAtMost) {
    // The table is shared by the whole process, so it is emptied before the count is checked and
    // again at the end, which keeps these made-up handles from later tests.
    vk_push_test_reset();
    testing::internal::CaptureStderr();
    for (uint64_t i = 1; i <= 17; ++i)
        vk_push_register_layout(reinterpret_cast<VkPipelineLayout>(i), reinterpret_cast<VkDescriptorSetLayout>(i));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: too many push descriptor layouts\n");
    EXPECT_EQ(vk_push_test_layout_count(), 16);
    vk_push_test_reset();
}

// A destroyed layout gives its place back; the others keep theirs.
TEST(VkUtils, AnUnregisteredLayoutFreesItsPlace) {
    vk_push_test_reset();
    auto layout = [](uint64_t i) { return reinterpret_cast<VkPipelineLayout>(i); };
    testing::internal::CaptureStderr();
    // The table is filled to its limit so that layout 17 can get in further down only if removing
    // layout 5 really gave a place back.
    for (uint64_t i = 1; i <= 16; ++i)
        vk_push_register_layout(layout(i), reinterpret_cast<VkDescriptorSetLayout>(i));
    vk_push_unregister_layout(layout(99)); // never registered
    EXPECT_EQ(vk_push_test_layout_count(), 16);
    vk_push_unregister_layout(layout(5));
    EXPECT_EQ(vk_push_test_layout_count(), 15);
    vk_push_register_layout(layout(17), reinterpret_cast<VkDescriptorSetLayout>(17));
    vk_push_unregister_layout(layout(5)); // already gone: layout 16, moved into its place, stays
    EXPECT_EQ(vk_push_test_layout_count(), 16);
    // Layouts 1 to 4 and 6 to 17 should be left, 16 in all. Removing each by name must bring the
    // count to 0, which shows that no entry was lost or overwritten when the gap was filled.
    for (uint64_t i = 1; i <= 17; ++i)
        if (i != 5)
            vk_push_unregister_layout(layout(i));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(vk_push_test_layout_count(), 0);
    vk_push_test_reset();
}

TEST(VkUtils, RenderPassCacheAndFramebuffers) {
    // Created before the device and read after it is unregistered, so validation messages from
    // setup and teardown count too.
    vktest::ValidationLog log;
    VkTestDeviceChoice choice;
    choice.vulkan11 = 1;
    if (video_vk_test_register_device(choice) != 0)
        KDTEST_MISSING("no Vulkan device");
    const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16,
                                VK_FORMAT_R16G16B16A16_SFLOAT};
    const int loads[] = {VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_LOAD_OP_DONT_CARE};
    VkRenderPass first = VK_NULL_HANDLE;
    int made = 0;
    // 4 formats x 3 loads x (no depth, depth) = 24, plus 8 with a store kind of their own.
    for (VkFormat f : formats)
        for (int l : loads)
            for (int depth = 0; depth < 2; ++depth) {
                VkRenderPass p = vk_render_pass_get(f, VK_SAMPLE_COUNT_1_BIT, l,
                                                    depth ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_UNDEFINED, depth,
                                                    VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE);
                ASSERT_NE(p, VK_NULL_HANDLE);
                // Keeps the pass for the first format, the first load op and no depth, to compare
                // with a repeated lookup below.
                if (!first)
                    first = p;
                ++made;
            }
    // i % 4 picks the format and i / 4 the load op, so i = 5 asks for the second format with
    // CLEAR. The depth load and store ops differ from those of the 24 passes above, which makes
    // all eight keys new.
    for (int i = 0; i < 8; ++i)
        ASSERT_NE(vk_render_pass_get(formats[i % 4], VK_SAMPLE_COUNT_1_BIT, loads[i / 4], VK_FORMAT_D24_UNORM_S8_UINT,
                                     1, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_DONT_CARE),
                  VK_NULL_HANDLE);
    EXPECT_EQ(vk_render_pass_test_count(), 32u);
    // The same key again is the cached pass; a 33rd key is refused.
    EXPECT_EQ(vk_render_pass_get(formats[0], VK_SAMPLE_COUNT_1_BIT, loads[0], VK_FORMAT_UNDEFINED, 0,
                                 VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE),
              first);
    testing::internal::CaptureStderr();
    // The two zeros are the LOAD and STORE values, so this key differs from the first pass only in
    // its last argument, the image layout. A null result rather than the cached pass shows that
    // the layout is part of the key.
    VkRenderPass extra = vk_render_pass_get(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, loads[0],
                                            VK_FORMAT_UNDEFINED, 0, 0, 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "video: render pass creation failed\n");
    EXPECT_EQ(extra, VK_NULL_HANDLE);
    EXPECT_EQ(vk_render_pass_test_count(), 32u);

    // Framebuffers: one per view and size, dropped with the view. The full
    // cache goes first: the presenter's pipelines need passes of their own.
    vk_render_pass_test_reset(g_vk.device);
    vk_framebuffer_set_device(g_vk.device);
    ASSERT_EQ(video_vk_test_make_presenter(VK_FORMAT_R8G8B8A8_UNORM), 0);
    PresenterImage a{}, b{};
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    // Both images have the same size, format and usage, so only their views can tell their
    // framebuffers apart.
    ASSERT_EQ(vk_image_create(&a, 64, 32, VK_FORMAT_R8G8B8A8_UNORM, usage), 0);
    ASSERT_EQ(vk_image_create(&b, 64, 32, VK_FORMAT_R8G8B8A8_UNORM, usage), 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(g_presenter.cmd, &bi);
    // The second pass on a must find the framebuffer made by the first, so three passes leave two
    // entries.
    for (PresenterImage *im : {&a, &b, &a}) {
        video_begin_image_pass(im, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
        video_end_pass();
    }
    vkEndCommandBuffer(g_presenter.cmd);
    EXPECT_EQ(vk_framebuffer_test_count(), 2u);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &g_presenter.cmd;
    // The submitted commands use both images, so the fence is waited on before either is released.
    // The timeout is in nanoseconds, 10 seconds in all.
    ASSERT_EQ(vkQueueSubmit(g_vk.queue, 1, &si, g_presenter.fence), VK_SUCCESS);
    vkWaitForFences(g_vk.device, 1, &g_presenter.fence, VK_TRUE, 10000000000ull);
    // Releasing one image must drop its own framebuffer and leave the other's, so the count goes
    // 2, 1, 0.
    vk_image_release(&a);
    EXPECT_EQ(vk_framebuffer_test_count(), 1u);
    vk_image_release(&b);
    EXPECT_EQ(vk_framebuffer_test_count(), 0u);
    video_vk_test_unregister_device();
    EXPECT_EQ(log.new_text(), "");
}

} // namespace
