// The second game's answers to the per-game screen functions. Until its
// screen composition lands the whole window is the view: no touch-screen
// rectangle, no quads and no mapped touch point.
#include <atomic>
#include <cstdio>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "games/second/yb_testing.h"

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
// The player's choice; read on the main thread only, but the toggle may come
// from the event or the stick path.
std::atomic<uint8_t> s_touch_wanted{0};
// Whether the frame drew the touch screen; nothing composes it yet.
std::atomic<uint8_t> s_touch_drawn{0};
// Published by the second game's camera hook; read by the renderers.
std::atomic<float> s_width_factor{1.0f};
} // namespace

void yb_screen_frame(const uint8_t *, SingleFrame *frame, double, float w, float h) {
    frame->view[0] = 0, frame->view[1] = 0, frame->view[2] = w, frame->view[3] = h;
    for (float &b : frame->bottom)
        b = 0;
    frame->quads = nullptr;
    frame->quad_count = 0;
    s_touch_drawn.store(0, kRelaxed);
}

void yb_single_layout(float *view, float *touch, float w, float h) {
    view[0] = 0, view[1] = 0, view[2] = w, view[3] = h;
    for (int i = 0; i < 4; i++)
        touch[i] = 0;
}

int yb_touch_point(int32_t *, int32_t *, int32_t, int32_t, int32_t, int32_t) { return 0; }

int yb_touch_shown() { return s_touch_drawn.load(kRelaxed); }

void yb_touch_toggle() {
    uint8_t was = s_touch_wanted.fetch_xor(1, kRelaxed);
    std::fprintf(stderr, "screen: the touch screen %s\n", was ? "hidden again" : "shown (T / right stick)");
}

float yb_view_factor() { return s_width_factor.load(kRelaxed); }

void yb_test_set_width_factor(float factor) { s_width_factor.store(factor, kRelaxed); }
int yb_test_touch_wanted() { return s_touch_wanted.load(kRelaxed); }
void yb_test_screen_reset() {
    s_touch_wanted.store(0, kRelaxed);
    s_touch_drawn.store(0, kRelaxed);
    s_width_factor.store(1.0f, kRelaxed);
}
