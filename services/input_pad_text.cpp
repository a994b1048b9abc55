// The texts of the controller test switches: the TRV_TEST_PAD script's
// timed button and axis states and the TRV_TEST_LOOK motion segments.
#include <cmath>
#include <cstring>

#include "services/input_internal.h"

namespace {

// Turns the test switches' texts into input values, with no state kept between calls. For the pad,
// test_pad_state rereads the script from its beginning for a given time and returns a bit mask,
// which test_pad_axes converts to six axis values. For the mouse, look_script_parse fills a table
// of segments once, and look_script_advance sums their motion over a time interval.
constexpr uint32_t kLt = 0x1000000, kRt = 0x2000000;
constexpr uint32_t kStickRight = 0x4000000, kStickLeft = 0x8000000, kStickUp = 0x10000000,
                   kStickDown = 0x20000000;
constexpr uint32_t kRightRight = 0x10000, kRightLeft = 0x20000, kRightUp = 0x40000, kRightDown = 0x80000;

struct PadName {
    const char *name;
    uint32_t bit;
};
// The first fifteen bits follow SDL's controller button numbers, 0 for a up to 14 for right; the
// others are trigger and stick directions.
const PadName kNames[] = {
    {"a", 0x1},          {"b", 0x2},         {"x", 0x4},           {"y", 0x8},
    {"back", 0x10},      {"guide", 0x20},    {"start", 0x40},      {"l3", 0x80},
    {"r3", 0x100},       {"lb", 0x200},      {"rb", 0x400},        {"up", 0x800},
    {"down", 0x1000},    {"left", 0x2000},   {"right", 0x4000},    {"lt", kLt},
    {"rt", kRt},         {"sright", kStickRight}, {"sleft", kStickLeft}, {"sup", kStickUp},
    {"sdown", kStickDown}, {"rright", kRightRight}, {"rleft", kRightLeft}, {"rup", kRightUp},
    {"rdown", kRightDown},
};

// The name is a slice of the script without a terminator, so the length is compared before the
// bytes. An unknown name gives 0 and is ignored.
uint32_t name_bit(const char *name, size_t length) {
    for (const PadName &n : kNames)
        if (std::strlen(n.name) == length && std::memcmp(n.name, name, length) == 0)
            return n.bit;
    return 0;
}

// Opposite directions held together cancel to 0.
int16_t stick_axis(uint32_t state, uint32_t positive, uint32_t negative) {
    const bool p = state & positive, n = state & negative;
    return p && !n ? 32767 : n && !p ? -32767 : 0;
}

} // namespace

// Steps must be in rising time order. With "0:a,1.5:a+right,2:", time 1.6 gives 0x1 | 0x4000 =
// 0x4001, and from time 2 the empty step releases everything.
uint32_t test_pad_state(const char *script, double t) {
    uint32_t state = 0;
    const char *p = script;
    while (*p) {
        double at;
        // A later or malformed step ends the reading, and the last step reached stays in force.
        if (!input_read_time(p, &at) || at > t)
            break;
        uint32_t bits = 0;
        while (*p && *p != ',') {
            size_t length = std::strcspn(p, "+,");
            bits |= name_bit(p, length);
            p += length;
            if (*p == '+')
                p++;
        }
        // Each step replaces the state, so a button it doesn't name again is released.
        state = bits;
        if (*p == ',')
            p++;
    }
    return state;
}

void test_pad_axes(uint32_t state, int16_t axes[kPadScriptAxes]) {
    axes[0] = stick_axis(state, kStickRight, kStickLeft);
    // Down is positive, as on SDL's axes.
    axes[1] = stick_axis(state, kStickDown, kStickUp);
    axes[2] = stick_axis(state, kRightRight, kRightLeft);
    axes[3] = stick_axis(state, kRightDown, kRightUp);
    // A released trigger rests at the axis minimum, not at 0.
    axes[4] = state & kLt ? 32767 : -32768;
    axes[5] = state & kRt ? 32767 : -32768;
}

void look_script_parse(const char *text, LookScript *out) {
    out->count = 0;
    const char *p = text;
    while (*p && out->count < kLookSegments) {
        LookSegment seg;
        // Reading goes through a copy, and a segment is stored only once all four numbers are
        // read.
        const char *q = p;
        if (!input_read_number_until(q, ':', &seg.from) || !input_read_number_until(q, ':', &seg.to) ||
            !input_read_number_until(q, ':', &seg.speed_x) || !input_read_number_until(q, ',', &seg.speed_y))
            return;
        out->segments[out->count++] = seg;
        p = q;
    }
}

void look_script_advance(const LookScript &script, double t0, double t1, double *sum_x, double *sum_y,
                         int32_t *dx, int32_t *dy) {
    for (int i = 0; i < script.count; i++) {
        const LookSegment &seg = script.segments[i];
        // The part of the interval inside the segment. For 1:2:100:0 and the interval 0.99 to
        // 1.015 it is 0.015 s, or 1.5 pixels: dx is 1 and 0.5 stays in the sum. Overlapping
        // segments add up.
        double a = t0 > seg.from ? t0 : seg.from, b = t1 < seg.to ? t1 : seg.to;
        if (b > a) {
            *sum_x += (b - a) * seg.speed_x;
            *sum_y += (b - a) * seg.speed_y;
        }
    }
    // Whole pixels go out; a sum too large for an event is dropped.
    auto whole = [](double *sum) {
        double w = std::trunc(*sum);
        // Written as a negation so that NaN is caught too; converting such values to int32_t would
        // be undefined.
        if (!(w > -1e9 && w < 1e9)) {
            *sum = 0;
            return int32_t{0};
        }
        *sum -= w;
        return static_cast<int32_t>(w);
    };
    *dx = whole(sum_x);
    *dy = whole(sum_y);
}
