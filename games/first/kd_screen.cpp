// The per-game screen functions: the first game answers from its screen
// state, the second game from its own functions.
#include <atomic>
#include <algorithm>
#include <cmath>
#include <new>

#include "games/first/kd_patches.h"
#include "games/first/kd_screen_internal.h"
#include "games/first/kd_screen_testing.h"
#include "games/second/yb.h"
#include "main/game_start.h"
#include "main/settings.h"

namespace {

// Made once and never destroyed: the detached GX thread may ask at exit.
KdScreenState &state() {
    static KdScreenState *s = new KdScreenState;
    return *s;
}
KdCursorShared &cursor() {
    static KdCursorShared *c = new KdCursorShared;
    return *c;
}

// Set by presentation, read by the renderers on the GX thread.
std::atomic<uint8_t> s_single{0};

constexpr auto kRelaxed = std::memory_order_relaxed;

bool first() { return kd_first_game.load(kRelaxed) != 0; }

// Rounds down only what a float can hold a fraction of.
float floor_small(float v) { return std::fabs(v) < 8388608.0f ? std::floor(v) : v; }

float widescreen_aspect() { return g_published_settings.widescreen.load(kRelaxed) ? 16.0f / 9.0f : 5.0f / 3.0f; }

// The view's x factor and the y factor before the zoom.
void squeeze(float *sx, float *sy) {
    KdScreenState &s = state();
    // With an aspect of 5/3 and widescreen on, both factors are 0.9375. With an aspect of 2 the
    // view is the wider one: x stays 1 and y shrinks to (5/3)/2, about 0.833.
    float a = s.view_aspect.load(kRelaxed);
    float b = widescreen_aspect();
    bool wide = g_published_settings.widescreen.load(kRelaxed);
    *sx = a / std::max(b, a);
    *sy = a < b ? (wide ? 0.9375f : 1.0f) : (5.0f / 3.0f) / a;
}

// Pieces under these parents are passed over by the touch mapping, so a backdrop cannot decide the
// offset of a click.
bool backdrop_hash(uint32_t h) { return h == 0x0CCA487Fu || h == 0xA87D80B9u || h == 0xBD85581Fu; }

// The share of the extra width e that a piece is shifted by: for e = 80, anchor 1 gives 0, anchor
// 2 gives 80 and the others 40.
float piece_offset(int32_t anchor, float e) { return anchor == 1 ? 0 : anchor == 2 ? e : e / 2; }

} // namespace

KdScreenState &kd_screen_state() { return state(); }
KdCursorShared &kd_cursor_shared() { return cursor(); }

void kd_screen_test_reset() {
    // No reader runs while a test resets; the records are built afresh in place.
    state().~KdScreenState();
    // Rebuilding at the same address keeps the static pointer inside state() valid.
    new (&state()) KdScreenState;
    cursor().~KdCursorShared();
    new (&cursor()) KdCursorShared;
    s_single.store(0, kRelaxed);
}

void kd_single_set(int on) { s_single.store(on ? 1 : 0, kRelaxed); }
int kd_single_active() { return s_single.load(kRelaxed); }

// Fits the view into the window, then centres a 4:3 panel in it; both results are corners, not
// sizes. For a 1920x1080 window, aspect 1.5 and scale 0.5, the view is 1620x1080 at x 150 and the
// panel 720x540 from (600, 270) to (1320, 810).
void kd_panel_layout(float w, float h, float view[4], float panel[4]) {
    float a = state().view_aspect.load(kRelaxed);
    float hv = floor_small(w / a);
    float vw = w, vh = hv;
    // The full width would need more height than the window has, so the height limits the view and
    // bars go left and right.
    if (hv > h) {
        vw = floor_small(a * h);
        vh = h;
    }
    float x0 = floor_small((w - vw) * 0.5f), y0 = floor_small((h - vh) * 0.5f);
    view[0] = x0, view[1] = y0, view[2] = x0 + vw, view[3] = y0 + vh;
    float scale = g_published_settings.panel_scale.load(kRelaxed);
    // A NaN setting takes the smallest panel rather than none.
    float s = scale >= 0.3f ? std::min(scale, 1.0f) : 0.3f;
    float ph = std::round(s * vh);
    float pw = std::round(ph * 320.0f / 240.0f);
    // A panel wider than the view starts at the view's left edge; without the min its offset would
    // turn negative.
    float px = x0 + floor_small((vw - std::min(vw, pw)) * 0.5f);
    float py = y0 + floor_small((vh - ph) * 0.5f);
    panel[0] = px, panel[1] = py, panel[2] = px + pw, panel[3] = py + ph;
}

