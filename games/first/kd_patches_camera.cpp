// The first game's camera widened with the view: hooks on the game's camera
// code widen its field of view by the zoom that the main loop eases, the
// renderers take the zoom a draw's projection shows from the ring of recent
// set-ups, and mouse aim asks where the hero stands on the screen.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "games/first/kd_guest.h"
#include "games/first/kd_patches.h"
#include "games/first/kd_patches_camera.h"
#include "games/first/kd_screen_internal.h"
#include "gpu/gx.h"
#include "kernel/kernel_clock.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "native/hooks.h"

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

// The leading 0 fields of a new ring matter: an all-zero word marks an empty slot, and an angle of
// 0 tells kd_camera_zoom that it has no angle to work from.
ZoomRing &ring() {
    // Made once and never destroyed: the detached GX thread may ask at exit.
    static ZoomRing *r = new ZoomRing{};
    return *r;
}

// One word per sample means a reader can't see one sample's zoom with another's frame. A zoom of 1
// at frame 5 packs to 0x000000053F800000.
uint64_t pack(float zoom, uint32_t frame) {
    return uint64_t{std::bit_cast<uint32_t>(zoom)} | uint64_t{frame} << 32;
}

KdZoomSample unpack(uint64_t word) {
    return {std::bit_cast<float>(static_cast<uint32_t>(word)), static_cast<uint32_t>(word >> 32)};
}

// Both limits are exclusive, and a NaN fails the comparisons, so garbage read from guest memory is
// refused here too.
bool angle_usable(float a) { return a > 1 && a < 170; }

} // namespace

void kd_zoom_sample_add(float zoom, uint32_t frame) {
    ZoomRing &r = ring();
    // The fetch_add gives concurrent writers different counts. The counter may overflow, as 2^32
    // is a multiple of 8 and the slots go on in order.
    uint32_t n = r.counter.fetch_add(1, kRelaxed);
    r.entries[n % 8].store(pack(zoom, frame), kRelaxed);
}

void kd_zoom_last_angle_set(float degrees) { ring().last_angle.store(degrees, kRelaxed); }
float kd_zoom_last_angle() { return ring().last_angle.load(kRelaxed); }

