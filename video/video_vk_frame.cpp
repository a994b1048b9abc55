// One Vulkan frame of the presentation tick: the checks that make the
// swapchain again, the wait for the last frame, the acquisition, the
// recording (CPU or GPU presenter), the submission on the queue shared with
// the GX thread, the present and the smoothed time it holds the queue.
// Lock order: the renderer's screen-slot lock, the queue lock, the
// held-submission lock.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "main/activity.h"
#include "main/env_switch.h"
#include "main/ini.h"
#include "main/settings.h"
#include "renderers/pica_vk.h"
#include "renderers/vk/vk_utils.h"
#include "textures/png_file.h"
#include "ui/overlay.h"
#include "ui/overlay_vulkan.h"
#include "video/shaders/shader_blocks.h"
#include "video/video_dump.h"
#include "video/video_frame_internal.h"
#include "video/video_internal.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"

namespace {

// Milliseconds slept at the end of the present while the queue is still held, so the pause counts
// in the hold that note_hold measures.
EnvSwitch s_hold_ms{"TRV_PRESENT_HOLD_MS"};
// Frames per second, parsed again on every frame; no text, text that is not a number, or a value
// of 0 or less turns the limiter off.
EnvSwitch s_limiter{"TRV_TEST_LIMITER"};
// The knee and the desaturation are read once, in the first output pass, and then kept in
// FrameState; a later change of the text has no effect until that state is reset.
EnvSwitch s_knee{"TRV_HDR_KNEE"};
EnvSwitch s_desat{"TRV_HDR_DESAT"};
EnvSwitch s_shot{"TRV_TEST_SHOT"};
EnvSwitch s_hdr_dump{"TRV_HDR_DUMP"};

// Host-visible, kept mapped for the process; made again when too small.
struct Readback {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t *mapped = nullptr;
    VkDeviceSize size = 0;
};

// record_shot fills this while the command buffer is recorded and write_shot empties it after the
// submission. The size and the channel order are those of the recording, so the bytes are read
// back the way they were copied.
struct ShotState {
    VideoDueList due;
    int pending = 0;
    // Part of the next file's name; it advances even when the file could not be written.
    int number = 0;
    uint32_t width = 0, height = 0;
    int bgr = 0;
    Readback rb;
};

struct HdrDumpState {
    VideoDueList due;
    int pending = 0;
    int number = 0;
    VideoHdrLevels levels;
    Readback rb;
};

// What survives from one frame to the next. The values of -1 mean that nothing was seen or
// reported yet, so the first real reading counts as a change.
struct FrameState {
    int overlay_last = 0;
    int surface_lost = 0;
    float depth_seen = -1;
    int swap_seen = -1;
    double pair_changed = 0;
    float depth_reported = -1;
    int swap_reported = -1;
    double mode_check = 0;
    double hold = 0;
    int holds_reported = -1;
    uint32_t frame_number = 0;
    double limiter_last = 0;
    int levels_read = 0;
    float knee = 0.75f, desat = 0.5f;
    PresenterImage notice = {};
    // Copies of the bottom screen's picture that quads can go on showing while the live one
    // changes. choose_pictures refreshes them and uses them only while their valid flag is set and
    // their size matches the live picture.
    PresenterImage strip = {}, whole = {};
    int strip_valid = 0, whole_valid = 0;
    ShotState shot;
    HdrDumpState hdr;
};
FrameState s_frame;
// For the fence wait, the acquisition and both submissions the hook is asked first, with
// VK_SUCCESS, and a failure it returns takes the place of the real call. For the present it is
// asked afterwards, with the real result, and its answer replaces that.
VkFrameResultFn s_result = nullptr; // tests only

// The frame's images, chosen while it is recorded.
struct FramePictures {
    // Not null once choose_pictures has run: top and bottom fall back to the uploaded CPU
    // pictures, and right falls back to top.
    PresenterImage *top, *bottom, *right;
    PresenterImage *strip, *whole;
    // Null for layouts other than the single one, and possibly null in that one too; draw_quads
    // skips a quad whose sheet is null.
    PresenterImage *sheets[5];
};

double now_s() { return video_now(); }

// Packs the stage into the top 8 bits and the frame number into the low 24: stage 10 in frame 5
// gives 0x0A000005. The frame part wraps after 16777215. Nothing is recorded when there is no
// marker function.
void checkpoint(uint32_t stage) {
    if (VkDiagMarkerFn f = vk_diag_marker())
        f(g_presenter.cmd, stage << 24 | (s_frame.frame_number & 0xFFFFFFu));
}

// Turns the 0 of a successful re-creation into this file's 1 for going on and 0 for stopping the
// loop, so callers can return it as it is.
int recreate() { return video_recreate_swapchain() == 0 ? 1 : 0; }

double read_decimal(EnvSwitch &sw, double fallback) {
    const char *t = env_switch_text(sw);
    double v = 0;
    return t && ini_parse_number(t, &v) ? v : fallback;
}

VkResult wait_fence() {
    // A failure made by a test goes through the same retry helper as a real one, by way of a
    // callback that returns the stored result.
    if (s_result) {
        VkResult r = s_result(kFrameCallFenceWait, VK_SUCCESS);
        if (r != VK_SUCCESS)
            return video_wait_retrying(
                "vkWaitForFences", [](void *c) { return *static_cast<VkResult *>(c); }, &r);
    }
    // Waiting does not reset the fence, so it can be waited on several times for one submission:
    // by the dump and shot writers, then by the next frame. Only video_vk_present resets it, once
    // an image has been acquired.
    return video_wait_retrying(
        "vkWaitForFences",
        [](void *) { return vkWaitForFences(g_vk.device, 1, &g_presenter.fence, VK_TRUE, UINT64_MAX); }, nullptr);
}

// ---- Checks before drawing: 1 go on, 0 stop the loop, 2 draw nothing ----

int checks(double now) {
    // A re-creation can succeed and still leave no swapchain or one of zero size, for instance for
    // a window without an area. That is why the later steps look at the handle and the size again
    // instead of relying on the earlier ones.
    FrameState &f = s_frame;
    VideoSwapchain &s = g_swap;
    // 1.
    int open = overlay_is_open() ? 1 : 0;
    // Only on the tick where the overlay goes from closed to open; overlay_last is stored
    // afterwards, so an overlay that stays open does not repeat the query.
    if (open && !f.overlay_last) {
        const char *prev = activity_set(0, "checking for HDR (DXGI, the display configuration)");
        video_check_hdr();
        activity_set(0, prev);
    }
    f.overlay_last = open;
    // 2.
    if (s.swapchain && g_vk_facts.gpu_presenter) {
        float peak = 0, paper = 0;
        // HDR is wanted only when the setting, the display and the Vulkan 1.3 mode all allow it. A
        // difference from what the swapchain was made with, in either direction, makes it again.
        bool wanted = settings_hdr(&peak, &paper) && s.hdr_available == 2 && g_vk_facts.vk13_mode;
        if (wanted != (s.hdr_output != 0) && !recreate())
            return 0;
        float depth = 0;
        int swap = 0;
        int stereo_now = g_stereo_mode.load(std::memory_order_relaxed);
        // Without the renderer there is no stereo to offer, so a stereo mode left over from before
        // is dropped by a re-creation, whatever the setting says.
        if (g_vk_facts.renderer_allowed) {
            if (settings_stereo(&depth, &swap) != stereo_now && !recreate())
                return 0;
        } else if (stereo_now != 0 && !recreate()) {
            return 0;
        }
    }
    // 3.
    if (g_stereo_mode.load(std::memory_order_relaxed) != 0) {
        float depth = 0;
        int swap = 0;
        settings_stereo(&depth, &swap);
        // Each change starts the one-second wait again, so a slider being dragged gives one line
        // once it rests: with changes at 10.0 and 10.4 s, the line comes on the first tick from
        // 11.4 s on. Returning to the pair last reported prints nothing.
        if (depth != f.depth_seen || swap != f.swap_seen) {
            f.depth_seen = depth;
            f.swap_seen = swap;
            f.pair_changed = now;
        } else if ((depth != f.depth_reported || swap != f.swap_reported) && now - f.pair_changed >= 1.0) {
            std::fprintf(stderr, "video: stereoscopic 3D depth %d%% (the 3DS's 3D slider), eyes %s\n",
                         static_cast<int>(std::lround(depth * 100.0f)), swap ? "swapped" : "as they are");
            f.depth_reported = depth;
            f.swap_reported = swap;
        }
    }
    // A minimized window may well have a size of zero. Without this test, step 4 would make the
    // swapchain again on every tick until the window is restored.
    bool minimized = (SDL_GetWindowFlags(g_vk.window) & SDL_WINDOW_MINIMIZED) != 0;
    // 4.
    if (s.swapchain && (s.width == 0 || s.height == 0) && !minimized && !recreate())
        return 0;
    // 5.
    if (f.surface_lost) {
        // Set by a failed acquisition in an earlier tick. The flag is cleared first, so one loss
        // leads to one rebuild.
        f.surface_lost = 0;
        // The queue is held during the wait for the device so that the GX thread cannot submit
        // meanwhile. It is given back before the objects are destroyed.
        video_present_take_queue();
        video_device_wait();
        video_present_give_queue();
        // Vulkan requires a surface's swapchain to be destroyed before the surface. Both handles
        // are nulled at once, so that an early return below leaves no dangling handle behind.
        if (s.swapchain) {
            vkDestroySwapchainKHR(g_vk.device, s.swapchain, nullptr);
            s.swapchain = VK_NULL_HANDLE;
        }
        vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
        g_vk.surface = VK_NULL_HANDLE;
        if (!SDL_Vulkan_CreateSurface(g_vk.window, g_vk.instance, &g_vk.surface)) {
            g_vk.surface = VK_NULL_HANDLE;
            std::fprintf(stderr, "video: surface: %s\n", SDL_GetError());
            return 0;
        }
        // Only reported: a surface that this queue family cannot present to does not stop the
        // rebuild here.
        VkBool32 presentable = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.physical, g_vk.queue_family, g_vk.surface, &presentable);
        std::fprintf(stderr, "video: the window's surface again (presentable %d)\n", presentable ? 1 : 0);
        s.remade = 1;
        if (video_make_swapchain() != 0)
            return 0;
    }
    // 6.
    if (!s.swapchain)
        return 2;
    // Polled about once a second rather than on every tick. A changed mode makes the swapchain
    // again, and that may leave none, hence the second test of the handle below.
    if (now - f.mode_check > 1.0) {
        f.mode_check = now;
        const char *prev = activity_set(0, "checking the display's refresh rate and present modes");
        VkPresentModeKHR mode = video_present_mode();
        activity_set(0, prev);
        if (mode != s.present_mode && !recreate())
            return 0;
        if (!s.swapchain)
            return 2;
    }
    // 7.
    if (s.width == 0 || s.height == 0)
        return 2;
    return 1;
}

