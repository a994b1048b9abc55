// Stand-in until the first game's patches land: nothing is patched.
#include <atomic>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_testing.h"
#include "main/stub_log.h"

void kd_apply_extras() {}
void kd_camera_frame(double) {}
void kd_cheats_frame(double) {}
int kd_input_held_back() { return 0; }
void kd_install_hooks() {}
int kd_limiter_trap(GuestContext *) { return -1; }
int kd_page_arrows_take_circle() { return 0; }
int kd_pause_dpad_pages(uint32_t *, uint32_t, int32_t *, int32_t *, int32_t *, int32_t *,
                        int32_t *) {
    return 0;
}
int kd_state_loaded() { return 0; }
int kd_trigger_touch(uint32_t, int32_t *, int32_t *) { return 0; }

namespace {
struct StubScreen {
    float view[4] = {0, 0, 0, 0};
    float bottom[4] = {0, 0, 0, 0};
    int bottom_shown = 0;
    int hold_strip = 0;
    int refresh_bottom = 0;
    struct Sheet {
        const uint8_t *pixels = nullptr;
        int width = 0, height = 0;
        uint32_t version = 0;
    } sheets[5];
    int screen_frames = 0;
    SingleFrame frame = {};
};
StubScreen s_screen; // main thread only
// Set by presentation, read by the Vulkan draw on the GX thread.
std::atomic<int> s_single{0};
} // namespace

void kd_single_layout(float *view, float *bottom, float w, float h) {
    // Until the screen code lands: the whole drawable is the view.
    bool set = s_screen.view[2] > 0 || s_screen.view[3] > 0;
    for (int i = 0; i < 4; ++i) {
        view[i] = set ? s_screen.view[i] : (i == 2 ? w : i == 3 ? h : 0.0f);
        bottom[i] = s_screen.bottom[i];
    }
}
int kd_single_bottom_shown() { return s_screen.bottom_shown; }
int kd_hold_bottom_strip() { return s_screen.hold_strip; }
int kd_refresh_bottom_copy() { return s_screen.refresh_bottom; }
uint32_t kd_gui_sheet(int sheet, const uint8_t **pixels, int *width, int *height) {
    if (sheet < 0 || sheet > 4 || !s_screen.sheets[sheet].pixels)
        return 0;
    const auto &s = s_screen.sheets[sheet];
    *pixels = s.pixels;
    *width = s.width;
    *height = s.height;
    return s.version;
}

void kd_single_set(int on) { s_single.store(on ? 1 : 0, std::memory_order_relaxed); }
int kd_single_active() { return s_single.load(std::memory_order_relaxed); }
// Until the screen code lands: the frame a test set, else nothing to draw.
void kd_screen_frame(const uint8_t *, uint32_t, SingleFrame *frame, double, int, int) {
    ++s_screen.screen_frames;
    *frame = s_screen.frame;
}

namespace {
// The draw's per-game answers; asked on the GX thread while tests set them
// with no list running.
struct ViewStub {
    KdViewAnswers answers;
    KdViewCalls calls;
};
ViewStub &view_stub() { return stub_record<ViewStub>(); }
} // namespace

void kd_bottom_draws_reset() { view_stub().calls.bottom_resets++; }
int kd_skip_bottom_backdrop(int candidate) {
    ViewStub &v = view_stub();
    v.calls.backdrop_asks++;
    v.calls.last_candidate = candidate;
    return candidate ? v.answers.skip_backdrop : 0;
}
float kd_camera_zoom() { return view_stub().answers.zoom; }

void kd_test_set_view(const KdViewAnswers &answers) { view_stub().answers = answers; }
KdViewCalls kd_test_view_calls() { return view_stub().calls; }
void kd_test_view_reset() { view_stub() = ViewStub{}; }

void kd_test_set_screen_frame(const SingleFrame &frame) { s_screen.frame = frame; }
int kd_test_screen_frames() { return s_screen.screen_frames; }

void kd_test_set_single_layout(const float view[4], const float bottom[4], int bottom_shown) {
    for (int i = 0; i < 4; ++i) {
        s_screen.view[i] = view[i];
        s_screen.bottom[i] = bottom[i];
    }
    s_screen.bottom_shown = bottom_shown;
}
void kd_test_set_hold_flags(int hold_strip, int refresh_bottom) {
    s_screen.hold_strip = hold_strip;
    s_screen.refresh_bottom = refresh_bottom;
}
void kd_test_set_gui_sheet(int sheet, const uint8_t *pixels, int width, int height, uint32_t version) {
    if (sheet < 0 || sheet > 4)
        return;
    s_screen.sheets[sheet] = {pixels, width, height, version};
}
void kd_test_reset_screen() {
    s_screen = StubScreen{};
    s_single.store(0, std::memory_order_relaxed);
}
