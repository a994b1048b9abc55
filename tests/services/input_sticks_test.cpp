// The right stick for the Circle Pad Pro with its aim response, the test
// switches that drive it and the touch screen, mouse motion, and the
// rounding the Circle Pad uses.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "input_support.h"
#include "services/input_round.h"

namespace {

using InputSticks = kdtest::InputFixture;

// Runs each value through both helpers under the four rounding modes and expects the same answers
// each time. The two helpers differ at halves such as 0.5 and -2.5, which go to 0 and -2 in one
// and to 1 and -3 in the other.
TEST(InputRound, HalvesUnderAnyRoundingMode) {
    struct Row {
        double v;
        int32_t even, away;
    };
    // 0.49999999999999994 is the largest double below one half, so adding 0.5 and cutting off
    // could wrongly give 1. Values beyond the int32_t range stop at its ends, and NAN gives 0.
    const Row rows[] = {{0.5, 0, 1},   {1.5, 2, 2},   {-0.5, 0, -1}, {-2.5, -2, -3}, {2.5, 2, 3},
                        {0.49999999999999994, 0, 0}, {-1.25, -1, -1}, {155.99, 156, 156},
                        {1e300, INT32_MAX, INT32_MAX}, {-1e300, INT32_MIN, INT32_MIN}, {NAN, 0, 0}};
    for (int mode : {FE_TOWARDZERO, FE_DOWNWARD, FE_UPWARD, FE_TONEAREST}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (const Row &r : rows) {
            // The volatile copy keeps the compiler from working out the call at build time, where
            // the mode set above would have no effect.
            volatile double v = r.v;
            EXPECT_EQ(round_half_even(v), r.even) << r.v << " mode " << mode;
            EXPECT_EQ(round_half_away(v), r.away) << r.v << " mode " << mode;
        }
    }
    // The library's own conversion follows the mode; that is what these avoid.
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    volatile double one_and_half = 1.5;
    long toward_zero = std::lrint(one_and_half);
    // The mode belongs to the thread and outlives the test, so it goes back to nearest before the
    // check. Cutting 1.5 off gives 1, where nearest would give 2.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(toward_zero, 1);
}

TEST_F(InputSticks, TheCirclePadUnderTheGuestsRoundingMode) {
    // 156 x 0.125 = 19.5 and 156 x -0.375 = -58.5: halves, to even.
    input_set_mouse_aim(0, 1, 0.125f, -0.375f);
    for (int mode : {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        // The update runs under the odd mode, and the line after it restores nearest before any
        // comparison. The y value separates the two kinds of rounding: -58.5 is -58 to even but
        // -59 away from zero. The x value catches cutting off, which would give 19.
        kdtest::HidBlock h = update_at(1.0);
        std::fesetround(FE_TONEAREST);
        EXPECT_EQ(h.x, 20) << mode;
        EXPECT_EQ(h.y, -58) << mode;
    }
}

TEST_F(InputSticks, RightStickResponse) {
    struct Row {
        int32_t x, y;
        // Passed as the first tuning argument. In the rows with 1 the position goes through a
        // round dead zone alone: 13107 on both axes is 0.4 each, length 0.5657, then (0.5657 -
        // 0.05) / 0.95 = 0.5428, or 0.3838 on each axis. The exponent has no part in that result.
        int raw;
        float exponent;
        // The scale pair comes from a separate call but depends on the same stick position. In
        // each row scale_sq is the square of scale, as 0.327122 squared is 0.107009.
        float ox, oy, scale, scale_sq;
    };
    // Expectations worked out separately from the response curve.
    const Row rows[] = {
        {32767, 0, 0, 2, 1.0f, 0.0f, 1.0f, 1.0f},
        {0, 16384, 0, 2, 0.0f, 0.618293f, 1.0f, 1.0f},
        {6553, 0, 0, 2, 0.33f, 0.0f, 0.327122f, 0.107009f},
        {19660, -19660, 0, 2, 0.520905f, -0.736978f, 1.0f, 1.0f},
        {-9830, 13107, 0, 2, -0.180838f, 0.569115f, 1.0f, 1.0f},
        {19660, -19660, 0, 1, 0.598809f, -0.776721f, 1.0f, 1.0f},
        {1500, 0, 0, 2, 0.0f, 0.0f, 1.0f, 1.0f},
        {-32767, -32767, 0, 2, -0.643594f, -0.765367f, 1.098684f, 1.207107f},
        {13107, -13107, 1, 2, 0.383843f, -0.383843f, 1.0f, 1.0f},
        {32767, 32767, 1, 3, 0.707107f, 0.707107f, 1.0f, 1.0f},
        {0, 0, 0, 2, 0.0f, 0.0f, 1.0f, 1.0f},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
        input_set_aim_tuning(r.raw, 0, 0.05f, 0.05f, r.exponent);
        input_set_right_stick(r.x, r.y);
        // No row expects 9, so an output that the calls leave unwritten fails the comparison.
        float x = 9, y = 9, scale = 9, scale_sq = 9;
        int32_t zl = 9, zr = 9;
        input_right_stick(&x, &y, &zl, &zr);
        input_aim_scale(&scale, &scale_sq);
        EXPECT_NEAR(x, r.ox, 2e-5);
        EXPECT_NEAR(y, r.oy, 2e-5);
        EXPECT_NEAR(scale, r.scale, 2e-5);
        EXPECT_NEAR(scale_sq, r.scale_sq, 2e-5);
        EXPECT_EQ(zl, 0);
        EXPECT_EQ(zr, 0);
    }
}

TEST_F(InputSticks, KeysTriggersAndTuningLimits) {
    // The fixture starts as the first game. The flag changes before the defaults are loaded, since
    // the ZL key pressed further down belongs to the second game's bindings.
    kd_first_game.store(0);
    input_second_game_defaults(0);
    input_set_aim_tuning(1, 0, 0.05f, 0.05f, 2.0f);
    input_set_right_stick(-32767, 0);
    input_key_event(SDLK_UP, 1); // a full deflection upwards wins over the stick
    float x, y;
    int32_t zl, zr;
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 1.0f);
    // Up is still held, so both axes are at full deflection and the pair is brought back to length
    // 1: 1 / sqrt(2) = 0.7071 each.
    input_key_event(SDLK_RIGHT, 1);
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_NEAR(x, 0.707107f, 1e-5);
    EXPECT_NEAR(y, 0.707107f, 1e-5);
    input_key_event(0x20000003, 1); // bound to ZL in the second game
    input_set_trigger(1, 1);
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 1);
    EXPECT_EQ(zr, 1);
    input_key_event('f', 1); // ZR's key
    input_set_trigger(1, 0);
    // The trigger has been let go but the key has not, so ZR stays down: either source is enough
    // to hold it.
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zr, 1);
    // Clearing drops the held keys and triggers. With the arrow keys gone, the stick set at the
    // top of the test drives the result again.
    input_clear();
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 0);
    EXPECT_EQ(zr, 0);
    EXPECT_FLOAT_EQ(x, -1.0f); // the stick position stays through a clear
    // A press and release between two reports shows in the next one only.
    input_key_event(0x20000003, 1);
    input_key_event(0x20000003, 0);
    input_set_trigger(1, 1);
    input_set_trigger(1, 0);
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 1);
    EXPECT_EQ(zr, 1);
    // The first report used up the remembered presses, so a second one with nothing held reads 0
    // for both.
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 0);
    EXPECT_EQ(zr, 0);
    // A trigger held across reports is held, not pressed again.
    input_set_trigger(0, 1);
    input_right_stick(&x, &y, &zl, &zr);
    // A repeat of the same state without a release in between. If it counted as a new press, the
    // report after the release would still show ZL.
    input_set_trigger(0, 1);
    input_set_trigger(0, 0);
    input_right_stick(&x, &y, &zl, &zr);
    EXPECT_EQ(zl, 0);

    // Each value is out of range and lands on its limit: 5 becomes 1, -1 becomes 0, 0.9 becomes
    // 0.5 and 9 becomes 4. The second call further down shows the exponent's lower limit, 0.5
    // becoming 1.
    input_set_aim_tuning(5, 7, -1.0f, 0.9f, 9.0f);
    InputTuning &t = input_tuning();
    EXPECT_EQ(input_word(t.sticks_as_3ds), 1);
    EXPECT_FLOAT_EQ(input_word(t.circle_deadzone), 0.0f);
    EXPECT_FLOAT_EQ(input_word(t.right_deadzone), 0.5f);
    EXPECT_FLOAT_EQ(input_word(t.right_exponent), 4.0f);
    input_set_aim_tuning(0, 0, 0.2f, 0.1f, 0.5f);
    EXPECT_EQ(input_word(t.sticks_as_3ds), 0);
    EXPECT_FLOAT_EQ(input_word(t.circle_deadzone), 0.2f);
    EXPECT_FLOAT_EQ(input_word(t.right_exponent), 1.0f);
}

