// Tests only: the answers of the second game's input stand-ins and their
// calls in order ("yb_l3_held 1", "yb_hud_press_map", ...).
#pragma once

#include <string>
#include <vector>

struct YbInputAnswers {
    int may_aim = 0;
    int notice_waiting = 0;
    int hud_just_changed = 0;
};
void yb_test_set_input(const YbInputAnswers &answers);
std::vector<std::string> yb_test_input_calls();
void yb_test_input_reset();
