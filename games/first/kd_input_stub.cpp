// Stand-in until the first game's patches land: the input answers are the
// test's, the calls are kept in order.
#include <cstdio>
#include <string>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_testing.h"
#include "main/stub_log.h"

namespace {
// Answers the cursor query from values a test has set and logs the other input calls as text, name
// first and then arguments. Both live in the record reached through stub(): setting answers keeps
// the log, while a reset clears the two together.
struct InputStub {
    KdInputAnswers answers;
    StubLog log;
};
InputStub &stub() { return stub_record<InputStub>(); }
void log(std::string text) { stub().log.add(std::move(text)); }
// %g drops trailing zeros, so 1.0f is logged as "1" and 0.5f as "0.5".
std::string num(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}
} // namespace

void kd_cursor_switch(int on) { log("kd_cursor_switch " + std::to_string(on)); }
int kd_touch_cursor_on() { return stub().answers.cursor_on; }
// Idle ticks, with nothing held and both axes zero, leave no entry, so they do not bury the other
// calls.
void kd_touch_cursor_frame(int held, float x, float y) {
    if (held || x != 0 || y != 0)
        log("kd_touch_cursor_frame " + std::to_string(held) + " " + num(x) + " " + num(y));
}
void kd_touch_cursor_move(int dx, int dy) {
    log("kd_touch_cursor_move " + std::to_string(dx) + " " + std::to_string(dy));
}
void kd_touch_cursor_press(int down) { log("kd_touch_cursor_press " + std::to_string(down)); }
void kd_touch_cursor_off() { log("kd_touch_cursor_off"); }
void kd_trigger_press(int which) { log("kd_trigger_press " + std::to_string(which)); }
void kd_trigger_held(int which, int held) {
    log("kd_trigger_held " + std::to_string(which) + " " + std::to_string(held));
}

void kd_test_set_input(const KdInputAnswers &answers) { stub().answers = answers; }
// Returned by value, so a later reset leaves the caller's list intact.
std::vector<std::string> kd_test_input_calls() { return stub().log.calls; }
void kd_test_input_reset() { stub() = InputStub{}; }