TEST_F(InputSticks, TestSwitchesForTheRightStick) {
    struct Probe {
        double t;
        float x, y;
    };
    struct Row {
        // The first text holds x, y, a start and an end time, with the end excluded. The second
        // holds a start time, seconds per step, a step count, an axis, then an optional base and
        // increment. Without that pair, step k of n gives (k + 1) / n: the first of four is 0.25,
        // which the dead zone turns into (0.25 - 0.05) / 0.95 = 0.2105.
        const char *rstick, *rsweep;
        std::vector<Probe> probes;
    };
    const float d = 0.186081f; // 0.3 along the diagonal past the dead zone
    const std::vector<Row> rows = {
        {"1,0,1,2", nullptr, {{0.5, 0, 0}, {1.0, 1, 0}, {1.999, 1, 0}, {2.0, 0, 0}}},
        {" -0.5 , 0.5,0,10", nullptr, {{3.0, -0.489100f, 0.489100f}}},
        {"1,0,1", nullptr, {{1.5, 0, 0}}},
        {"1,0,x,2", nullptr, {{1.5, 0, 0}}},
        {"1,0,1,2junk", nullptr, {{1.5, 1, 0}}},
        {"", nullptr, {{1.5, 0, 0}}},
        {nullptr, "10,0.5,4,0", {{9.9, 0, 0}, {10.0, 0.210526f, 0}, {11.75, 1, 0}, {12.0, 0, 0}}},
        {nullptr, "10,0.5,4,1,0.2,0.1", {{10.6, 0, 0.263158f}, {11.9, 0, 0.473684f}}},
        {nullptr, "10,0.5,4,2,0.3,0", {{10.0, d, d}}},
        {nullptr, "10,0.5,4,7", {{11.6, 0.707107f, 0.707107f}}}, // 1 on both axes, normalised
        {nullptr, "10,0.5,4,1,0.2", {{10.6, 0, 0.473684f}}}, // no base without inc
        {nullptr, "10,0,4,0", {{10.0, 0, 0}}},
        {nullptr, "10,0.5,0,0", {{10.0, 0, 0}}},
        {nullptr, "10,0.5,4", {{10.0, 0, 0}}},
        {nullptr, "10,0.5,4.5,0", {{10.0, 0, 0}}}, // a count must be an integer
        {"1,0,0,100", "10,0.5,4,1", {{5.0, 1, 0}, {10.0, 0, 0.210526f}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.rstick ? r.rstick : "-") + " / " + (r.rsweep ? r.rsweep : "-"));
        // Has to come before the tuning and the switches, because the set-up inside it clears the
        // overrides and puts the fixture's own tuning back.
        fresh();
        input_set_aim_tuning(1, 0, 0.05f, 0.05f, 2.0f);
        env_switch_test_override("TRV_TEST_RSTICK", r.rstick);
        env_switch_test_override("TRV_TEST_RSWEEP", r.rsweep);
        for (const Probe &p : r.probes) {
            // The scripts run on the time since the start, so this clock moves and the other one
            // stays put.
            kdtest::InputClockFake::since_start() = p.t;
            float x = 9, y = 9;
            int32_t zl, zr;
            input_right_stick(&x, &y, &zl, &zr);
            EXPECT_NEAR(x, p.x, 1e-4) << "t " << p.t;
            EXPECT_NEAR(y, p.y, 1e-4) << "t " << p.t;
        }
    }
}