// Prefers a zoom worked out from the draw itself: the focal length of the game's own angle divided
// by the focal length shown. At 60 degrees the first is 1.732, so a draw showing 1.299 has a zoom
// of 1.333. When that can't be trusted it falls back to the newest sample at least two frames old.
float kd_camera_zoom(float focal) {
    ZoomRing &r = ring();
    uint32_t now = gx_game_frames();
    // Starts as an inverted range, so with no sample of the last four frames hi stays below lo and
    // the estimate from focal is skipped.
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
            // The signed difference that led here keeps the newest-first choice right when the
            // count wraps: frame 1 minus frame 0xFFFFFFFF is 2, so frame 1 counts as newer.
            pick_frame = s.frame;
        }
    }
    // Written as !(pick >= 1) so that a NaN also becomes 1, as do the samples below 1 that the
    // easing publishes while it climbs from 0.
    if (!picked || !(pick >= 1) || pick >= 4)
        pick = 1;
    float angle = r.last_angle.load(kRelaxed);
    if (angle_usable(angle) && focal > 0 && hi >= lo) {
        float e = (1.0f / std::tan(angle * kPi / 360.0f)) / focal;
        // The estimate counts only within the range of recently used zooms. A projection that
        // never went through the hook gives some other ratio and gets the sampled zoom instead;
        // the margin absorbs float rounding.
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

namespace {

constexpr uint32_t kCameraClass = 0x6D1FD4;
constexpr uint32_t kFovAt = 0x173A70, kCameraUpdateAt = 0x33715C, kProjectionAt = 0x2EB3B0;
// Link register values that pick out one caller each, since the hooked functions may be entered
// from elsewhere. kFovReturn is the word after 0x2EB850, which kCameraCode checks.
constexpr uint32_t kFovReturn = 0x2EB854, kCameraUpdateReturn = 0x2EB648;
constexpr uint32_t kGameObject = 0x76F314;
constexpr double kDegrees = 180.0 / 3.14159265358979323846;

// Compared before the hooks are added. It covers the three hooked addresses, the call site before
// kFovReturn and the words right after kCameraClass, so hooks are not placed in code with another
// layout.
constexpr KdCodeWord kCameraCode[] = {
    {0x6D1FD8, 0x337450}, {0x6D1FDC, 0x5B1770}, {0x6D1FE0, 0x33629C}, {0x173A70, 0xE92D4070},
    {0x2EB850, 0xEBFA2086}, {0x33715C, 0xE92D4070}, {0x2EB3B0, 0xE92D47F0},
};

// The main thread's, except the words a hook writes or reads, which are
// atomics: the hooks run on guest threads.
struct Camera {
    int hook_state = -1; // -1 not yet decided, 0 off, 1 on
    double last_time = 0;
    // The followed object's guest address, 0 for none. It is checked again every frame, because
    // the game may free or reuse the memory.
    uint32_t camera = 0;
    std::atomic<uint32_t> updated_camera{0};
    // 0 idle, 1 running, 2 finished with scan_result ready to be taken.
    std::atomic<int32_t> scan_state{0};
    std::atomic<uint32_t> scan_result{0};
    double next_scan = 0;
    // Eased from 0, not 1. Values up to 1 leave the angle as it is, so the climb to 1 after start
    // doesn't show in the game's view.
    float eased = 0;
    std::atomic<float> published{0};
    // Guest address of the projection block from the last accepted field-of-view call, 0 if it was
    // not readable.
    std::atomic<uint32_t> projection{0};
    // The game's angle and the angle that replaced it in the last accepted call. Equal values mean
    // that there is nothing to put back.
    std::atomic<float> pair_from{0}, pair_to{0};
    // The three view position words as raw float bits; aim_reason turns them back into floats.
    std::atomic<uint32_t> aim_words[3] = {0, 0, 0};
    std::atomic<float> aim_angle{0};
    std::atomic<uint32_t> aim_frame{0};
    std::atomic<uint8_t> aim_set{0};
};
Camera &camera() {
    // The detached scanner and the hooks may run while the process ends.
    static Camera *c = new Camera;
    return *c;
}

EnvSwitch s_no_camera_fov{"TRV_NO_CAMERA_FOV"};
EnvSwitch s_aim_trace{"TRV_AIM_TRACE"};

// Writes angle only on success, so callers keep their earlier value when the object is refused.
bool camera_usable(uint32_t c, float *angle) {
    if (!kd_readable(c, 252) || kd_u32(c) != kCameraClass)
        return false;
    float a = kd_f32(c + 112);
    if (!angle_usable(a))
        return false;
    *angle = a;
    return true;
}

void follow(Camera &c, uint32_t object, float angle, const char *why) {
    c.camera = object;
    std::fprintf(stderr, "kd: camera at %08x%s (field of view %g)\n", object, why, static_cast<double>(angle));
}

void camera_scan_thread() {
    thread_lower_priority();
    Camera &c = camera();
    c.scan_result.exchange(kd_scan_camera(), kRelaxed);
    // The release pairs with the acquire load in kd_camera_frame, so whoever sees state 2 also
    // sees the result stored before it.
    c.scan_state.store(2, std::memory_order_release);
}

// The hooked field-of-view angle for a zoom above 1, in degrees.
float widened(float angle, float zoom) {
    // Zoom scales the tangent of the half angle, not the angle: 60 degrees at zoom 1.5 becomes 2 *
    // atan(0.577 * 1.5), about 81.8 degrees and not 90.
    double half = angle / (2 * kDegrees);
    double w = 2 * std::atan(std::tan(half) * zoom) * kDegrees;
    return static_cast<float>(std::min(w, 170.0));
}

// Recomputes every field that depends on the angle, so they must be changed together. At 60
// degrees h is 0.577, and the five values from 472 on use 31 degrees, half the angle plus one. The
// caller must have checked aspect, which is a divisor.
void write_projection(uint32_t p, float angle, float aspect) {
    double h = std::tan(angle / (2 * kDegrees));
    kd_put_f32(p + 72, static_cast<float>(h / aspect));
    kd_put_f32(p + 76, static_cast<float>(h));
    kd_put_f32(p + 80, angle);
    kd_put_f32(p + 84, static_cast<float>(2 * std::atan(h / aspect)));
    double b = (angle / 2 + 1) / kDegrees;
    double sn = std::sin(b), cs = std::cos(b);
    kd_put_f32(p + 472, static_cast<float>(sn));
    kd_put_f32(p + 476, static_cast<float>(cs));
    kd_put_f32(p + 480, static_cast<float>(1 / cs));
    kd_put_f32(p + 484, static_cast<float>(cs * cs));
    kd_put_f32(p + 488, static_cast<float>(sn / cs));
}

// The zoom the view's shape asks of the game's camera.
float camera_target(const Camera &c) {
    // A target of 1 lets the zoom ease back instead of jumping when the setting is turned off,
    // play stops or the camera is lost.
    if (!c.camera || !g_published_settings.wide_culling.load(kRelaxed) || !kd_in_play())
        return 1;
    KdScreenState &s = kd_screen_state();
    float a = s.view_aspect.load(kRelaxed), z = s.view_zoom.load(kRelaxed);
    float r = 1;
    if (g_published_settings.widescreen.load(kRelaxed)) {
        float wide = 16.0f / 9.0f;
        // With view_zoom 1, an aspect of 4:3 gives r = 0.75 and a target of 1.333, 16:9 gives
        // 0.9375 and 1.067, and 21:9 gives 0.714 and 1.4. The two arms of the choice meet at 16:9,
        // so resizing the window across it causes no jump.
        r = std::min(a < wide ? 0.9375f : (5.0f / 3.0f) / a, a / std::max(wide, a));
    }
    float t = 1 / (r * z);
    // A zero aspect or zoom makes t infinite or NaN and falls back to 1. The floor of 1 means the
    // game's own angle is never narrowed.
    return std::isfinite(t) ? std::max(t, 1.0f) : 1.0f;
}

} // namespace

uint32_t kd_scan_camera() {
    uint32_t addresses[64], sizes[64], states[64];
    int n = kernel_region_list(addresses, sizes, states, 64);
    for (int i = 0; i < n; i++) {
        if ((states[i] != 5 && states[i] != 7) || addresses[i] <= 0x7FFFFFF || sizes[i] < 256)
            continue;
        // Done in 64 bits, as a region that ends at the top of the address space would wrap a
        // 32-bit end to 0.
        uint64_t end = std::min<uint64_t>(uint64_t{addresses[i]} + sizes[i], uint64_t{1} << 32);
        for (uint64_t o = addresses[i]; o + 256 <= end; o += 4) {
            uint32_t a = static_cast<uint32_t>(o);
            if (kd_u32(a) != kCameraClass)
                continue;
            // The class word alone may turn up in unrelated data, so both angle fields must hold
            // plausible degrees as well.
            if (angle_usable(kd_f32(a + 76)) && angle_usable(kd_f32(a + 112)))
                return a;
        }
    }
    return 0;
}

// Works on the registers at the function's entry: s0 holds the angle and r14 the caller. Other
// callers and odd angles pass through with no sample taken.
void kd_hook_camera_fov(GuestContext *ctx) {
    float angle = ctx->s[0];
    if (ctx->r[14] != kFovReturn || !angle_usable(angle))
        return;
    Camera &c = camera();
    float z = c.published.load(kRelaxed);
    uint32_t frame = gx_game_frames();
    // Records the angle before widening, since kd_camera_zoom compares the shown focal length with
    // the game's own.
    kd_zoom_last_angle_set(angle);
    kd_zoom_sample_add(z, frame);
    uint32_t p = 0;
    if (kd_read_u32(ctx->r[0] + 216, &p) && !kd_readable(p, 492))
        p = 0;
    c.projection.store(p, kRelaxed);
    float to = angle;
    if (z > 1)
        to = widened(angle, z);
    c.pair_from.store(angle, kRelaxed);
    c.pair_to.store(to, kRelaxed);
    // Written only on a change, so at a zoom of 1 or less the game gets its exact value back.
    if (to != angle)
        ctx->s[0] = to;
    uint32_t r1 = ctx->r[1];
    if (kd_readable(r1, 12)) {
        for (int i = 0; i < 3; i++)
            c.aim_words[i].store(kd_u32(r1 + 4 * i), kRelaxed);
        c.aim_angle.store(angle, kRelaxed);
        c.aim_frame.store(frame, kRelaxed);
        c.aim_set.store(1, kRelaxed);
    }
}

void kd_hook_camera_object(GuestContext *ctx) {
    uint32_t object = ctx->r[0];
    uint32_t word;
    // Only notes the address. The main thread decides in kd_camera_frame whether to follow it.
    if (ctx->r[14] == kCameraUpdateReturn && kd_read_u32(object, &word) && word == kCameraClass)
        camera().updated_camera.store(object, kRelaxed);
}

// Undoes the widening in the projection block, so that what follows this point reads the game's
// own angle.
void kd_hook_camera_projection(GuestContext *) {
    Camera &c = camera();
    uint32_t p = c.projection.load(kRelaxed);
    float from = c.pair_from.load(kRelaxed), to = c.pair_to.load(kRelaxed);
    if (!p || from == to || !kd_readable(p, 492))
        return;
    float angle = kd_f32(p + 80), aspect = kd_f32(p + 100);
    // The block must still hold the widened angle. One that was already put back, or refilled by
    // another call, is left alone, and the negated test also refuses a NaN.
    if (!(std::fabs(angle - to) <= 0.001f) || !(aspect > 0.1f && aspect < 10))
        return;
    write_projection(p, from, aspect);
}

void kd_camera_frame(double t) {
    if (!kd_first_game.load(kRelaxed))
        return;
    Camera &c = camera();
    if (c.hook_state == 0)
        return;
    if (c.hook_state < 0) {
        // The order matters: code check, switch and room for all three hooks come before the first
        // hook_add, so a full table can't leave only some of them placed.
        bool on = kd_code_matches(kCameraCode, static_cast<int>(sizeof kCameraCode / sizeof kCameraCode[0])) &&
                  !env_switch_set(s_no_camera_fov) && g_hooks.count.load(kRelaxed) + 3 <= kMaxHooks &&
                  hook_add(kFovAt, kd_hook_camera_fov) && hook_add(kCameraUpdateAt, kd_hook_camera_object) &&
                  hook_add(kProjectionAt, kd_hook_camera_projection);
        c.hook_state = on ? 1 : 0;
        if (!on) {
            std::fprintf(stderr, "kd: camera: not this game's version (or off), the zoom scales the picture only\n");
            return;
        }
    }
    // The cap keeps a long stall from finishing the easing in one step; at 0.1 s it moves at most
    // 55 percent of the way.
    double dt = c.last_time > 0 ? std::min(t - c.last_time, 0.1) : 0;
    c.last_time = t;
    float angle = 0;
    if (c.camera && !camera_usable(c.camera, &angle))
        c.camera = 0;
    uint32_t updated = c.updated_camera.load(kRelaxed);
    // The object the game is updating replaces one found by the scan, which may have picked
    // another instance of the class.
    if (updated && updated != c.camera && camera_usable(updated, &angle))
        follow(c, updated, angle, ", the one the game updates");
    if (!c.camera && c.scan_state.load(std::memory_order_acquire) == 2) {
        // The result may have waited here while another camera was followed, so camera_usable
        // checks it afresh.
        uint32_t found = c.scan_result.exchange(0, kRelaxed);
        c.scan_state.store(0, kRelaxed);
        if (found && camera_usable(found, &angle))
            follow(c, found, angle, "");
    } else if (!c.camera && c.scan_state.load(kRelaxed) == 0 && t >= c.next_scan && kd_in_play()) {
        c.next_scan = t + 1;
        // Set before the thread starts, or this store could overwrite the thread's 2 and leave the
        // state at running for good.
        c.scan_state.store(1, kRelaxed);
        std::thread(camera_scan_thread).detach();
    }
    float target = camera_target(c);
    // The exponential makes the speed independent of the frame rate. At 60 frames a second each
    // step covers about 12.5 percent, so 1 towards 1.4 gives 1.05 first.
    c.eased += (target - c.eased) * static_cast<float>(1 - std::exp(-8 * dt));
    // Without the snap, easing down would stay slightly above 1 and the hook would keep widening.
    if (std::fabs(target - c.eased) < 0.0005f)
        c.eased = target;
    c.published.store(c.eased, kRelaxed);
    // An angle of 0 turns off the estimate in kd_camera_zoom, and the samples of 1 replace the old
    // zooms within eight frames.
    if (!c.camera) {
        kd_zoom_last_angle_set(0);
        kd_zoom_sample_add(1.0f, gx_game_frames());
    }
}

namespace {

// Returns a string that is also the status: kd_aim_screen_point tells the results apart by their
// first two letters, so a new reason must not start with "ok" or "of".
const char *aim_reason(float *x, float *y) {
    if (!kd_in_play())
        return "not in play";
    Camera &c = camera();
    // Unsigned subtraction survives a wrap of the frame count. A view older than 30 frames is
    // taken as gone.
    if (!c.aim_set.load(kRelaxed) || gx_game_frames() - c.aim_frame.load(kRelaxed) > 30)
        return "no view set up";
    uint32_t object, slot = 0;
    if (!kd_read_u32(kGameObject, &object))
        return "no game object";
    // The first non-zero pointer in this order wins, so the order is a priority.
    for (uint32_t offset : {252u, 240u, 244u}) {
        if (!kd_readable(object + offset, 7))
            return "no game object";
        slot = kd_u32(object + offset);
        if (slot)
            break;
    }
    uint32_t entity;
    if (!slot || !kd_read_u32(slot + 8, &entity) || !kd_readable(entity, 264))
        return "no Kaeda";
    float view_x = std::bit_cast<float>(c.aim_words[0].load(kRelaxed));
    float view_y = std::bit_cast<float>(c.aim_words[1].load(kRelaxed));
    float view_depth = std::bit_cast<float>(c.aim_words[2].load(kRelaxed));
    float depth = view_depth - kd_f32(entity + 260);
    // depth * t is half the view's width at her distance, and 0.6 of that half its height. At
    // depth 10 and 60 degrees, x reaches 1 at 5.77 units from the centre and y at 3.46.
    float t = std::tan(c.aim_angle.load(kRelaxed) / static_cast<float>(2 * kDegrees));
    if (!(depth > 1) || !(t > 0))
        return "camera not behind her";
    *x = (kd_f32(entity + 112) - view_x) / (depth * t);
    *y = (kd_f32(entity + 128) - view_y) / (depth * t * 0.6f);
    // Both results are already written here, which lets the caller still use a point beyond the
    // limit of 4.
    if (!std::isfinite(*x) || !std::isfinite(*y) || std::fabs(*x) >= 4 || std::fabs(*y) >= 4)
        return "off the screen";
    return "ok";
}

} // namespace

// Writes x and y only when it returns 1.
int kd_aim_screen_point(float *x, float *y) {
    float px = 0, py = 0;
    const char *reason = aim_reason(&px, &py);
    static const char *last = nullptr; // main thread only
    // Compares pointers to literals, so a lasting reason is traced once instead of every frame.
    if (reason != last && env_switch_set(s_aim_trace)) {
        std::fprintf(stderr, "kd: aim: %s\n", reason);
        last = reason;
    }
    bool ok = reason[0] == 'o' && reason[1] == 'k';
    bool off = reason[0] == 'o' && reason[1] == 'f';
    // Off the screen with finite values still aims; a NaN would become a
    // Circle Pad value, so it is no point at all.
    if (!ok && !(off && std::isfinite(px) && std::isfinite(py)))
        return 0;
    *x = px;
    *y = py;
    return 1;
}

void kd_camera_test_reset() {
    Camera &c = camera();
    // A scan started by an earlier frame finishes first, or it would store
    // its result into the next test (milliseconds over a test's regions,
    // far longer under ThreadSanitizer on a busy machine).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (c.scan_state.load() == 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Undecided again, so the next kd_camera_frame repeats the code check and the hook
    // registration.
    c.hook_state = -1;
    c.last_time = 0;
    c.camera = 0;
    c.updated_camera.store(0);
    c.scan_state.store(0);
    c.scan_result.store(0);
    c.next_scan = 0;
    c.eased = 0;
    c.published.store(0);
    c.projection.store(0);
    c.pair_from.store(0);
    c.pair_to.store(0);
    for (auto &w : c.aim_words)
        w.store(0);
    c.aim_angle.store(0);
    c.aim_frame.store(0);
    c.aim_set.store(0);
    kd_zoom_test_reset();
}

float kd_camera_test_published() { return camera().published.load(); }
int kd_camera_test_scan_state() { return camera().scan_state.load(); }
