// Stand-in until the second game's HUD code lands: the answers and presses
// that input asks of it.
#include <string>
#include <vector>

#include "games/second/yb.h"
#include "games/second/yb_testing.h"
#include "main/stub_log.h"

namespace {
// Answers and call log share one record, so a single assignment resets both.
struct InputStub {
    YbInputAnswers answers;
    StubLog log;
};
InputStub &stub() { return stub_record<InputStub>(); }
// Calls are kept in order as text, which lets a test compare the whole sequence.
void log(std::string text) { stub().log.add(std::move(text)); }
} // namespace

int yb_mouse_may_aim() { return stub().answers.may_aim; }
int yb_notice_waiting() { return stub().answers.notice_waiting; }
int yb_hud_just_changed() { return stub().answers.hud_just_changed; }
// Nonzero values are logged as 1, so held = 5 gives "yb_l3_held 1".
void yb_l3_held(int held) { log("yb_l3_held " + std::to_string(held ? 1 : 0)); }
void yb_hud_press_log() { log("yb_hud_press_log"); }
void yb_hud_press_map() { log("yb_hud_press_map"); }

void yb_test_set_input(const YbInputAnswers &answers) { stub().answers = answers; }
std::vector<std::string> yb_test_input_calls() { return stub().log.calls; }
// Drops the logged calls and puts the answers back to their defaults.
void yb_test_input_reset() { stub() = InputStub{}; }