TEST(InputTouchScript, PointsAtScriptTimes) {
    struct Probe {
        double t;
        int touched;
        int32_t x, y;
    };
    struct Row {
        const char *text;
        int steps;
        std::vector<Probe> probes;
    };
    // Positions between two points are interpolated: 0.25 is halfway from 0.125 to 0.375, giving
    // 150, 100. A point before a lift holds until the lift, and the last point holds for good.
    // Halves go away from zero, and parsing stops at the first bad step but keeps those before it.
    const std::vector<Row> rows = {
        {"0.125:100:50,0.375:200:150,0.5:-,0.75:10 20", 4,
         {{0, 0, 0, 0}, {0.125, 1, 100, 50}, {0.25, 1, 150, 100}, {0.4, 1, 200, 150},
          {0.5, 0, 0, 0}, {0.6, 0, 0, 0}, {0.75, 1, 10, 20}, {99, 1, 10, 20}}},
        {"0:0:0,1:1:3", 2, {{0.5, 1, 1, 2}, {0.25, 1, 0, 1}}},
        {"0:0:0,1:-1:-3", 2, {{0.5, 1, -1, -2}}},
        {"0:10:10,1:-", 2, {{0.5, 1, 10, 10}, {1, 0, 0, 0}}},
        {"0.1:100:50,bad,0.3:200:150", 1, {{1, 1, 100, 50}}},
        {"0.1:100", 0, {{1, 0, 0, 0}}},
        {"0.1:100:50x", 0, {{1, 0, 0, 0}}},
        {"0.1:-5", 0, {{1, 0, 0, 0}}},
        {"0.1:100:50,", 1, {{1, 1, 100, 50}}},
        {"", 0, {{1, 0, 0, 0}}},
        {":1:2", 0, {{1, 0, 0, 0}}},
        {"1e-1:7:8", 1, {{0.1, 1, 7, 8}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // Parsed from an exact-size copy so a read past the end would show
        // under a memory checker.
        std::vector<char> text(r.text, r.text + std::strlen(r.text) + 1);
        TouchScript s;
        touch_script_parse(text.data(), &s);
        EXPECT_EQ(s.count, r.steps);
        for (const Probe &p : r.probes) {
            // An untouched result leaves the coordinates unchecked, so the probes' zeros there
            // carry no meaning.
            int32_t x = -7, y = -7;
            EXPECT_EQ(touch_script_point(s, p.t, &x, &y), p.touched) << p.t;
            if (p.touched) {
                EXPECT_EQ(x, p.x) << p.t;
                EXPECT_EQ(y, p.y) << p.t;
            }
        }
    }
}

TEST_F(InputSticks, MouseMotionSumsAndTheirQuarterSecond) {
    float x = 9, y = 9;
    kdtest::InputClockFake::now() = 10.0;
    EXPECT_EQ(input_mouse_take(&x, &y), 0);
    EXPECT_EQ(x, 0.0f);
    input_mouse_motion(3, -4);
    kdtest::InputClockFake::now() = 10.1;
    input_mouse_motion(1.5f, 2);
    // The take comes 0.3 s after the first motion but 0.2 s after the second, and the sum is still
    // whole. The age therefore counts from the latest motion.
    kdtest::InputClockFake::now() = 10.3;
    EXPECT_EQ(input_mouse_take(&x, &y), 1);
    EXPECT_FLOAT_EQ(x, 4.5f);
    EXPECT_FLOAT_EQ(y, -2.0f);
    // Taking empties the sum, so the same motion cannot be applied twice.
    EXPECT_EQ(input_mouse_take(&x, &y), 0);
    input_mouse_motion(5, 5);
    kdtest::InputClockFake::now() = 10.6;
    input_mouse_motion(1, 0); // the old sum had gone stale
    kdtest::InputClockFake::now() = 10.7;
    EXPECT_EQ(input_mouse_take(&x, &y), 1);
    EXPECT_FLOAT_EQ(x, 1.0f);
    EXPECT_FLOAT_EQ(y, 0.0f);
    input_mouse_motion(2, 2);
    // The last motion was at 10.7, which makes it 0.26 s old and past the quarter second. The take
    // reports nothing and writes zeros.
    kdtest::InputClockFake::now() = 10.96;
    EXPECT_EQ(input_mouse_take(&x, &y), 0);
    EXPECT_EQ(x, 0.0f);
}

} // namespace
