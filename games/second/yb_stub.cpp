// Stand-in until the second game's patches land: no hooks, no taps, no
// scene and no composition unless a test scripts one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "games/second/yb.h"
#include "games/second/yb_testing.h"

// Serves the scene walk, composition, map and view queries from one shared script record that
// tests fill through the setters at the end. Composition, UI and arm calls are also counted there
// for tests to read back. With nothing scripted the walk is empty and the flags are false, while
// the hooks do nothing and the state-view getters give fixed values. A test sets its script before
// lists run and resets the record afterwards.
void yb_buttons_to_touch(uint32_t *, int32_t *, int32_t *, int32_t *, int32_t *) {}
void yb_install_screen_hooks() {}
void video_on_screen_transfer(uint32_t, uint32_t) {}
float yb_state_view_aspect() { return 1.0f; }
uint32_t yb_state_view_bits() { return 1; }
void yb_state_view_restore(uint32_t, float) {}
namespace {
// Only the thread that runs lists reads these; tests set them while no list runs.
struct StubScript {
    std::vector<AnarkQuad> walk;
    bool compose_result = false;
    std::vector<QuadPlacement> placements;
    YbComposeLayout layout{};
    bool replay_hud = false, touch_settling = false, hud_hold = false;
    int32_t keep = 0;
    bool readback = false;
    float box[4] = {0, 0, 0, 0};
    int compose_calls = 0;
    int draw_on_cpu = 0;
    YbViewAnswers view;
    YbViewCalls view_calls;
};
StubScript &script() {
    // Made once and never destroyed: the detached GX thread may ask at exit.
    static StubScript *s = new StubScript;
    return *s;
}
} // namespace

int32_t yb_anark_walk(AnarkQuad *out, int32_t capacity) {
    const auto &w = script().walk;
    int32_t n = std::min<int32_t>(capacity, static_cast<int32_t>(w.size()));
    // Five scripted quads with a capacity of 3 give 3. The test also keeps memcpy from being
    // handed an empty vector's pointer, which may be null.
    if (n > 0)
        std::memcpy(out, w.data(), sizeof(AnarkQuad) * static_cast<size_t>(n));
    return n;
}

bool yb_anark_quad(uint32_t n, AnarkQuad *out) {
    const auto &w = script().walk;
    // Number 0 means no quad, and it would wrap around in n - 1. The bound is the whole script,
    // not what the last walk's capacity let through.
    if (n == 0 || n > w.size())
        return false;
    *out = w[n - 1];
    return true;
}

bool yb_compose(const AnarkQuad *, int32_t count, QuadPlacement *placements, YbComposeLayout *layout) {
    StubScript &s = script();
    s.compose_calls++;
    // Writes no more placements than the caller has quads. A negative count becomes 0 first, since
    // the cast to size_t would make it huge.
    size_t n = std::min(s.placements.size(), static_cast<size_t>(count < 0 ? 0 : count));
    std::copy_n(s.placements.begin(), n, placements);
    *layout = s.layout;
    // Even when this is false, the placements and layout have been written.
    return s.compose_result;
}

bool yb_replay_hud() { return script().replay_hud; }
bool yb_touch_settling() { return script().touch_settling; }
bool yb_hud_hold_active() { return script().hud_hold; }
int32_t yb_map_keep_picture(uint32_t, uint32_t, uint32_t) { return script().keep; }
bool yb_map_readback(float box[4]) {
    if (!script().readback)
        return false;
    // The size comes from the member, because the box parameter is really a pointer.
    std::memcpy(box, script().box, sizeof script().box);
    return true;
}

int yb_draw_on_cpu() { return script().draw_on_cpu; }

void yb_ui(const SwVertex *, const uint32_t *slots, uint32_t count, float *sx, float *sy) {
    StubScript &s = script();
    s.view_calls.ui++;
    // Copied, so a test can inspect the slots after the caller's array is gone; each call replaces
    // the former list.
    s.view_calls.ui_slots.assign(slots, slots + count);
    // Unless a test scripts scales, the caller's own values stay.
    if (s.view.ui_scales) {
        *sx = s.view.ui_sx;
        *sy = s.view.ui_sy;
    }
}
YbUiBand yb_ui_band() { return script().view.band; }
float yb_arm_fov(uint32_t entry, float *factor) {
    StubScript &s = script();
    s.view_calls.arm++;
    s.view_calls.arm_entry = entry;
    *factor = s.view.arm_factor;
    return s.view.arm;
}

void yb_test_set_draw_on_cpu(int answer) { script().draw_on_cpu = answer; }
void yb_test_set_view(const YbViewAnswers &answers) { script().view = answers; }
YbViewCalls yb_test_view_calls() { return script().view_calls; }

void yb_test_set_walk(const std::vector<AnarkQuad> &quads) { script().walk = quads; }
void yb_test_set_compose(bool result, const std::vector<QuadPlacement> &placements, const YbComposeLayout &layout) {
    script().compose_result = result;
    script().placements = placements;
    script().layout = layout;
}
void yb_test_set_flags(bool replay_hud, bool touch_settling, bool hud_hold_active) {
    script().replay_hud = replay_hud;
    script().touch_settling = touch_settling;
    script().hud_hold = hud_hold_active;
}
void yb_test_set_map(int32_t keep, bool readback, const float box[4]) {
    script().keep = keep;
    script().readback = readback;
    // A null box keeps the one set before.
    if (box)
        std::memcpy(script().box, box, sizeof script().box);
}
int yb_test_compose_calls() { return script().compose_calls; }
// Replaces the whole record, so call counts restart along with the answers.
void yb_test_reset() { script() = StubScript{}; }
