// Outside text through the input test switches' readers: the touch script,
// the comma-separated numbers, the test pad script, the look segments and the
// tick's mouse, stall and sequence switches. A parse stays inside the text,
// and every point lies within the script's own steps' range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "services/input_internal.h"
#include "video/video_test_switches.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the text and its end, so a read past it shows.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = 0;

    auto script = std::make_unique<TouchScript>();
    touch_script_parse(text.get(), script.get());
    check(script->count >= 0 && script->count <= kTouchSteps);
    int32_t lo_x = INT32_MAX, hi_x = INT32_MIN;
    for (int i = 0; i < script->count; i++) {
        const TouchStep &s = script->steps[i];
        if (!s.release) {
            lo_x = s.x < lo_x ? s.x : lo_x;
            hi_x = s.x > hi_x ? s.x : hi_x;
        }
    }
    for (double t : {-1.0, 0.0, 0.05, 0.5, 1.0, 2.5, 1e9}) {
        int32_t x = 0, y = 0;
        if (touch_script_point(*script, t, &x, &y))
            check(x >= lo_x && x <= hi_x);
    }

    double values[6];
    for (uint32_t mask : {0u, 0xCu, 0x3Fu})
        check(input_scan_numbers(text.get(), values, 6, mask) <= 6);
    for (double t : {-1.0, 0.0, 1.5, 1e9}) {
        uint32_t state = test_pad_state(text.get(), t);
        int16_t axes[kPadScriptAxes];
        test_pad_axes(state, axes);
    }
    auto look = std::make_unique<LookScript>();
    look_script_parse(text.get(), look.get());
    check(look->count >= 0 && look->count <= kLookSegments);
    double sx = 0, sy = 0;
    for (double t : {0.0, 0.5, 3.0, 1e12}) {
        int32_t dx = 0, dy = 0;
        look_script_advance(*look, t - 0.5, t, &sx, &sy, &dx, &dy);
        check(!(std::fabs(sx) >= 1.0) && !(std::fabs(sy) >= 1.0));
    }

    // The tick's switches: entries are read in order and never past the end.
    const char *p = text.get();
    MouseEntry entry{};
    for (int n = 0; n <= static_cast<int>(size) && video_mouse_entry_read(p, &entry); n++) {
        check(p > text.get() && p <= text.get() + size);
        if (*p == ',')
            p++;
    }
    StallSwitch stall = video_stall_parse(text.get());
    check(!stall.on || stall.next >= 0);
    for (double now : {0.0, 1.0, 1e9})
        video_stall_step(stall, now);
    SeqSwitch seq = video_seq_parse(text.get());
    check(!seq.on || (seq.start >= 0 && seq.step >= 1));
    for (int64_t tick : {int64_t{0}, int64_t{1}, int64_t{INT32_MAX}, int64_t{INT32_MAX} * 3}) {
        int64_t index = -1;
        if (video_seq_due(seq, tick, &index))
            check(index >= 0 && index < seq.count);
    }
    return 0;
}
