// Stand-in until the button icons land: the style picks are kept in order.
#include <string>
#include <vector>

#include "main/stub_log.h"
#include "textures/texpack.h"
#include "textures/texpack_testing.h"

namespace {
// Answers the icon queries with values a test sets through icons_test_set and logs each style pick
// in order. A pick also decides what icons_style_is_pad says next; icons_test_reset drops answers
// and log together.
struct IconsStub {
    IconsAnswers answers;
    int style_is_pad = 0;
    StubLog log;
};
IconsStub &stub() { return stub_record<IconsStub>(); }
void log(std::string text) { stub().log.add(std::move(text)); }
} // namespace

int icons_menus_layout() { return stub().answers.menus_layout; }
void icons_pick_style(int from_pad, int pad_type) {
    stub().style_is_pad = from_pad ? 1 : 0;
    // Any nonzero from_pad is logged as 1: a pick with 4 and 7 reads "icons_pick_style 1 7".
    log("icons_pick_style " + std::to_string(from_pad ? 1 : 0) + " " + std::to_string(pad_type));
}
int icons_style_is_pad() { return stub().style_is_pad; }
int icons_overlay_style() { return stub().answers.overlay_style; }
int icons_remap_style() { return stub().answers.remap_style; }

void icons_test_set(const IconsAnswers &answers) { stub().answers = answers; }
std::vector<std::string> icons_test_calls() { return stub().log.calls; }
void icons_test_reset() { stub() = IconsStub{}; }