// ---- CPU presenter ----

void record_cpu(uint32_t index, const TickFrame &frame) {
    // Scales both screens with nearest sampling into the mapped staging buffer, then records one
    // copy of the whole buffer into the swapchain image. Writing the buffer here is sound because
    // the last frame's fence has been waited for already.
    VideoSwapchain &s = g_swap;
    const int W = static_cast<int>(s.width), H = static_cast<int>(s.height);
    // The area around the two screens is black because of this clear; the loops below write only
    // inside the rectangles.
    std::memset(s.stage_ptr, 0, static_cast<size_t>(W) * H * 4);
    for (int screen = 0; screen < 2; ++screen) {
        const ScreenRect &r = screen == 0 ? frame.top : frame.bottom;
        if (!r.shown || r.height < 1)
            continue;
        const uint8_t *src = screen == 0 ? g_screens.top : g_screens.bottom;
        const int sw = screen == 0 ? 400 : 320;
        const int x = static_cast<int>(r.x), y = static_cast<int>(r.y);
        const int w = static_cast<int>(r.width), h = static_cast<int>(r.height);
        if (w < 1 || h < 1)
            continue;
        // Clipping moves only the start and the end of the loop. The source row still comes from
        // row - y, so a screen that sticks out of the window is cropped and not squeezed.
        for (int row = y < 0 ? 0 : y; row < y + h && row < H; ++row) {
            // Maps an output row to one of the 240 source rows: with h = 480, the 101st row below
            // y gives 101 * 240 / 480 = 50. Since row - y stays below h, the result stays below
            // 240. The columns work the same way: with sw = 400 and w = 800, column 3 reads source
            // pixel 1.
            const uint8_t *line = src + static_cast<size_t>((row - y) * 240 / h) * sw * 4;
            uint8_t *out = s.stage_ptr + static_cast<size_t>(row) * W * 4;
            for (int c = x < 0 ? 0 : x; c < x + w && c < W; ++c) {
                const uint8_t *p = line + static_cast<size_t>((c - x) * sw / w) * 4;
                uint8_t *o = out + static_cast<size_t>(c) * 4;
                o[0] = s.swapchain_bgr ? p[2] : p[0];
                o[1] = p[1];
                o[2] = s.swapchain_bgr ? p[0] : p[2];
                o[3] = 255;
            }
        }
    }
    // The old contents may be discarded, because the copy below covers the whole image.
    video_image_barrier(s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {s.width, s.height, 1};
    vkCmdCopyBufferToImage(g_presenter.cmd, s.stage, s.images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
}

// ---- GPU presenter ----

void choose_pictures(const TickFrame &frame, int stereo, FramePictures *p) {
    // A screen is taken from the GPU when present_screen_from_gpu has an image for it, and
    // otherwise from the CPU picture uploaded by record_gpu. When the renderer is in use,
    // video_vk_present holds the screen-slot lock around this.
    const ScreenFramebuffer &t = g_screens.top_fb, &b = g_screens.bottom_fb;
    PresenterImage *top = present_screen_from_gpu(0, t.address, t.format, static_cast<int>(t.valid), 400);
    PresenterImage *bottom = present_screen_from_gpu(1, b.address, b.format, static_cast<int>(b.valid), 320);
    p->top = top ? top : &g_presenter.screen[0];
    p->bottom = bottom ? bottom : &g_presenter.screen[1];
    PresenterImage *right = nullptr;
    if (stereo && t.right_eye)
        right = present_screen_from_gpu(2, t.right_eye, t.format, static_cast<int>(t.valid), 400);
    // Without a picture for the right eye, both eyes show the same top screen, which then looks
    // flat.
    p->right = right ? right : p->top;
    p->strip = p->whole = p->bottom;
    for (PresenterImage *&s : p->sheets)
        s = nullptr;
    if (frame.layout != kLayoutSingle)
        return;
    FrameState &f = s_frame;
    // A kept copy is used only while it has the live picture's size; after a change of the
    // internal resolution, for example, the live picture is drawn instead.
    auto held = [&](PresenterImage &im, int valid) {
        return valid && im.image && im.width == p->bottom->width && im.height == p->bottom->height ? &im
                                                                                                    : p->bottom;
    };
    // While the strip is not held, the copy follows the live picture and the quads draw the live
    // one. Once it is held, the last copy stays on screen. The width passed scales with the
    // picture: 320 gives 250, and 640 gives 500.
    if (!kd_hold_bottom_strip())
        video_copy_image(&f.strip, p->bottom, p->bottom->width * 250 / 320, &f.strip_valid);
    else
        p->strip = held(f.strip, f.strip_valid);
    // The other way round from the strip: the copy is refreshed only when asked for, and between
    // refreshes the quads see the kept one.
    if (kd_refresh_bottom_copy())
        video_copy_image(&f.whole, p->bottom, 0, &f.whole_valid);
    else
        p->whole = held(f.whole, f.whole_valid);
    for (int i = 0; i < 5; ++i)
        p->sheets[i] = video_gui_sheet_image(i);
}

void update_notice(int eye_height) {
    FrameState &f = s_frame;
    if (!video_notice_text())
        return;
    // One step of scale for every 480 lines, kept within 1 to 4: 400 lines give 0 and so 1, 1080
    // give 2 and a 480 by 44 notice, 2160 give 4.
    int s = eye_height / 480;
    s = s < 1 ? 1 : s > 4 ? 4 : s;
    int w = 240 * s, h = 22 * s;
    // Nothing to do while the text and the scale are unchanged; a new scale shows as a different
    // width.
    if (!g_video.notice_changed && w == video_notice_width() && f.notice.image)
        return;
    // The image is made again only for a new size. The old one can be released here because the
    // fence wait at the start of the frame has ended the last commands that sampled it.
    if (!f.notice.image || f.notice.width != w || f.notice.height != h) {
        vk_image_release(&f.notice);
        if (vk_image_create(&f.notice, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0) {
            // Not drawn; and not asked for again every tick.
            f.notice = PresenterImage{};
            g_video.notice_changed = 0;
            return;
        }
    }
    const uint8_t *pixels = video_notice_redraw(s);
    // The notice has its own range of the upload buffer. The copy recorded next reads it only when
    // the GPU runs, so these bytes, like those of the two screens, must stay untouched until the
    // frame's fence.
    std::memcpy(g_presenter.upload_ptr + kUploadNotice, pixels, static_cast<size_t>(w) * h * 4);
    video_upload_image(&f.notice, kUploadNotice);
}

// Filters not listed become 1. record_gpu draws FSR through passes of its own, so that filter does
// not get here from there.
int shader_filter(int filter) {
    switch (filter) {
    case kFilterNearest: return 0;
    case kFilterSharp: return 2;
    case kFilterFxaa: return 4;
    default: return 1;
    }
}

void draw_screen(const PresenterImage *im, bool cpu_picture, const ScreenRect &r, int W, int H) {
    int filter = shader_filter(g_video_settings.filter.load(std::memory_order_relaxed));
    // The FXAA setting and the colour adjustment apply only to pictures uploaded from the CPU; a
    // GPU picture is drawn with the chosen filter and the colour flag at 0.
    if (cpu_picture && settings_fxaa())
        filter = 4;
    float color[4] = {1, 1, 1, 0};
    bool colors = settings_color(color) && cpu_picture;
    // The value from shader_filter is also the index into this array, which therefore has to reach
    // 4. Where no pipeline exists for the filter, the general one is used and gets the filter as a
    // parameter.
    VkPipeline own = g_presenter.scale_filtered[filter];
    video_draw_pass(own ? own : g_presenter.scale, im->view, im->width, im->height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0,
                    W, H, r.x, r.y, r.width, r.height, r.shown, filter, 0, color, colors ? 1 : 0);
}

void draw_quads(const TickFrame &frame, const FramePictures &p, VkPipeline pipeline, int W, int H) {
    const SingleFrame &sf = frame.single;
    if (sf.quad_count <= 0 || !sf.quads)
        return;
    checkpoint(10);
    VkCommandBuffer cmd = g_presenter.cmd;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    for (int i = 0; i < sf.quad_count; ++i) {
        const KdQuad &q = sf.quads[i];
        const PresenterImage *src = nullptr;
        if (q.source == 1)
            src = p.strip;
        else if (q.source == 2)
            src = p.whole;
        else if (q.source == 3)
            src = q.sheet >= 0 && q.sheet <= 4 ? p.sheets[q.sheet] : nullptr;
        else
            src = p.bottom;
        // A missing sheet or an empty rectangle drops this quad alone; the rest are still drawn,
        // in list order, so later quads lie over earlier ones.
        if (!src || !src->view || q.w <= 0 || q.h <= 0)
            continue;
        GuiQuadBlock b{};
        float fw = static_cast<float>(W), fh = static_cast<float>(H);
        // Pixels to clip coordinates from -1 to 1: with W = 1280, a quad at x = 320 and 640 wide
        // runs from -0.5 to 0.5.
        b.dst[0] = q.x / fw * 2 - 1;
        b.dst[1] = q.y / fh * 2 - 1;
        b.dst[2] = (q.x + q.w) / fw * 2 - 1;
        b.dst[3] = (q.y + q.h) / fh * 2 - 1;
        std::memcpy(b.src, q.src, sizeof b.src);
        std::memcpy(b.style, q.style, sizeof b.style);
        b.flags[0] = q.feather;
        b.flags[1] = q.circle;
        b.flags[2] = static_cast<int32_t>(q.turn);
        b.flags[3] = 0;
        std::memcpy(b.color, q.color, sizeof b.color);
        video_draw_sampled(g_presenter.play_kd, src->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, &b, sizeof b);
    }
}

int readback_ensure(Readback &rb, VkDeviceSize size) {
    if (rb.buffer && rb.size >= size)
        return 0;
    video_host_buffer_free(&rb.buffer, &rb.memory, &rb.mapped);
    // Set to 0 before the allocation, so a failed one leaves a record that the next call does not
    // take for usable. The buffer only grows; a smaller request keeps the larger one.
    rb.size = 0;
    if (video_host_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &rb.buffer, &rb.memory, &rb.mapped) != 0)
        return -1;
    rb.size = size;
    return 0;
}

void readback_free(Readback &rb) { video_host_buffer_free(&rb.buffer, &rb.memory, &rb.mapped); }

// The image must already be in transfer-source layout. The rows are packed without padding, and
// the callers reckon with 4 bytes a pixel.
void copy_to_readback(VkImage image, uint32_t width, uint32_t height, const Readback &rb, VkDeviceSize offset) {
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(g_presenter.cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &c);
}

void record_shot(uint32_t width, uint32_t height) {
    // Called only on the path without an output pass, while the finished picture is still in
    // transfer-source layout after its copy to the swapchain.
    ShotState &s = s_frame.shot;
    if (!video_due_step(&s.due, env_switch_text(s_shot), now_s()))
        return;
    VkFormat pf = g_presenter.format;
    // write_shot knows only these two byte orders; in another format no shot is recorded.
    if (pf != VK_FORMAT_B8G8R8A8_UNORM && pf != VK_FORMAT_R8G8B8A8_UNORM)
        return;
    if (readback_ensure(s.rb, static_cast<VkDeviceSize>(width) * height * 4) != 0)
        return;
    copy_to_readback(g_swap.picture.image, width, height, s.rb, 0);
    s.width = width;
    s.height = height;
    s.bgr = pf == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0;
    s.pending = 1;
}

// The output pass's two inputs, in shader-read layout before and after.
void record_hdr_dump(const VideoHdrLevels &levels) {
    HdrDumpState &d = s_frame.hdr;
    if (!video_due_step(&d.due, env_switch_text(s_hdr_dump), now_s()))
        return;
    const PresenterImage &pic = g_swap.picture;
    uint32_t w = static_cast<uint32_t>(pic.width), h = static_cast<uint32_t>(pic.height);
    // Both images share one buffer, the picture first and the interface right after it: at 1920 by
    // 1080 each takes 8294400 bytes, so the second starts there. The interface is copied with the
    // picture's size and so has to match it.
    VkDeviceSize one = static_cast<VkDeviceSize>(w) * h * 4;
    if (readback_ensure(d.rb, 2 * one) != 0)
        return;
    const VkImage images[2] = {pic.image, g_swap.interface.image};
    for (int i = 0; i < 2; ++i) {
        video_image_barrier(images[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        copy_to_readback(images[i], w, h, d.rb, static_cast<VkDeviceSize>(i) * one);
        video_image_barrier(images[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    }
    d.levels = levels;
    d.levels.width = w;
    d.levels.height = h;
    d.levels.bgra = g_presenter.format == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0;
    d.pending = 1;
}

void write_hdr_dump() {
    HdrDumpState &d = s_frame.hdr;
    if (!d.pending)
        return;
    // Cleared before the wait, so a failed wait gives this dump up instead of trying it again with
    // a buffer that a later frame may have overwritten.
    d.pending = 0;
    if (wait_fence() != VK_SUCCESS)
        return;
    video_hdr_dump_write("", d.number, d.rb.mapped, d.levels);
    ++d.number;
}

void write_shot() {
    ShotState &s = s_frame.shot;
    if (!s.pending)
        return;
    s.pending = 0;
    // The copy was recorded in the frame just submitted, so the mapped bytes are complete only
    // once that frame's fence is signalled.
    if (wait_fence() != VK_SUCCESS)
        return;
    size_t n = static_cast<size_t>(s.width) * s.height;
    std::vector<uint8_t> pixels(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = s.rb.mapped + i * 4;
        // The PNG wants RGBA: bytes 10, 20, 30 of a BGRA picture are stored as 30, 20, 10. Alpha
        // is forced to 255, so nothing in the file is transparent.
        pixels[i * 4 + 0] = s.bgr ? p[2] : p[0];
        pixels[i * 4 + 1] = p[1];
        pixels[i * 4 + 2] = s.bgr ? p[0] : p[2];
        pixels[i * 4 + 3] = 255;
    }
    char path[64];
    std::snprintf(path, sizeof path, "user/shots/shot_%d.png", s.number);
    bool ok = png_write_rgba_file(path, pixels.data(), s.width, s.height);
    std::fprintf(stderr, "video: TRV_TEST_SHOT: %s %s (%ux%u)\n", path, ok ? "written" : "not written", s.width,
                 s.height);
    ++s.number;
}

// Draws one quad per eye into the swapchain image, each sampling that eye's picture and the shared
// interface image. record_gpu must have left the eye pictures readable by shaders and have ended
// the interface's pass.
void record_output_pass(uint32_t index, const PresenterImage *eyes[2], int eye_count, int letterbox) {
    VideoSwapchain &s = g_swap;
    FrameState &f = s_frame;
    VkCommandBuffer cmd = g_presenter.cmd;
    video_image_barrier(s.interface.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    video_image_barrier(s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    checkpoint(12);
    // The clear is needed only when bars remain around the eyes. Otherwise the quads cover every
    // pixel and the old contents do not matter.
    video_begin_pass(s.views[index], s.format, static_cast<int>(s.width), static_cast<int>(s.height),
                     letterbox ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE, 1.0f);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, s.hdr_pipeline);
    float peak = 0, paper = 0;
    settings_hdr(&peak, &paper);
    // Written as a negation so that NaN gets the default too, as zero and negative values do.
    if (!(peak > 0))
        peak = 1000.0f;
    if (!(paper > 0))
        paper = 200.0f;
    if (!f.levels_read) {
        f.levels_read = 1;
        f.knee = static_cast<float>(read_decimal(s_knee, 0.75));
        f.desat = static_cast<float>(read_decimal(s_desat, 0.5));
    }
    float depth = 0;
    int swapped = 0;
    settings_stereo(&depth, &swapped);
    // The eye's share of the height, centred: an eye of 540 lines in an image of 1080 gives 0.5, a
    // quad from -0.5 to 0.5 and a bar of 270 lines above and below. At full height it gives 1 and
    // no bars.
    float r = static_cast<float>(s.eye_height) / static_cast<float>(s.height);
    bool srgb = s.format == VK_FORMAT_R8G8B8A8_SRGB || s.format == VK_FORMAT_B8G8R8A8_SRGB;
    for (int eye = 0; eye < eye_count; ++eye) {
        PresentBlock b{};
        float x0 = -1, x1 = 1;
        if (eye_count == 2) {
            // With two eyes, eye 0 goes to the left half and eye 1 to the right; swapping
            // exchanges the halves and leaves the pictures alone. A single eye keeps the full
            // width.
            int side = swapped ? 1 - eye : eye;
            x0 = side == 0 ? -1.0f : 0.0f;
            x1 = side == 0 ? 0.0f : 1.0f;
        }
        b.dst[0] = x0, b.dst[1] = -r, b.dst[2] = x1, b.dst[3] = r;
        b.src[0] = static_cast<float>(s.eye_width), b.src[1] = static_cast<float>(s.eye_height);
        b.src[2] = b.src[3] = 1;
        b.mode[0] = s.hdr_output;
        // An sRGB format encodes what is written to it, so the shader is told about it; with HDR
        // output the flag stays 0.
        b.mode[1] = !s.hdr_output && srgb ? 1 : 0;
        b.extra[0] = paper;
        // The peak is never passed below the paper white: with paper 300 and peak 200, both become
        // 300. The dump below uses the same rule, so its levels match the pass.
        b.extra[1] = peak > paper ? peak : paper;
        b.extra[2] = f.knee;
        b.extra[3] = f.desat;
        VkDescriptorImageInfo ii[2] = {
            {g_presenter.linear, eyes[eye]->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
            {g_presenter.linear, s.interface.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
        VkWriteDescriptorSet wr[2] = {};
        for (int i = 0; i < 2; ++i) {
            wr[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            wr[i].dstBinding = static_cast<uint32_t>(i);
            wr[i].descriptorCount = 1;
            wr[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            wr[i].pImageInfo = &ii[i];
        }
        vk_push_descriptors(&g_presenter.pools, cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_presenter.play_hdr, 0, 2, wr);
        vkCmdPushConstants(cmd, g_presenter.play_hdr, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof b, &b);
        vkCmdDraw(cmd, 4, 1, 0, 0);
    }
    video_end_pass();
    // Recorded after the pass has ended, because image copies are not allowed inside one.
    if (s.hdr_output && env_switch_text(s_hdr_dump)) {
        VideoHdrLevels levels;
        levels.paper = paper;
        levels.peak = peak > paper ? peak : paper;
        levels.knee = f.knee;
        levels.desat = f.desat;
        levels.mode = s.hdr_output;
        record_hdr_dump(levels);
    }
    // Leaves the image in the layout the other paths end in, so that video_vk_present needs one
    // barrier for all of them.
    video_image_barrier(s.images[index], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
}

// Uploads come first because they cannot be recorded inside a pass; then come the screens for each
// eye, and then the interface over them. The swapchain image is filled by a plain copy, or by the
// output pass when stereo or HDR needs one.
void record_gpu(uint32_t index, const TickFrame &frame) {
    VideoSwapchain &s = g_swap;
    VideoPresenter &p = g_presenter;
    VkCommandBuffer cmd = p.cmd;
    const int W = static_cast<int>(s.eye_width), H = static_cast<int>(s.eye_height);
    const int stereo = g_stereo_mode.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    const bool output_pass = stereo || s.hdr_output;
    // 1.
    std::memcpy(p.upload_ptr, g_screens.top, kTopBytes);
    // Both CPU pictures are uploaded even if the GPU has its own, since the choice is made only
    // afterwards and may fall back to them.
    std::memcpy(p.upload_ptr + kUploadBottom, g_screens.bottom, kBottomBytes);
    video_upload_image(&p.screen[0], 0);
    video_upload_image(&p.screen[1], kUploadBottom);
    // Covers all writes before it on the queue, the GX thread's earlier submissions included, so
    // that the renderer's images can be sampled below.
    VkMemoryBarrier mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 1, &mb,
                         0, nullptr, 0, nullptr);
    // 2. and 3.
    FramePictures pics{};
    choose_pictures(frame, stereo, &pics);
    // 4.
    update_notice(H);
    // 5.
    const int filter = g_video_settings.filter.load(std::memory_order_relaxed);
    // Copies, because the FSR passes take a pointer to the rectangle while the frame itself stays
    // constant. The right eye starts from the top screen's rectangle.
    ScreenRect top_r = frame.top, bottom_r = frame.bottom, right_r = frame.top;
    if (filter == kFilterFsr) {
        checkpoint(8);
        video_fsr_easu_pass(0, pics.top, &top_r);
        video_fsr_easu_pass(1, pics.bottom, &bottom_r);
        if (stereo)
            video_fsr_easu_pass(2, pics.right, &right_r);
    }
    // 6.
    const float sharp = g_video_settings.fsr_sharpness.load(std::memory_order_relaxed);
    // One round, or two in stereo. The rounds differ in the target and the top screen; the bottom
    // screen is drawn the same for both eyes.
    for (int eye = 0; eye <= stereo; ++eye) {
        checkpoint(9);
        PresenterImage *target = eye == 0 ? &s.picture : &s.eye;
        const PresenterImage *top = eye == 0 ? pics.top : pics.right;
        const ScreenRect &tr = eye == 0 ? top_r : right_r;
        video_begin_image_pass(target, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
        if (filter == kFilterFsr) {
            // The upscaled images keep the order of the passes above: 0 is the top screen, 1 the
            // bottom, 2 the right eye's top.
            const PresenterImage &ft = p.fsr[eye == 0 ? 0 : 2];
            float extra[4] = {sharp, 0, tr.x, tr.y};
            if (tr.shown)
                video_draw_pass(p.rcas, ft.view, ft.width, ft.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, W,
                                H, tr.x, tr.y, tr.width, tr.height, 1, 0, 0, extra, 0);
            float bextra[4] = {sharp, 0, bottom_r.x, bottom_r.y};
            if (bottom_r.shown)
                video_draw_pass(p.rcas, p.fsr[1].view, p.fsr[1].width, p.fsr[1].height,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, W, H, bottom_r.x, bottom_r.y,
                                bottom_r.width, bottom_r.height, 1, 0, 0, bextra, 0);
        } else {
            draw_screen(top, top == &p.screen[0], tr, W, H);
            draw_screen(pics.bottom, pics.bottom == &p.screen[1], bottom_r, W, H);
        }
        // With an output pass, each eye's picture is closed here and made readable. Without one,
        // the picture's pass stays open on purpose: the quads, the notice and the overlay are
        // drawn straight onto it, and the video_end_pass after the overlay closes it.
        if (output_pass) {
            video_end_pass();
            video_image_barrier(target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }
    }
    // 7.
    VkPipeline quad = p.quad, scale = p.scale;
    // The interface gets an image of its own, drawn once and then laid over each eye by the output
    // pass. The accumulate pipelines replace the ordinary ones for everything drawn into it.
    if (output_pass) {
        video_begin_image_pass(&s.interface, VK_ATTACHMENT_LOAD_OP_CLEAR, 0.0f);
        quad = p.quad_accumulate;
        scale = p.scale_accumulate;
    }
    // 8.
    draw_quads(frame, pics, quad, W, H);
    // 9.
    const PresenterImage &n = s_frame.notice;
    // Hidden while the overlay is open. The position is rounded down to a whole pixel so the text
    // stays sharp: a notice of 480 in a width of 1279 starts at 399, not 399.5.
    if (!overlay_is_open() && video_notice_visible(frame.now) && n.image)
        video_draw_pass(scale, n.view, n.width, n.height, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, W, H,
                        std::floor(static_cast<float>(W - n.width) * 0.5f), 12, static_cast<float>(n.width),
                        static_cast<float>(n.height), 1, 0, 1, nullptr, 0);
    // 10.
    checkpoint(11);
    // Drawn last, so the overlay lies over the quads and the screens.
    overlay_draw_vulkan(cmd, W, H);
    // 11.
    video_end_pass();
    if (!output_pass) {
        // 12.
        video_image_barrier(s.picture.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        video_image_barrier(s.images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // A copy neither scales nor converts, so this path relies on the picture having the
        // swapchain's size and a compatible format.
        VkImageCopy c{};
        c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.extent = {s.width, s.height, 1};
        vkCmdCopyImage(cmd, s.picture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.images[index],
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        if (env_switch_text(s_shot))
            record_shot(s.width, s.height);
        return;
    }
    // 13.
    const PresenterImage *eyes[2] = {&s.picture, &s.eye};
    int halved = 0;
    uint32_t ew = 0, eh = 0;
    // Asked again only for the halved flag, which tells the output pass whether to clear for bars;
    // the sizes returned are not used.
    video_eye_size(g_stereo_mode.load(std::memory_order_relaxed), s.width, s.height, &ew, &eh, &halved);
    record_output_pass(index, eyes, stereo ? 2 : 1, halved);
}

constexpr double kHoldSet = 0.002, kHoldClear = 0.0015;

// Step 9 of the frame: the smoothed time presenting holds the queue.
void note_hold(double hold) {
    FrameState &f = s_frame;
    // A moving average in which each frame counts for 5 percent. From 0, a steady hold of 4 ms
    // passes the 2 ms mark on the 14th frame, so one slow present does not set the flag.
    f.hold += (hold - f.hold) * 0.05;
    // Set above 2 ms, cleared only below 1.5 ms: a hold that hovers at 2 ms
    // would otherwise flip the flag, and write its line, every few frames.
    int flag = f.hold > kHoldSet ? 1 : f.hold < kHoldClear ? 0 : f.holds_reported == 1 ? 1 : 0;
    video_set_present_holds_queue(flag != 0);
    if (flag != f.holds_reported) {
        // The first result is printed only if the flag is set; starting out with short holds is
        // the normal case and stays silent.
        if (f.holds_reported != -1 || flag)
            std::fprintf(stderr, "video: presenting holds the queue %.1f ms a frame: the GX thread's submissions %s\n",
                         f.hold * 1000.0, flag ? "are kept meanwhile" : "wait for it");
        f.holds_reported = flag;
    }
    // The total takes the unsmoothed hold, so it adds up to the real time spent.
    g_present_stats.present_wait_s.store(g_present_stats.present_wait_s.load(std::memory_order_relaxed) + hold,
                                         std::memory_order_relaxed);
}

// A separate load and store rather than one atomic addition, so the sum is right only while a
// single thread adds to it; other threads can still read it at any time.
void add_stat(std::atomic<double> &stat, double v) {
    stat.store(stat.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// Zero and negative times return at once; the limiter relies on this when a frame is already late.
void sleep_s(double s) {
    if (s > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// A frame's submission failed after its image was acquired. Under the queue
// lock: one submission without commands still waits on the acquisition's
// semaphore (it must not stay signalled into the next acquisition) and
// signals the frame fence (the next fence wait must end). 1 when that failed
// too, and the semaphore and fence are to be made again.
int submit_in_place_of_frame() {
    VideoPresenter &p = g_presenter;
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &p.sem_acquire;
    si.pWaitDstStageMask = &stage;
    // The fence is the one the failed submission was meant to signal, still unsignalled since its
    // reset. The caller has to hold the queue, as for any submission.
    VkResult r = s_result ? s_result(kFrameCallSubmitInstead, VK_SUCCESS) : VK_SUCCESS;
    if (r == VK_SUCCESS)
        r = vkQueueSubmit(g_vk.queue, 1, &si, p.fence);
    if (r == VK_SUCCESS)
        return 0;
    std::fprintf(stderr, "video: the frame's submission failed, and so did the one in its place (%d): the "
                         "acquisition's semaphore and the frame fence are made again\n",
                 static_cast<int>(r));
    return 1;
}

// After the swapchain's re-creation waited for the device: a fresh
// acquisition semaphore and a signalled fence in place of the ones a failed
// submission left behind.
void remake_frame_sync() {
    VideoPresenter &p = g_presenter;
    VkSemaphoreCreateInfo sci{};
    sci.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Nothing is submitted with this fence before the next frame waits on it, so an unsignalled
    // one would make that wait endless.
    fci.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkSemaphore sem = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkResult rs = vkCreateSemaphore(g_vk.device, &sci, nullptr, &sem);
    VkResult rf = vkCreateFence(g_vk.device, &fci, nullptr, &fence);
    // Both are made before either old one is touched. If one fails, the other is destroyed and the
    // old pair stays in place, so the presenter never holds a null handle.
    if (rs != VK_SUCCESS || rf != VK_SUCCESS) {
        std::fprintf(stderr, "video: the frame's semaphore or fence could not be made again (%d, %d)\n",
                     static_cast<int>(rs), static_cast<int>(rf));
        if (rs == VK_SUCCESS)
            vkDestroySemaphore(g_vk.device, sem, nullptr);
        if (rf == VK_SUCCESS)
            vkDestroyFence(g_vk.device, fence, nullptr);
        return;
    }
    vkDestroySemaphore(g_vk.device, p.sem_acquire, nullptr);
    vkDestroyFence(g_vk.device, p.fence, nullptr);
    p.sem_acquire = sem;
    p.fence = fence;
}

} // namespace

// Returns 0 only when the loop is to stop, after a failed re-creation or surface. A frame that was
// skipped or failed gives 1, and the next tick tries again.
int video_vk_present(double now) {
    int c = checks(now);
    if (c != 1)
        return c == 0 ? 0 : 1;
    FrameState &f = s_frame;
    VideoSwapchain &s = g_swap;
    VideoPresenter &p = g_presenter;
    // 1.
    activity_set(0, "drawing the frame (the screens, the HUD, the menus)");
    double t_start = now_s();
    // 2.
    const char *before = activity_set(0, "waiting for the GPU to finish the last frame shown");
    // There is one command buffer, one upload buffer and one set of descriptor pools for all
    // frames, so nothing below may reset or overwrite them before the GPU is done. On failure
    // nothing has been acquired yet, and there is nothing to undo.
    VkResult r = wait_fence();
    add_stat(g_present_stats.fence_wait_s, now_s() - t_start);
    if (r != VK_SUCCESS) {
        activity_set(0, before);
        return 1;
    }
    // 3.
    vk_push_frame_reset(&p.pools);
    // 4.
    activity_set(0, "waiting for the next swapchain image");
    double t_acquire = now_s();
    uint32_t index = 0;
    // A suboptimal result made by a test still performs the real acquisition, because the frame
    // goes on and needs a valid index and a signalled semaphore; only the result is changed
    // afterwards.
    VkResult seam = s_result ? s_result(kFrameCallAcquire, VK_SUCCESS) : VK_SUCCESS;
    if (seam != VK_SUCCESS && seam != VK_SUBOPTIMAL_KHR)
        r = seam;
    else
        r = vkAcquireNextImageKHR(g_vk.device, s.swapchain, UINT64_MAX, p.sem_acquire, VK_NULL_HANDLE, &index);
    if (r == VK_SUCCESS && seam == VK_SUBOPTIMAL_KHR)
        r = VK_SUBOPTIMAL_KHR;
    activity_set(0, "drawing the frame (the screens, the HUD, the menus)");
    add_stat(g_present_stats.acquire_wait_s, now_s() - t_acquire);
    // 5.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        // No image was acquired and the fence has not been reset, so the next tick's fence wait
        // returns at once. A suboptimal swapchain does not come here: its image is valid and is
        // drawn.
        g_present_stats.acquire_failures.fetch_add(1, std::memory_order_relaxed);
        g_present_stats.last_error.store(r, std::memory_order_relaxed);
        activity_set(0, before);
        if (r == VK_ERROR_OUT_OF_DATE_KHR)
            return recreate();
        // Only noted here; the checks of the next tick rebuild the surface before anything else
        // uses it.
        if (r == VK_ERROR_SURFACE_LOST_KHR)
            f.surface_lost = 1;
        return 1;
    }
    // 6. Only now that an image is ours will the fence be signalled again.
    vkResetFences(g_vk.device, 1, &p.fence);
    TickFrame frame;
    // The GPU presenter lays the screens out within one eye's picture, the CPU presenter within
    // the whole window.
    const bool gpu = g_vk_facts.gpu_presenter != 0;
    if (gpu)
        video_place_frame(static_cast<int>(s.eye_width), static_cast<int>(s.eye_height), now, &frame);
    else
        video_place_frame(static_cast<int>(s.width), static_cast<int>(s.height), now, &frame);
    vkResetCommandBuffer(p.cmd, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(p.cmd, &bi);
    ++f.frame_number;
    checkpoint(7);
    // Held from before the recording until after the submission, so that the screen images chosen
    // for this frame cannot change in between. It is taken before the queue lock; the opposite
    // order could deadlock with the GX thread.
    const bool slots = gpu && g_vk_facts.renderer_allowed;
    if (slots)
        pica_vk_screen_lock(1);
    if (gpu) {
        record_gpu(index, frame);
    } else {
        record_cpu(index, frame);
        // Nothing here draws the notice: a new one must not force a present
        // on every tick from now on.
        g_video.notice_changed = 0;
    }
    // Both presenters leave the image in transfer-destination layout, whichever path they took.
    video_image_barrier(s.images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    checkpoint(13);
    vkEndCommandBuffer(p.cmd);
    // 7.
    VkPipelineStageFlags stages = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &p.sem_acquire;
    // The swapchain image is first touched by a copy or by the output pass. Only those stages wait
    // for the acquisition; earlier work such as sampling the screens may start before it.
    si.pWaitDstStageMask = &stages;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &p.cmd;
    si.signalSemaphoreCount = 1;
    // One semaphore per swapchain image, since the present of another image may still be waiting
    // on its own.
    si.pSignalSemaphores = &p.sem_done[index];
    activity_set(0, "waiting for the Vulkan queue (the GX thread submits on it too)");
    video_present_take_queue();
    activity_set(0, "submitting the frame");
    VkResult submitted = s_result ? s_result(kFrameCallSubmit, VK_SUCCESS) : VK_SUCCESS;
    if (submitted == VK_SUCCESS)
        submitted = vkQueueSubmit(g_vk.queue, 1, &si, p.fence);
    if (submitted == VK_ERROR_DEVICE_LOST)
        vk_report_device_lost("a frame's submission");
    // Only remembered here. The semaphore and the fence may still be in use, and they are replaced
    // after the re-creation further down.
    int sync_lost = 0;
    if (submitted != VK_SUCCESS)
        sync_lost = submit_in_place_of_frame();
    if (slots)
        pica_vk_screen_lock(0);
    // 8.
    double t0 = now_s();
    activity_set(0, "presenting the frame (vkQueuePresentKHR)");
    double fps = read_decimal(s_limiter, 0);
    if (fps > 0) {
        // At 30 frames a second the step is 33.3 ms, so 20 ms after the last frame this sleeps
        // 13.3 ms. The first frame has no earlier time and does not sleep. The queue is held
        // meanwhile, so the limiter lengthens the measured hold.
        if (f.limiter_last > 0)
            sleep_s(1.0 / fps - (now_s() - f.limiter_last));
        f.limiter_last = now_s();
    }
    // A failed submission passes its error on as the present's result and skips the present, which
    // would wait on a semaphore that nothing signals.
    VkResult presented = submitted;
    if (submitted == VK_SUCCESS) {
        VkPresentInfoKHR pi{};
        pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &p.sem_done[index];
        pi.swapchainCount = 1;
        pi.pSwapchains = &s.swapchain;
        pi.pImageIndices = &index;
        presented = vkQueuePresentKHR(g_vk.queue, &pi);
        if (s_result)
            presented = s_result(kFrameCallPresent, presented);
        if (presented == VK_ERROR_DEVICE_LOST)
            vk_report_device_lost("the present");
    }
    sleep_s(static_cast<double>(env_switch_int(s_hold_ms, 0)) / 1000.0);
    // 9.
    note_hold(now_s() - t0);
    // 10.
    video_present_give_queue();
    // 11.
    write_hdr_dump();
    // Both writers run after the queue is given back: they wait for this frame on the GPU and
    // write files, and the GX thread should not be held up by that.
    write_shot();
    // 12.
    activity_set(0, before);
    if (submitted != VK_SUCCESS) {
        // The acquired image was never presented: a new swapchain gives the
        // images back, so that acquisitions cannot run out.
        video_recreate_swapchain();
        // Only after the re-creation above, which waits for the device; before that, the old
        // semaphore and fence could not be destroyed.
        if (sync_lost)
            remake_frame_sync();
    }
    // 13.
    if (presented == VK_SUCCESS) {
        g_present_stats.presented.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A suboptimal present is counted here too and its code kept as the last error, although
        // the image was queued; the swapchain is then made again to fit the surface.
        g_present_stats.present_failures.fetch_add(1, std::memory_order_relaxed);
        g_present_stats.last_error.store(presented, std::memory_order_relaxed);
        if (presented == VK_ERROR_OUT_OF_DATE_KHR || presented == VK_SUBOPTIMAL_KHR)
            video_recreate_swapchain();
    }
    return 1;
}

// Passing null brings back the real results.
void video_vk_test_set_frame_results(VkFrameResultFn fn) { s_result = fn; }

// The images and buffers are released before the state is overwritten, as their handles would
// otherwise be lost. The GPU must be done with them, since nothing here waits. The knee and the
// desaturation will be read again.
void video_vk_test_reset_frame() {
    FrameState &f = s_frame;
    vk_image_release(&f.notice);
    vk_image_release(&f.strip);
    vk_image_release(&f.whole);
    readback_free(f.shot.rb);
    readback_free(f.hdr.rb);
    f = FrameState{};
    s_result = nullptr;
}

// Sets the flag a lost surface would set, so the next tick goes through the real rebuild.
void video_vk_test_surface_lost() { s_frame.surface_lost = 1; }

// Feeds a made-up hold, in seconds, into the average and the flag without presenting anything.
void video_vk_test_note_hold(double hold) { note_hold(hold); }
