// The blocks the presenter records a frame from, into its one command buffer
// on the main thread; none of them submits.
#include <cmath>
#include <cstring>

#include "games/first/kd_patches.h"
#include "main/settings.h"
#include "renderers/pica_vk.h"
#include "video/shaders/shader_blocks.h"
#include "video/video.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"

namespace {

// Turns source pictures into sampled images and draws them, by recording barriers, copies and
// passes into g_presenter.cmd. A pass runs in a fixed order: a barrier to the attachment layout,
// video_begin_pass, draws through video_draw_pass, the end, then a barrier to the layout the next
// reader needs. Barriers stay outside the begin and end pair, because a layout change is not
// allowed inside a pass. The images live in g_presenter and are reused from frame to frame until
// their size or version changes. s_pass_failed ties a begin to the draws and the end after it.
VideoScreenSourceFn s_screen_source = nullptr; // tests only
// In the render-pass mode a pass may not begin (no render pass or no
// framebuffer): then the draws and the end that follow record nothing.
bool s_pass_failed = false;

// Gives the accesses that must wait for a transition into the layout. The default of 0 serves
// layouts with no later access to name on this queue, such as the one for presenting.
VkAccessFlags access_of(VkImageLayout l) {
    switch (l) {
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return VK_ACCESS_SHADER_READ_BIT;
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
        return VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // The renderer's own layout: sampled, drawn to or copied next.
    case VK_IMAGE_LAYOUT_GENERAL: return VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return VK_ACCESS_TRANSFER_READ_BIT;
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return VK_ACCESS_TRANSFER_WRITE_BIT;
    default: return 0;
    }
}

void end_pass() {
    // Nothing was begun, so an end command here would be invalid. Clearing the flag keeps the
    // failure to this one pass.
    if (s_pass_failed) {
        s_pass_failed = false;
        return;
    }
    if (g_vk_facts.render_pass_mode)
        vkCmdEndRenderPass(g_presenter.cmd);
    else
        vkCmdEndRendering(g_presenter.cmd);
}

// The image is remade when its size differs; false when it cannot be.
bool ensure_image(PresenterImage *im, int width, int height, VkImageUsageFlags usage) {
    // Usage and format are not compared, so one image must be asked for with the same usage every
    // time. Otherwise an image of the right size but the wrong usage would be handed back.
    if (im->image && im->width == width && im->height == height)
        return true;
    vk_image_release(im);
    return vk_image_create(im, width, height, VK_FORMAT_R8G8B8A8_UNORM, usage) == 0;
}

} // namespace

// Callers must name the layout the image is really in, or VK_IMAGE_LAYOUT_UNDEFINED when its old
// pixels may be lost. Nothing here tracks layouts.
void video_image_barrier(VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Whatever last wrote the image (a pass, a clear, a copy), also when its
    // old layout is dropped: the transition is itself a write after it.
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = access_of(to);
    b.oldLayout = from;
    b.newLayout = to;
    // Both families are ignored, so the barrier changes the layout and hands no ownership between
    // queues.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(g_presenter.cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &b);
}

// Draws one textured rectangle, given in target pixels, into the pass that is open. The geometry
// and shader switches travel as push constants and the texture as a pushed descriptor, so draws
// share no buffer that would need updating between them.
void video_draw_pass(VkPipeline pipeline, VkImageView view, int tex_width, int tex_height, VkImageLayout layout,
                     int rotate, int target_width, int target_height, float x, float y, float w, float h, int shown,
                     int filter, int alpha, const float *extra, int colors) {
    // Rectangles under one pixel are dropped, as are draws after a failed begin, when no pass is
    // open to take them.
    if (!shown || w < 1 || h < 1 || s_pass_failed)
        return;
    PresentBlock p{};
    float tw = static_cast<float>(target_width), th = static_cast<float>(target_height);
    // Pixels become clip coordinates from -1 to 1, stored as two opposite corners. On a target 400
    // wide, x = 40 and w = 320 give 40 / 400 * 2 - 1 = -0.8 and 360 / 400 * 2 - 1 = 0.8.
    p.dst[0] = x / tw * 2 - 1;
    p.dst[1] = y / th * 2 - 1;
    p.dst[2] = (x + w) / tw * 2 - 1;
    p.dst[3] = (y + h) / th * 2 - 1;
    p.src[0] = static_cast<float>(tex_width);
    p.src[1] = static_cast<float>(tex_height);
    // Output pixels per source pixel: a 400 wide source drawn 800 wide gives 2.
    p.src[2] = w / static_cast<float>(tex_width);
    p.src[3] = h / static_cast<float>(tex_height);
    p.mode[0] = filter;
    p.mode[1] = alpha;
    p.mode[2] = rotate;
    p.mode[3] = colors;
    for (int i = 0; i < 4; ++i)
        p.extra[i] = extra ? extra[i] : 0.0f;
    vkCmdBindPipeline(g_presenter.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    video_draw_sampled(g_presenter.play, view, layout, &p, sizeof p);
}

// Needs an open pass and a bound pipeline whose layout is compatible with the one given. The
// block's size must fit that layout's push constant range for the vertex and fragment stages.
void video_draw_sampled(VkPipelineLayout layout, VkImageView view, VkImageLayout image_layout, const void *block,
                        uint32_t size) {
    VkCommandBuffer cmd = g_presenter.cmd;
    VkDescriptorImageInfo ii{g_presenter.linear, view, image_layout};
    VkWriteDescriptorSet wr{};
    wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr.dstBinding = 0;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &ii;
    vk_push_descriptors(&g_presenter.pools, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &wr);
    vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, size, block);
    // Four vertices with no vertex buffer bound: the corners come from the vertex index and the
    // pushed block.
    vkCmdDraw(cmd, 4, 1, 0, 0);
}

