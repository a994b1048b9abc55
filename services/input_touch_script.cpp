// The TRV_TEST_TOUCH script: timed touch points and releases, with straight
// moves between points, for driving the touch screen without a mouse.
#include <cstring>

#include "main/ini.h"
#include "services/input_internal.h"
#include "services/input_round.h"

namespace {

// The time of a step: the characters before its first colon, at most 63.
bool read_time(const char *&p, double *out) {
    char field[64];
    int len = 0;
    // A comma ends the scan too, so a step with no colon is refused instead of borrowing the colon
    // of the step after it.
    while (p[len] && p[len] != ':' && p[len] != ',' && len < 63) {
        char c = p[len];
        if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == ' ' || c == 'e' ||
              c == 'E'))
            return false;
        field[len++] = c;
    }
    if (p[len] != ':')
        return false;
    field[len] = 0;
    double v;
    // v == v is false for a NaN alone; a NaN time would fail each comparison in touch_script_point
    // and end its walk there.
    if (!ini_parse_number(field, &v) || !(v == v))
        return false;
    *out = v;
    p += len + 1;
    return true;
}

} // namespace

// A malformed step ends the parse, and the steps before it stay. "0:10:20,0.5:-" gives a touch at
// (10, 20) and a release at 0.5 s.
void touch_script_parse(const char *text, TouchScript *out) {
    out->count = 0;
    const char *p = text;
    while (*p && out->count < kTouchSteps) {
        TouchStep step{};
        const char *q = p;
        if (!read_time(q, &step.time))
            return;
        // A minus sign is a release when nothing follows it in the step; otherwise it is the sign
        // of x.
        if (*q == '-' && (q[1] == ',' || q[1] == 0)) {
            step.release = 1;
            q++;
        } else {
            if (!input_read_int(q, &step.x))
                return;
            if (*q == ':')
                q++;
            if (!input_read_int(q, &step.y))
                return;
        }
        if (*q != ',' && *q != 0)
            return;
        out->steps[out->count++] = step;
        p = *q == ',' ? q + 1 : q;
    }
}

// Steps must be in ascending time, since the walk stops at the first one after t. With 1:0:0 and
// 2:100:40, t = 1.25 gives f = 0.25 and the point (25, 10).
int touch_script_point(const TouchScript &script, double t, int32_t *x, int32_t *y) {
    bool have = false, known = false;
    double px = 0, py = 0, prev_time = 0;
    for (int i = 0; i < script.count; i++) {
        const TouchStep &step = script.steps[i];
        if (step.time <= t) {
            have = !step.release;
            px = step.x;
            py = step.y;
            prev_time = step.time;
            known = true;
            continue;
        }
        // Before a release the point stays where it was, because a release has no position to move
        // towards.
        if (have && !step.release && known && step.time > prev_time) {
            double f = (t - prev_time) / (step.time - prev_time);
            px += (step.x - px) * f;
            py += (step.y - py) * f;
        }
        break;
    }
    if (!have)
        return 0;
    *x = round_half_away(px);
    *y = round_half_away(py);
    return 1;
}
