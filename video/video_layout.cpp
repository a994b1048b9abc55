// Where the two screens go in the window, the resolution factor that follows
// the window, and the layout cycling with its notice.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "games/first/kd_patches.h"
#include "renderers/pica_vk.h"
#include "video/video.h"
#include "video/video_frame_internal.h"
#include "video/video_internal.h"
#include "video/video_testing.h"

namespace {

// Turns the layout setting and the window size into two screen rectangles in window pixels, and
// derives the resolution factor from the height the top screen gets. effective_layout first
// settles the automatic layout and stray values, so the rectangle code can index the canvas table
// directly. Cycling writes the next layout to the shared settings and leaves its text, a changed
// flag and an end time in g_video, where video_layout_notice picks them up.
struct Canvas {
    float width, height;
    float bx, by, bw, bh;
    int top_shown, bottom_shown;
};

// Layouts 0..4 on a canvas of 3DS pixels; the top screen sits at 0, 0.
constexpr Canvas kCanvases[5] = {
    {400, 480, 40, 240, 320, 240, 1, 1}, // stacked
    {720, 240, 400, 0, 320, 240, 1, 1},  // side
    {560, 240, 400, 120, 160, 120, 1, 1}, // large
    {400, 240, 40, 240, 320, 240, 1, 0}, // top
    {320, 240, 0, 0, 320, 240, 0, 1},    // bottom
};

// Indexed by the layout number that video_cycle_layout stores, so the order must stay that of the
// layout numbers.
const char *const kNoticeTexts[] = {"Layout: stacked",     "Layout: side by side", "Layout: large top",
                                    "Layout: top only",    "Layout: bottom only",  "Layout: single screen",
                                    "Layout: auto"};

int effective_layout() {
    int layout = g_video_settings.layout.load(std::memory_order_relaxed);
    if (layout == kLayoutAuto)
        layout = g_video.in_play ? g_video_settings.auto_gameplay.load(std::memory_order_relaxed) : kLayoutStacked;
    // Also catches an auto_gameplay value that is itself automatic, so the result is a canvas row
    // or the single layout.
    if (layout < 0 || layout > kLayoutSingle)
        layout = kLayoutStacked;
    return layout;
}

} // namespace

namespace {
double (*s_clock)() = nullptr; // tests only
} // namespace

void video_test_set_clock(double (*now)()) { s_clock = now; }

int video_layout_in_use() { return effective_layout(); }

double video_now() {
    if (s_clock)
        return s_clock();
    return static_cast<double>(SDL_GetPerformanceCounter()) / static_cast<double>(SDL_GetPerformanceFrequency());
}

void video_set_in_play(int on) { g_video.in_play = on ? 1 : 0; }

// Reads the setting itself, not the layout in use, so the automatic layout keeps the stacked size
// whether or not play is on. For the single layout, scale 2 at 16:9 gives 853 by 480.
void video_base_size(int scale, int *width, int *height) {
    int layout = g_video_settings.layout.load(std::memory_order_relaxed);
    if (layout == kLayoutSingle) {
        float aspect = g_video_settings.window_aspect.load(std::memory_order_relaxed);
        *width = static_cast<int>(std::lround(static_cast<double>(scale) * 240.0 * aspect));
        *height = 240 * scale;
        return;
    }
    static const int kBase[7][2] = {{400, 480}, {720, 240}, {560, 240}, {400, 240},
                                    {320, 240}, {400, 480}, {400, 480}};
    int i = layout >= 0 && layout < 7 ? layout : 0;
    *width = kBase[i][0] * scale;
    *height = kBase[i][1] * scale;
}

// Example: stacked with the aspect kept in a 1280x960 window has sx 3.2 and sy 2, so both become
// 2. The picture is 800 wide and ox is 240: the top screen lies at 240, 0 with 800x480, the bottom
// one at 320, 480 with 640x480.
void video_layout_rects(int W, int H, ScreenRect *top, ScreenRect *bottom) {
    int layout = effective_layout();
    if (layout == kLayoutSingle) {
        float view[4] = {0, 0, 0, 0}, low[4] = {0, 0, 0, 0};
        kd_single_layout(view, low, static_cast<float>(W), static_cast<float>(H));
        *top = {view[0], view[1], view[2], view[3], 1};
        *bottom = {low[0], low[1], low[2], low[3], kd_single_bottom_shown() ? 1 : 0};
        return;
    }
    const Canvas &c = kCanvases[layout];
    float sy = static_cast<float>(H) / c.height;
    float sx = static_cast<float>(W) / c.width;
    int aspect = g_video_settings.aspect.load(std::memory_order_relaxed);
    if (aspect != kAspectStretch) {
        float s = sx < sy ? sx : sy;
        // Below 1 the scale stays a fraction, since rounding it down would give 0 and no picture
        // at all.
        if (aspect == kAspectInteger && s >= 1.0f)
            s = std::floor(s);
        sx = sy = s;
    }
    // Splits the unused space evenly; when stretching there is none and both offsets come to 0.
    float ox = (static_cast<float>(W) - c.width * sx) / 2;
    float oy = (static_cast<float>(H) - c.height * sy) / 2;
    *top = {ox, oy, 400 * sx, 240 * sy, c.top_shown};
    *bottom = {ox + c.bx * sx, oy + c.by * sy, c.bw * sx, c.bh * sy, c.bottom_shown};
}

void video_auto_resolution(int W, int H) {
    ScreenRect top{}, bottom{};
    video_layout_rects(W, H, &top, &bottom);
    int h = top.shown && top.height >= 1 ? static_cast<int>(std::floor(top.height + 0.5f)) : H;
    // Rounds to the nearest multiple of 240: 359 gives 1, 360 gives 2. Heights under 120 would
    // give 0, hence the lower bound.
    int factor = h < 120 ? 1 : (h + 120) / 240;
    if (factor > 10)
        factor = 10;
    // The renderer is called only when the factor differs, so a resize within the same step costs
    // it nothing.
    if (factor != g_video_settings.resolution.load(std::memory_order_relaxed)) {
        g_video_settings.resolution.store(factor, std::memory_order_relaxed);
        pica_vk_set_resolution(factor, g_video_settings.aniso.load(std::memory_order_relaxed));
    }
}

void video_cycle_layout() {
    int layout = (g_video_settings.layout.load(std::memory_order_relaxed) + 1) % 7;
    if (layout < 0)
        layout = 0;
    g_video_settings.layout.store(layout, std::memory_order_relaxed);
    std::snprintf(g_video.notice, sizeof g_video.notice, "%s", kNoticeTexts[layout]);
    g_video.notice_changed = 1;
    g_video.notice_until = video_now() + 1.5;
    std::fprintf(stderr, "trv: layout %s\n", video_layout_text(layout));
}

const char *video_layout_notice(int *changed, double *until) {
    // Reading the flag clears it, so one change is reported once; a caller passing null leaves it
    // for the next.
    if (changed) {
        *changed = g_video.notice_changed;
        g_video.notice_changed = 0;
    }
    if (until)
        *until = g_video.notice_until;
    return g_video.notice;
}