void kd_single_layout(float *view, float *bottom, float w, float h) {
    if (!first()) {
        yb_single_layout(view, bottom, w, h);
        return;
    }
    const KdScreenState &s = state();
    float v[4], p[4];
    kd_panel_layout(w, h, v, p);
    // Recorded corners replace the computed panel. They belong to the window size they were
    // recorded with, so they are rescaled: x 320 in a 1280 wide window becomes 480 in a 1920 wide
    // one.
    if (s.panel_valid && s.panel_window[0] > 0 && s.panel_window[1] > 0) {
        float kx = w / s.panel_window[0], ky = h / s.panel_window[1];
        p[0] = s.panel_corners[0] * kx, p[2] = s.panel_corners[2] * kx;
        p[1] = s.panel_corners[1] * ky, p[3] = s.panel_corners[3] * ky;
    }
    // Callers get origin and size, so the corners are turned into widths and heights here.
    view[0] = v[0], view[1] = v[1], view[2] = v[2] - v[0], view[3] = v[3] - v[1];
    bottom[0] = p[0], bottom[1] = p[1], bottom[2] = p[2] - p[0], bottom[3] = p[3] - p[1];
}

int kd_single_bottom_shown() {
    if (!first())
        return yb_touch_shown();
    return state().bottom_shown.load(kRelaxed) != 0;
}

int kd_single_touch_point(int32_t *tx, int32_t *ty, int32_t wx, int32_t wy, int32_t ww, int32_t wh) {
    if (!first())
        return yb_touch_point(tx, ty, wx, wy, ww, wh);
    const KdScreenState &s = state();
    float w = static_cast<float>(ww), h = static_cast<float>(wh);
    // Written as "not above" so that NaN fails too.
    if (!(s.touch_extra > 0) || !s.touch_pieces || !(s.panel_window[0] > 0) || !(s.panel_window[1] > 0) ||
        !(w > 0) || !(h > 0))
        return 0;
    // Recorded window pixels per touch-screen line: a box from y 100 to 580 gives 2.
    float l = (s.touch_box[3] - s.touch_box[1]) / 240.0f;
    if (!(l > 0))
        return 0;
    // X stays in recorded window pixels because its offset depends on the piece that is hit; Y has
    // no such offset and goes straight to touch lines.
    float X = static_cast<float>(wx) * s.panel_window[0] / w;
    float Y = (static_cast<float>(wy) * s.panel_window[1] / h - s.touch_box[1]) / l;
    float e = s.touch_extra, m = s.touch_box[0];
    // When no piece is hit, the click is mapped as if on a centred piece.
    float r = e / 2;
    const std::vector<KdGuiPiece> &pieces = *s.touch_pieces;
    // Walked from the end, so where pieces overlap the later one decides.
    for (size_t i = pieces.size(); i-- > 0;) {
        const KdGuiPiece &p = pieces[i];
        if (p.anchor == 3)
            continue;
        if (!p.text) {
            if (backdrop_hash(p.parent_hash))
                continue;
            // A nearly black piece of almost full-screen size under this parent is passed over
            // too, as it would otherwise catch clicks meant for earlier pieces.
            float brightest = std::max(p.color[0], std::max(p.color[1], p.color[2]));
            if (p.parent_hash == 0x7D14C5DBu && p.rect[2] >= 300 && p.rect[3] >= 220 && brightest < 0.1f)
                continue;
        }
        float o = piece_offset(p.anchor, e);
        float left = (p.rect[0] + o) * l + m, right = (p.rect[0] + p.rect[2] + o) * l + m;
        // The right and bottom edges are excluded, so a point on the border of two adjoining
        // pieces belongs to just one.
        if (p.rect[1] <= Y && Y < p.rect[1] + p.rect[3] && left <= X && X < right) {
            r = o;
            break;
        }
    }
    // Takes the piece's shift back out: with l = 2, m = 100 and r = 80, X = 500 gives (500 - 260)
    // / 2 = 120. The results are then clamped to 0..319 and 0..239, so a click outside the panel
    // still returns 1 with an edge point.
    float x = (X - (r * l + m)) / l;
    *tx = x < 0 ? 0 : x > 319 ? 319 : static_cast<int32_t>(x);
    *ty = Y < 0 ? 0 : Y > 239 ? 239 : static_cast<int32_t>(Y);
    return 1;
}

