// The first game's camera zoom as the renderers see it: the field-of-view hook
// records the zoom in force at each of the game's camera set-ups, and a draw
// takes the recent one its projection shows.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "games/first/kd_patches_camera.h"
#include "games/first/kd_patches.h"
#include "gpu/gx.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr float kPi = 3.14159265358979f;

// The hook writes the ring on a guest thread while the renderers read it on
// the GX thread: each entry is one 64-bit word, zoom bits low, frame high.
struct ZoomRing {
    std::atomic<uint64_t> entries[8];
    std::atomic<uint32_t> counter{0};
    std::atomic<float> last_angle{0};
};

ZoomRing &ring() {
    // Made once and never destroyed: the detached GX thread may ask at exit.
    static ZoomRing *r = new ZoomRing{};
    return *r;
}

uint64_t pack(float zoom, uint32_t frame) {
    return uint64_t{std::bit_cast<uint32_t>(zoom)} | uint64_t{frame} << 32;
}

KdZoomSample unpack(uint64_t word) {
    return {std::bit_cast<float>(static_cast<uint32_t>(word)), static_cast<uint32_t>(word >> 32)};
}

bool angle_usable(float a) { return a > 1 && a < 170; }

} // namespace

void kd_zoom_sample_add(float zoom, uint32_t frame) {
    ZoomRing &r = ring();
    uint32_t n = r.counter.fetch_add(1, kRelaxed);
    r.entries[n % 8].store(pack(zoom, frame), kRelaxed);
}

void kd_zoom_last_angle_set(float degrees) { ring().last_angle.store(degrees, kRelaxed); }
float kd_zoom_last_angle() { return ring().last_angle.load(kRelaxed); }

float kd_camera_zoom(float focal) {
    ZoomRing &r = ring();
    uint32_t now = gx_game_frames();
    float lo = 4, hi = 1;
    float pick = 0;
    bool picked = false;
    uint32_t pick_frame = 0;
    for (int i = 0; i < 8; i++) {
        uint64_t word = r.entries[i].load(kRelaxed);
        if (!word)
            continue;
        KdZoomSample s = unpack(word);
        // Frames as distances back from now, so the count may wrap.
        uint32_t age = now - s.frame;
        if (age <= 4) {
            lo = std::min(lo, s.zoom);
            hi = std::max(hi, s.zoom);
        }
        // Slots in order: on equal frames the later slot wins.
        if (age >= 2 && (!picked || static_cast<int32_t>(s.frame - pick_frame) >= 0)) {
            picked = true;
            pick = s.zoom;
            pick_frame = s.frame;
        }
    }
    if (!picked || !(pick >= 1) || pick >= 4)
        pick = 1;
    float angle = r.last_angle.load(kRelaxed);
    if (angle_usable(angle) && focal > 0 && hi >= lo) {
        float e = (1.0f / std::tan(angle * kPi / 360.0f)) / focal;
        if (lo - 0.0001f <= e && e <= hi + 0.0001f)
            return e;
    }
    return pick;
}

void kd_zoom_test_reset() {
    ZoomRing &r = ring();
    for (auto &e : r.entries)
        e.store(0, kRelaxed);
    r.counter.store(0, kRelaxed);
    r.last_angle.store(0, kRelaxed);
}
