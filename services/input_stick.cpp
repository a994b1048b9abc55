// The sticks: the left stick as the Circle Pad, and the right stick with
// ZL/ZR for the Circle Pad Pro, with its aim response and test switches.
#include <cmath>
#include <mutex>

#include "main/env_switch.h"
#include "services/input_bindings.h"
#include "services/input_host.h"
#include "services/input_internal.h"
#include "services/input_round.h"

namespace {

// Turns the stick values held in InputState into Circle Pad steps and right-stick floats. Dead
// zones, exponent and mode come from input_tuning, and input_right_stick writes the aim scales
// back there for input_aim_scale to hand out. Test values replace x and y ahead of the dead zone
// and response, so they take the same path as a real stick. input_circle_from_stick leaves locking
// to its caller, while the other public functions lock themselves.
EnvSwitch s_test_rstick{"TRV_TEST_RSTICK"};
EnvSwitch s_test_rsweep{"TRV_TEST_RSWEEP"};

// 1/117 s and a little: ticks 1/120 s apart average two samples.
constexpr double kAverageWindow = 0.008647008547008547;

struct StickTests {
    uint32_t rstick_generation, rsweep_generation;
    bool rstick;
    double rx, ry, t0, t1;
    bool rsweep;
    double start, step, count, mode, base, inc;
};

// Input lock held.
StickTests &stick_tests() {
    static StickTests *t = new StickTests{};
    StickTests &st = *t;
    const char *text = env_switch_text(s_test_rstick);
    uint32_t g = s_test_rstick.generation.load(std::memory_order_relaxed);
    // The text is parsed again only when the switch's generation moves, not on every report.
    if (g != st.rstick_generation) {
        st.rstick_generation = g;
        double v[4];
        st.rstick = text && input_scan_numbers(text, v, 4, 0) == 4;
        if (st.rstick) {
            st.rx = v[0];
            st.ry = v[1];
            st.t0 = v[2];
            st.t1 = v[3];
        }
    }
    text = env_switch_text(s_test_rsweep);
    g = s_test_rsweep.generation.load(std::memory_order_relaxed);
    if (g != st.rsweep_generation) {
        st.rsweep_generation = g;
        double v[6] = {};
        // The mask 0xC makes fields 2 and 3, the count and the mode, whole numbers.
        int n = text ? input_scan_numbers(text, v, 6, 0xC) : 0;
        // Both the step and the count are divisors in the sweep, so they must be positive.
        st.rsweep = n >= 4 && v[2] > 0 && v[1] > 0;
        st.start = v[0];
        st.step = v[1];
        st.count = v[2];
        st.mode = v[3];
        // The base and its increment count only when all six fields are given. A base of -1
        // selects the even sweep from 1/count up to 1.
        st.base = n == 6 ? v[4] : -1.0;
        st.inc = v[5];
    }
    return st;
}

} // namespace

void input_circle_from_stick(InputState &s, double now, int32_t *x, int32_t *y) {
    double sx = s.left_x / 32767.0, sy = s.left_y / 32767.0;
    double r = std::sqrt(sx * sx + sy * sy);
    InputTuning &t = input_tuning();
    if (!input_word(t.sticks_as_3ds)) {
        double dz = input_word(t.circle_deadzone);
        // Also catches a centred stick with a zero dead zone, which would divide by zero below.
        if (r <= dz) {
            *x = 0;
            *y = 0;
            return;
        }
        // Rescales so that movement starts from zero at the edge of the dead zone. With a dead
        // zone of 0.2, a stick pushed 0.6 along one axis gives 0.4 / 0.8 = 0.5, or 78 steps.
        // Beyond length 1 the vector is cut to the circle.
        double scale = r >= 1.0 ? 1.0 / r : (r - dz) / (1.0 - dz) / r;
        *x = round_half_even(sx * scale * 156.0);
        *y = round_half_even(sy * scale * 156.0);
        return;
    }
    if (r >= 1.0) {
        sx /= r;
        sy /= r;
    }
    int32_t cx = r == 0 ? 0 : round_half_away(sx * 154.0);
    int32_t cy = r == 0 ? 0 : round_half_away(sy * 154.0);
    int32_t sum_x = cx, sum_y = cy, n = 1;
    for (int i = 0; i < 2; i++) {
        // Skips empty slots and samples too old for the window. The final division truncates
        // toward zero, so a sum of -155 over two samples gives -77.
        if (s.hist_t[i] >= 0 && now - s.hist_t[i] <= kAverageWindow) {
            sum_x += s.hist_x[i];
            sum_y += s.hist_y[i];
            n++;
        }
    }
    // The older slot is filled first, or the previous sample would be lost. The history keeps
    // unaveraged values, so averages never feed into later ones.
    s.hist_x[1] = s.hist_x[0];
    s.hist_y[1] = s.hist_y[0];
    s.hist_t[1] = s.hist_t[0];
    s.hist_x[0] = cx;
    s.hist_y[0] = cy;
    s.hist_t[0] = now;
    *x = sum_x / n;
    *y = sum_y / n;
}

