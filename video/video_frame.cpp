// The presentation tick: once per main-loop tick it reads the window's
// events, takes both screens' pictures, decides whether a picture is due and
// hands it to Vulkan or OpenGL. Main thread only.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "services/input_host.h"
#include "ui/overlay.h"
#include "video/gl/gl_video.h"
#include "video/video_font.h"
#include "video/video_frame_internal.h"
#include "video/video_input.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_tick.h"
#include "video/video_vk.h"
#include "video/video_vk_internal.h"

MouseCaptureState g_mouse_capture;
PresentStats g_present_stats;

namespace {

EnvSwitch s_every_tick{"TRV_PRESENT_EVERY_TICK"};

// The largest notice, 240 x 22 cells of scale 4 at 4 bytes a pixel: 337920 bytes.
// video_notice_redraw writes here without a check of its own.
constexpr int kNoticeMaxBytes = 960 * 88 * 4; // scale 4

struct TickState {
    // -1 means that no size has been seen yet, so the first tick records one without remaking the
    // swapchain.
    int drawable_width = -1, drawable_height = -1;
    PresentMarks marks;
    GameplayState gameplay;
    int gl_stereo_said = 0;
    int notice_width = 0, notice_height = 0;
    uint8_t notice_rgba[kNoticeMaxBytes];
};
TickState s_tick;

void add_gx_stats() {
    // The GX thread's own counts, added here so that one thread writes them.
    uint32_t held = 0;
    double wait_s = 0;
    video_queue_take_stats(&held, &wait_s);
    g_present_stats.kept_submissions.fetch_add(held, std::memory_order_relaxed);
    // A separate load and store loses nothing here because this thread is the only writer.
    g_present_stats.gx_queue_wait_s.store(g_present_stats.gx_queue_wait_s.load(std::memory_order_relaxed) + wait_s,
                                          std::memory_order_relaxed);
}

// The size in pixels, which on a scaled display can be larger than the window size SDL uses for
// mouse positions.
void drawable_size(int *w, int *h) {
    *w = *h = 0;
    if (video_is_opengl())
        SDL_GL_GetDrawableSize(g_video.window, w, h);
    else
        SDL_Vulkan_GetDrawableSize(g_video.window, w, h);
}

TickGeometry geometry() {
    TickGeometry g;
    SDL_GetWindowSize(g_video.window, &g.sdl_width, &g.sdl_height);
    g.stereo_mode = g_stereo_mode.load(std::memory_order_relaxed);
    video_window_canvas(g.stereo_mode, g.sdl_width, g.sdl_height, g_swap.width, g_swap.height, &g.window_width,
                        &g.window_height, &g.stereo_letterbox);
    g.layout = video_layout_in_use();
    video_layout_rects(g.window_width, g.window_height, &g.top, &g.bottom);
    int dw = 0, dh = 0;
    drawable_size(&dw, &dh);
    // Ratios turn window positions into drawable pixels: 1280 wide with a drawable of 2560 gives
    // 2. A window without a size keeps the defaults instead of dividing by zero.
    if (g.sdl_width > 0 && g.sdl_height > 0) {
        g.ratio_x = static_cast<float>(dw) / static_cast<float>(g.sdl_width);
        g.ratio_y = static_cast<float>(dh) / static_cast<float>(g.sdl_height);
    }
    return g;
}

// A new status replaces a notice still on show and restarts its two seconds. notice_changed makes
// a picture due and has the text drawn again; a longer text is cut to the buffer.
void take_status(double now) {
    const char *status = state_take_status();
    if (!status)
        return;
    std::snprintf(g_video.notice, sizeof g_video.notice, "%s", status);
    g_video.notice_changed = 1;
    g_video.notice_until = now + 2.0;
}

void gl_frame(double now) {
    float depth = 0;
    int swap = 0;
    if (!s_tick.gl_stereo_said && settings_stereo(&depth, &swap) != 0) {
        s_tick.gl_stereo_said = 1;
        std::fprintf(stderr, "video: stereoscopic 3D chosen, not shown: it needs Vulkan\n");
    }
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(g_video.window, &w, &h);
    // Nothing can be shown in a minimised or empty window, so the tick draws nothing and presented
    // does not count up.
    if (w < 1 || h < 1 || (SDL_GetWindowFlags(g_video.window) & SDL_WINDOW_MINIMIZED))
        return;
    TickFrame f;
    video_place_frame(w, h, now, &f);
    const uint8_t *text = nullptr;
    if (video_notice_text()) {
        // One step for each 480 rows, kept within 1 to 4: 1080 rows give 2, 400 give 1 and 2400
        // would give 5 but stay at 4.
        int s = h / 480;
        s = s < 1 ? 1 : s > 4 ? 4 : s;
        // The stored width stands for the scale last drawn, so the text is redrawn only when it or
        // the scale changes. Otherwise text stays null, while the width and height still describe
        // the last drawing.
        if (g_video.notice_changed || 240 * s != s_tick.notice_width)
            text = video_notice_redraw(s);
    }
    GlPresentFrame g{};
    g.width = w;
    g.height = h;
    g.top_pixels = g_screens.top;
    g.bottom_pixels = g_screens.bottom;
    g.top_rect = f.top;
    g.bottom_rect = f.bottom;
    g.filter = g_video_settings.filter.load(std::memory_order_relaxed);
    g.sharpness = g_video_settings.fsr_sharpness.load(std::memory_order_relaxed);
    g.single = &f.single;
    g.text_pixels = text;
    g.text_width = s_tick.notice_width;
    g.text_height = s_tick.notice_height;
    g.show_text = !overlay_is_open() && video_notice_visible(now) ? 1 : 0;
    const ScreenFramebuffer &t = g_screens.top_fb, &b = g_screens.bottom_fb;
    g.top_address = t.valid && (t.format & 7) == 1 ? t.address : 0;
    g.bottom_address = b.valid && (b.format & 7) == 1 ? b.address : 0;
    gl_present(g);
    g_present_stats.presented.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

const char *video_notice_text() { return g_video.notice[0] ? g_video.notice : nullptr; }

bool video_notice_visible(double now) { return video_notice_text() && now < g_video.notice_until; }

int video_notice_width() { return s_tick.notice_width; }
int video_notice_height() { return s_tick.notice_height; }

// scale must be 1 to 4, or the fill runs past notice_rgba. The returned pixels are the shared
// buffer, which the next call overwrites.
const uint8_t *video_notice_redraw(int scale) {
    int w = 240 * scale, h = 22 * scale;
    for (int i = 0; i < w * h; ++i) {
        uint8_t *p = s_tick.notice_rgba + i * 4;
        p[0] = 0x10, p[1] = 0x18, p[2] = 0x20, p[3] = 0xD2;
    }
    const char *text = video_notice_text();
    if (text) {
        int length = static_cast<int>(std::strlen(text));
        // Centres the text: 5 letters at scale 1 take 40 of 240 pixels and start at 100. Over 30
        // letters the start turns negative and both ends are cut off.
        video_draw_text(s_tick.notice_rgba, w, h, (w - length * 8 * scale) / 2, 3 * scale, text, scale);
    }
    s_tick.notice_width = w;
    s_tick.notice_height = h;
    g_video.notice_changed = 0;
    return s_tick.notice_rgba;
}

void video_place_frame(int width, int height, double now, TickFrame *f) {
    f->layout = video_layout_in_use();
    f->now = now;
    video_layout_rects(width, height, &f->top, &f->bottom);
    // Set before kd_screen_frame, which fills f->single for this frame; the view it gives is then
    // read below.
    kd_single_set(f->layout == kLayoutSingle ? 1 : 0);
    f->single = SingleFrame{};
    kd_screen_frame(g_screens.bottom, input_held_bits(), &f->single, now, width, height);
    if (f->layout == kLayoutSingle) {
        const float *v = f->single.view;
        // A program with no single view of its own (the demo, a game whose
        // screen pass gave none this frame) keeps the layout's view, and
        // where that is empty too, the top screen fills the window: never a
        // black window.
        if (v[2] > 0 && v[3] > 0)
            f->top = {v[0], v[1], v[2], v[3], 1};
        else if (f->top.width > 0 && f->top.height > 0)
            f->top.shown = 1;
        else
            f->top = {0, 0, static_cast<float>(width), static_cast<float>(height), 1};
        // In the single layout the top rectangle carries the whole view, so the bottom one is not
        // drawn as a screen of its own.
        f->bottom.shown = 0;
        overlay_set_hints_rect(f->single.bottom);
    } else {
        overlay_set_hints_rect(nullptr);
        f->single.quad_count = 0;
    }
}

int video_frame() {
    // Comes before the window test, so the counts are collected even while there is no window.
    add_gx_stats();
    if (!g_video.window)
        return 1;
    TickState &t = s_tick;
    // 1.
    video_tick_test_input();
    // 2.
    TickGeometry geo = geometry();
    // 3. and 4. (each names itself in the activity slot)
    video_tick_controllers();
    // 0 from here on means that the main loop should end; a tick that shows nothing still returns
    // 1.
    if (!video_tick_events(geo))
        return 0;
    // 5.
    activity_set(0, "reading the screens (the bottom screen's read-back)");
    double now = video_now();
    // Runs after the events because it weighs this tick's held input and touch clicks.
    if (g_video_settings.layout.load(std::memory_order_relaxed) == kLayoutAuto)
        video_gameplay_step(&t.gameplay, &g_video.in_play, input_held_bits(), input_any_held(), video_touch_clicked(),
                            now);
    // 6.
    video_tick_mouse(geo);
    // 7.
    video_read_screens();
    // 8.
    video_tick_dumps(g_screens.top, g_screens.bottom, g_screens.top_fb.address, g_screens.bottom_fb.address);
    // 9.
    int dw = 0, dh = 0;
    drawable_size(&dw, &dh);
    if (dw != t.drawable_width || dh != t.drawable_height) {
        // The swapchain is remade only on a real change of size, not on the first tick. If that
        // fails the loop ends, since there would be nothing to present to.
        if (t.drawable_width >= 0 && !video_is_opengl() && g_vk.device && video_recreate_swapchain() != 0)
            return 0;
        if (g_video_settings.resolution_auto.load(std::memory_order_relaxed))
            video_auto_resolution(dw, dh);
        t.drawable_width = dw;
        t.drawable_height = dh;
    }
    // 10.
    activity_set(0, "the settings overlay's actions");
    overlay_frame();
    // Taken after the overlay's actions, so that a status they leave can be shown in this same
    // tick.
    take_status(now);
    // 11.
    PresentNow n{};
    n.now = now;
    n.every_tick = env_switch_set(s_every_tick) ? 1 : 0;
    // This flag and notice_changed are only read here. When no picture is due they stay set, so
    // the reason to present is not lost and counts again on the next tick.
    n.remade = g_swap.remade;
    n.overlay_shown = overlay_is_open() || overlay_launcher_mode() ? 1 : 0;
    n.notice_new = g_video.notice_changed;
    n.notice_visible = video_notice_visible(now) ? 1 : 0;
    n.top = gx_game_frames();
    n.bottom = gx_bottom_frames();
    if (!video_present_due(t.marks, n))
        return 1;
    video_present_note(&t.marks, n);
    g_swap.remade = 0;
    // 12.
    if (video_is_opengl()) {
        gl_frame(now);
        return 1;
    }
    if (!g_vk.device)
        return 1;
    return video_vk_present(now);
}

void video_test_reset_tick() {
    TickState &t = s_tick;
    t.drawable_width = t.drawable_height = -1;
    t.marks = PresentMarks{};
    t.gameplay = GameplayState{};
    t.gl_stereo_said = 0;
    // A width of 0 matches no scale, so the next notice is drawn afresh and the old pixels need no
    // clearing.
    t.notice_width = t.notice_height = 0;
    video_test_reset_screens();
}