int kd_in_play() { return first() ? state().in_play.load(kRelaxed) : 0; }
int kd_hold_bottom_strip() { return state().hold_strip.load(kRelaxed); }
int kd_refresh_bottom_copy() { return state().refresh_bottom.load(kRelaxed); }

void kd_view_scale(float *sx, float *sy) {
    if (!first()) {
        *sx = *sy = 1;
        return;
    }
    // The zoom multiplies both axes alike; kd_squeeze_scale gives the same factors without it.
    float z = state().view_zoom.load(kRelaxed);
    squeeze(sx, sy);
    *sx *= z;
    *sy *= z;
}

void kd_squeeze_scale(float *sx, float *sy) {
    if (!first()) {
        *sx = 1;
        *sy = yb_view_factor();
        return;
    }
    squeeze(sx, sy);
}

// Starts at -1 so that the first draw counted by kd_skip_bottom_backdrop gets number 0.
void kd_bottom_draws_reset() { state().bottom_draw_count.store(-1, kRelaxed); }

int kd_skip_bottom_backdrop(int candidate) {
    if (!first())
        return 0;
    KdScreenState &s = state();
    // Load and store are separate steps, so the count holds only while a single thread asks.
    int32_t count = s.bottom_draw_count.load(kRelaxed) + 1;
    s.bottom_draw_count.store(count, kRelaxed);
    // Just the first two draws after a reset can be skipped.
    if (count > 1)
        return 0;
    if (count == 0) {
        // The first draw decides for both: 1 if it is a candidate outside play, else 0. The second
        // is skipped only if that decision is 1 and it is a candidate itself.
        uint8_t d = candidate ? static_cast<uint8_t>(1 - (s.in_play.load(kRelaxed) ? 1 : 0)) : 0;
        s.backdrop_decision.store(d, kRelaxed);
        s.backdrop_seen.store(d, kRelaxed);
    }
    return candidate && s.backdrop_decision.load(kRelaxed);
}

void kd_touch_toggle() {
    if (!first()) {
        yb_touch_toggle();
        return;
    }
    kd_cursor_switch(kd_touch_cursor_on() ? 0 : 1);
}

void kd_screen_frame(const uint8_t *bottom_rgba, uint32_t, SingleFrame *frame, double now, int width, int height) {
    float w = static_cast<float>(width), h = static_cast<float>(height);
    if (!first()) {
        yb_screen_frame(bottom_rgba, frame, now, w, h);
        return;
    }
    // Until the frame pass composes the HUD and panel: the view alone.
    float v[4], p[4];
    kd_panel_layout(w, h, v, p);
    frame->view[0] = v[0], frame->view[1] = v[1], frame->view[2] = v[2] - v[0], frame->view[3] = v[3] - v[1];
    for (float &b : frame->bottom)
        b = 0;
    frame->quads = nullptr;
    frame->quad_count = 0;
}