// Opens a pass on a view that must already be in the colour attachment layout; no barrier is
// recorded here. Each call must be matched by an end, also after a failure, since the end resets
// the flag.
void video_begin_pass(VkImageView view, VkFormat format, int width, int height, VkAttachmentLoadOp load,
                      float clear_alpha) {
    VkCommandBuffer cmd = g_presenter.cmd;
    VkClearValue clear{};
    clear.color = {{0, 0, 0, clear_alpha}};
    uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    if (g_vk_facts.render_pass_mode) {
        VkRenderPass rp = vk_render_pass_get(format, VK_SAMPLE_COUNT_1_BIT, load, VK_FORMAT_UNDEFINED, 0, 0, 0,
                                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        // The size is packed into one 64-bit value, height in the upper half: 400 by 240 becomes
        // 240 << 32 | 400. The cast comes before the shift, which would not fit in 32 bits. A
        // result of 0 counts as a pass begun.
        s_pass_failed = !rp || vk_framebuffer_get(cmd, rp, view, VK_NULL_HANDLE, static_cast<uint64_t>(h) << 32 | w,
                                                 load == VK_ATTACHMENT_LOAD_OP_CLEAR ? &clear : nullptr) != 0;
    } else {
        VkRenderingAttachmentInfo att{};
        att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        att.imageView = view;
        att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        att.loadOp = load;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        att.clearValue = clear;
        VkRenderingInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
        ri.renderArea = {{0, 0}, {w, h}};
        ri.layerCount = 1;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &att;
        vkCmdBeginRendering(cmd, &ri);
        // vkCmdBeginRendering returns no result, so this branch has no failure to record.
        s_pass_failed = false;
    }
    // Set on each begin, so a pass does not inherit the area of an earlier one with another size.
    VkViewport vp{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    VkRect2D sc{{0, 0}, {w, h}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
}

void video_end_pass() { end_pass(); }

// The barrier drops the image's old pixels, so a load operation that keeps contents has nothing
// defined to keep. The image is left in the attachment layout, and the caller moves it on after
// ending the pass.
void video_begin_image_pass(PresenterImage *image, VkAttachmentLoadOp load, float clear_alpha) {
    video_image_barrier(image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    video_begin_pass(image->view, static_cast<VkFormat>(image->format), image->width, image->height, load,
                     clear_alpha);
}

// Fills the whole image from the shared upload buffer and leaves it ready to sample. The copy
// reads the buffer when the commands run, so the bytes must stay unchanged until then.
void video_upload_image(PresenterImage *image, VkDeviceSize offset) {
    video_image_barrier(image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    // Row length and image height stay 0, which means tightly packed rows. A 400 by 240 image of
    // four-byte pixels takes 384000 bytes, which is exactly where kUploadBottom starts.
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height), 1};
    vkCmdCopyBufferToImage(g_presenter.cmd, g_presenter.upload, image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           1, &c);
    video_image_barrier(image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Copies the columns from x0 to the right edge at the same position in dst. src must be in the
// shader-read layout and is returned to it. If dst cannot be made, *valid stays 0 and nothing is
// recorded.
void video_copy_image(PresenterImage *dst, const PresenterImage *src, int x0, int *valid) {
    if (dst->width != src->width || dst->height != src->height || !dst->image) {
        *valid = 0;
        vk_image_release(dst);
        if (vk_image_create(dst, src->width, src->height, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0)
            return;
    }
    // An x0 outside the image means the whole width. This keeps the extent below at least 1: width
    // 400 with x0 = 40 copies 360 columns, x0 = 400 copies all 400.
    if (x0 < 0 || x0 >= src->width)
        x0 = 0;
    video_image_barrier(src->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    video_image_barrier(dst->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.srcOffset = c.dstOffset = {x0, 0, 0};
    c.extent = {static_cast<uint32_t>(src->width - x0), static_cast<uint32_t>(src->height), 1};
    vkCmdCopyImage(g_presenter.cmd, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst->image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    video_image_barrier(src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    video_image_barrier(dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    *valid = 1;
}

// Draws the renderer's image for an address upright into the slot's own image and returns it in
// the shader-read layout. Null means this screen has no usable GPU picture.
PresenterImage *present_screen_from_gpu(int slot, uint32_t address, uint32_t format, int use_gpu, int screen_width) {
    if (slot < 0 || slot > 2 || !use_gpu || ((format & 7) != 1 && (format & 7) != 2))
        return nullptr;
    VkImageView view = VK_NULL_HANDLE;
    int w = 0, h = 0;
    int found = s_screen_source ? s_screen_source(address, &view, &w, &h) : pica_vk_screen_image(address, &view, &w, &h);
    if (!found || !view || w < 1 || h < 1)
        return nullptr;
    // LCD orientation: 240·s wide, screen width·s high.
    if (static_cast<int64_t>(h) * 240 != static_cast<int64_t>(screen_width) * w)
        return nullptr;
    PresenterImage *im = &g_presenter.gpu_screen[slot];
    // Height and width are swapped because the draw rotates: a 480 by 800 source gives an 800 by
    // 480 image. The transfer source usage lets the result be the src of video_copy_image.
    if (!ensure_image(im, h, w,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
        return nullptr;
    // Old contents need no clear, as the draw below covers the full image.
    video_begin_image_pass(im, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 1.0f);
    float color[4] = {1, 1, 1, 0};
    bool colors = settings_color(color);
    video_draw_pass(g_presenter.scale_rgba, view, w, h, VK_IMAGE_LAYOUT_GENERAL, 1, im->width, im->height, 0, 0,
                    static_cast<float>(im->width), static_cast<float>(im->height), 1, settings_fxaa() ? 4 : 0, 0,
                    color, colors ? 1 : 0);
    end_pass();
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return im;
}

// Scales the source into the slot's image at the rectangle's size. source must be in the
// shader-read layout. A rectangle that ends up too small, or whose image cannot be made, gets
// shown = 0, so the caller can tell that there is no result to draw.
void video_fsr_easu_pass(int slot, const PresenterImage *source, ScreenRect *rect) {
    if (!rect->shown || slot < 0 || slot > 2)
        return;
    // The caller's rectangle itself is rounded, so a later draw at that place matches the image
    // pixel for pixel. A width of 639.6 becomes 640 and an x of 10.5 becomes 11.
    rect->x = std::floor(rect->x + 0.5f);
    rect->y = std::floor(rect->y + 0.5f);
    rect->width = std::floor(rect->width + 0.5f);
    rect->height = std::floor(rect->height + 0.5f);
    if (rect->width < 1 || rect->height < 1) {
        rect->shown = 0;
        return;
    }
    int w = static_cast<int>(rect->width), h = static_cast<int>(rect->height);
    PresenterImage *im = &g_presenter.fsr[slot];
    if (!ensure_image(im, w, h, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
        rect->shown = 0;
        return;
    }
    video_begin_image_pass(im, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 1.0f);
    float extra[4] = {rect->width, rect->height, 0, 0};
    video_draw_pass(g_presenter.easu, source->view, source->width, source->height,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, w, h, 0, 0, rect->width, rect->height, 1, 0, 0, extra,
                    0);
    end_pass();
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

// Returns the sheet as a sampled image, uploading it only when its version changes. It may record
// a copy and barriers, so it must be called while no pass is open.
PresenterImage *video_gui_sheet_image(int sheet) {
    if (sheet < 0 || sheet > 4)
        return nullptr;
    const uint8_t *pixels = nullptr;
    int w = 0, h = 0;
    uint32_t version = kd_gui_sheet(sheet, &pixels, &w, &h);
    if (version == 0)
        return nullptr;
    VideoPresenter &p = g_presenter;
    PresenterImage *im = &p.sheets[sheet];
    // A version whose upload failed has no image and gives null again, without a new attempt until
    // the version changes.
    if (version == p.sheet_version[sheet])
        return im->image ? im : nullptr;
    p.sheet_version[sheet] = version;
    vk_image_release(im);
    uint8_t *mapped = nullptr;
    // The memory was unmapped after its upload, so a null pointer stands in for the mapping.
    video_host_buffer_free(&p.sheet_stage[sheet], &p.sheet_stage_memory[sheet], &mapped);
    if (!pixels || w < 1 || h < 1)
        return nullptr;
    VkDeviceSize size = static_cast<VkDeviceSize>(w) * static_cast<VkDeviceSize>(h) * 4;
    if (video_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, nullptr, &p.sheet_stage[sheet],
                          &p.sheet_stage_memory[sheet], &mapped) != 0)
        return nullptr;
    std::memcpy(mapped, pixels, static_cast<size_t>(size));
    // Only the mapping ends here. The staging buffer must outlive this call, since the copy below
    // is merely recorded, and it is kept until the next version replaces it.
    vkUnmapMemory(g_vk.device, p.sheet_stage_memory[sheet]);
    if (vk_image_create(im, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0)
        return nullptr;
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    vkCmdCopyBufferToImage(p.cmd, p.sheet_stage[sheet], im->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    video_image_barrier(im->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return im;
}

// Null brings back pica_vk_screen_image as the source.
void video_vk_test_set_screen_source(VideoScreenSourceFn fn) { s_screen_source = fn; }
