// Test-only view of the overlay stand-in's presentation calls.
#pragma once

struct OverlayStubCalls {
    int init_gl = 0, draw_gl = 0, set_hdr = 0, shutdown = 0;
    int hdr_mode = -1;
    float hdr_peak = 0, hdr_paper = 0;
    int hints_calls = 0, hints_set = 0;
    float hints[4] = {0, 0, 0, 0};
};
OverlayStubCalls overlay_test_calls();
void overlay_test_reset();
void overlay_test_set_launcher(bool on);

// The input side of the stand-in: the calls in order ("overlay_toggle",
// "overlay_set_fullscreen 1", "overlay_input <SDL event type>"), and its
// answers. A toggle flips the open state.
#include <string>
#include <vector>
std::vector<std::string> overlay_test_input_calls();
void overlay_test_input_reset();
void overlay_test_set_open(int open);
void overlay_test_set_capture(int capture);
void overlay_test_set_wants_text(int wants);
void overlay_test_set_input_answer(int taken);