void input_right_stick(float *out_x, float *out_y, int32_t *zl, int32_t *zr) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputState &s = input_state();
    InputTuning &tuning = input_tuning();
    double x, y;
    // Any key deflection replaces the pad's stick entirely; the two are not added.
    if (s.key_stick_x != 0 || s.key_stick_y != 0) {
        x = s.key_stick_x;
        y = s.key_stick_y;
    } else {
        x = s.right_x / 32767.0;
        y = s.right_y / 32767.0;
    }
    StickTests &tests = stick_tests();
    if (tests.rstick || tests.rsweep) {
        double t = input_clock().seconds_since_start();
        if (tests.rstick && t >= tests.t0 && t < tests.t1) {
            x = tests.rx;
            y = tests.ry;
        }
        if (tests.rsweep && t >= tests.start && t < tests.start + tests.count * tests.step) {
            // The index of the current step. With start 2, step 0.5 and count 4, a time of 3.2 s
            // gives k = 2 and, without a base, magnitude 0.75.
            double k = std::floor((t - tests.start) / tests.step);
            double magnitude = tests.base >= 0 ? tests.base + k * tests.inc : (k + 1) / tests.count;
            if (tests.mode == 0) {
                x = magnitude;
                y = 0;
            } else if (tests.mode == 1) {
                x = 0;
                y = magnitude;
            } else if (tests.mode == 2) {
                // Mode 2 keeps the diagonal's length at the magnitude, while higher modes put the
                // full magnitude on both axes.
                x = y = magnitude * std::sqrt(0.5);
            } else {
                x = y = magnitude;
            }
        }
    }

    double r = std::sqrt(x * x + y * y);
    double dz = input_word(tuning.right_deadzone);
    // Stays at 1 for a stick in the dead zone and for raw aim.
    input_word_set(tuning.aim_scale, 1.0f);
    input_word_set(tuning.aim_scale_sq, 1.0f);
    double rx = 0, ry = 0;
    if (r > dz && r != 0) {
        double scale = r >= 1.0 ? 1.0 : (r - dz) / (1.0 - dz);
        rx = x * scale / r;
        ry = y * scale / r;
        if (!s.raw_aim) {
            double m = std::sqrt(rx * rx + ry * ry);
            // The exponent bends the length and keeps the direction: length 0.5 with exponent 2
            // becomes 0.25.
            double p = std::pow(std::fmin(1.0, m), static_cast<double>(input_word(tuning.right_exponent)));
            double a = rx * p / m, b = ry * p / m;
            // The vertical part gets a square root that keeps its sign, so f is the length of (a,
            // yb) and dividing by it leaves a pure direction.
            double yb = b < 0 ? -std::sqrt(-b) : std::sqrt(b);
            double f = std::sqrt(a * a + std::fabs(b));
            if (f == 0) {
                rx = ry = 0;
            } else {
                double g, h;
                if (f < 0.0762) {
                    g = 0.33;
                    h = 0.0762;
                } else if (f > 1.0) {
                    g = 1.0;
                    h = 1.0;
                } else {
                    // Output length rises from 0.33 at f = 0.0762 to 1 at f = 1; halfway, at
                    // 0.5381, it is 0.665.
                    g = std::fmin((f - 0.0762) * 0.67 / 0.9238 + 0.33, 1.0);
                    h = f;
                }
                // The ratio is 1 along the ramp. Below it the output stays at 0.33 and the scale
                // carries the difference: f = 0.0381 gives 0.5, and 0.25 squared.
                input_word_set(tuning.aim_scale, static_cast<float>(f / h));
                input_word_set(tuning.aim_scale_sq, static_cast<float>((f / h) * (f / h)));
                rx = a / f * g;
                ry = yb / f * g;
            }
        }
    }
    *out_x = static_cast<float>(rx);
    *out_y = static_cast<float>(ry);
    // A press since the last report counts once, as the HID update does.
    *zl = s.trigger_held[0] || s.key_zl || s.zl_pressed ? 1 : 0;
    *zr = s.trigger_held[1] || s.key_zr || s.zr_pressed ? 1 : 0;
    // Reading uses up the latched presses, so a second caller in the same tick would miss a short
    // one.
    s.zl_pressed = 0;
    s.zr_pressed = 0;
}

// The values belong to the latest input_right_stick call.
void input_aim_scale(float *scale, float *scale_sq) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputTuning &t = input_tuning();
    *scale = input_word(t.aim_scale);
    *scale_sq = input_word(t.aim_scale_sq);
}

void input_set_aim_tuning(int32_t raw_aim, int32_t sticks_as_3ds, float circle_dz, float right_dz,
                          float exponent) {
    std::lock_guard<std::mutex> lock(input_lock());
    InputTuning &t = input_tuning();
    input_state().raw_aim = raw_aim ? 1 : 0;
    input_word_set(t.sticks_as_3ds, sticks_as_3ds ? 1 : 0);
    // The cap of 0.5 keeps the divisor 1 - dz at 0.5 or more. A NaN ends up as the lower bound,
    // since fmax returns its other argument.
    input_word_set(t.circle_deadzone, std::fmin(std::fmax(circle_dz, 0.0f), 0.5f));
    input_word_set(t.right_deadzone, std::fmin(std::fmax(right_dz, 0.0f), 0.5f));
    input_word_set(t.right_exponent, std::fmin(std::fmax(exponent, 1.0f), 4.0f));
}
