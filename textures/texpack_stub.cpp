// Stand-in until the button icons land: the icon answers are scripted by
// the tests.
#include "textures/texpack.h"
#include "textures/texpack_testing.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace {

// Answers the icon queries from a script set by a test and records the classify and patch calls as
// lines of text. A test sets the script, lets the code under test call in from its threads, then
// takes a copy of the record; setting a script again empties it. One lock guards script and record
// alike.
struct StubState {
    std::mutex lock;
    TexpackScript script;
    TexpackCalls calls;
};

// Call with the stub's lock held. The first value is passed as 64 bits and the rest as unsigned
// int, so fmt must open with a PRIu64 conversion; values it does not use are ignored.
void note(StubState &s, const char *fmt, uint64_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    char line[128];
    std::snprintf(line, sizeof line, fmt, a, b, c, d);
    s.calls.lines.emplace_back(line);
}

// Leaked: detached threads may still reach it while exit() runs.
StubState &stub() {
    static StubState *s = new StubState;
    return *s;
}

} // namespace

int icons_swap_face_buttons() { return 0; }

uint32_t icons_classify_texture(const uint8_t *, uint32_t width, uint32_t height, uint32_t format) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    note(s, "classify %" PRIu64 "x%u fmt %u", width, height, format);
    return s.script.icon_class;
}

void icons_patch_texture(uint32_t icon_class, uint8_t *rgba, uint32_t width, uint32_t height) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    note(s, "patch %" PRIu64 " %ux%u", icon_class, width, height);
    s.calls.patched.assign(rgba, rgba + static_cast<size_t>(width) * height * 4);
}

uint32_t icons_generation() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.script.icon_generation;
}

void texpack_test_script(const TexpackScript &script) {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    s.script = script;
    s.calls = {};
}

TexpackCalls texpack_test_calls() {
    StubState &s = stub();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.calls;
}
