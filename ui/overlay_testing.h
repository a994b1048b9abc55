// Test-only view of the overlay stand-in's presentation calls.
#pragma once

struct OverlayStubCalls {
    int init_gl = 0, draw_gl = 0, set_hdr = 0, shutdown = 0;
    int hdr_mode = -1;
    float hdr_peak = 0, hdr_paper = 0;
};
OverlayStubCalls overlay_test_calls();
void overlay_test_reset();
void overlay_test_set_launcher(bool on);
