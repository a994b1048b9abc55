// Stand-in until the settings overlay lands: the input side. The menu opens
// and closes on its toggle but takes no event.
#include <SDL.h>

#include <string>
#include <vector>

#include "main/stub_log.h"
#include "ui/overlay.h"
#include "ui/overlay_testing.h"

namespace {
// What the tests set and read back: the answers the functions below give, and their calls logged
// in order.
struct InputStub {
    int open = 0, capture = 0, wants_text = 0, answer = 0;
    StubLog log;
};
InputStub &stub() { return stub_record<InputStub>(); }
void log(std::string text) { stub().log.add(std::move(text)); }
} // namespace

int overlay_capture_active() { return stub().capture; }
int overlay_is_open() { return stub().open; }
// A text field counts only while the menu is open, so a test must set both.
int overlay_wants_text() { return stub().open && stub().wants_text; }
void overlay_toggle() {
    stub().open = !stub().open;
    log("overlay_toggle");
}
void overlay_set_fullscreen(int on) { log("overlay_set_fullscreen " + std::to_string(on ? 1 : 0)); }
// A null event is logged as type 0. The answer is the one a test set, whatever the event.
int overlay_input(const SDL_Event *event, float, float) {
    log("overlay_input " + std::to_string(event ? event->type : 0));
    return stub().answer;
}

std::vector<std::string> overlay_test_input_calls() { return stub().log.calls; }
// A fresh record also empties the log and closes the menu.
void overlay_test_input_reset() { stub() = InputStub{}; }
void overlay_test_set_open(int open) { stub().open = open; }
void overlay_test_set_capture(int capture) { stub().capture = capture; }
void overlay_test_set_wants_text(int wants) { stub().wants_text = wants; }
void overlay_test_set_input_answer(int taken) { stub().answer = taken; }
