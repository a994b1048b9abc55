// The texts of the tick's test switches: the scripted mouse's entries, the
// stall's three numbers and the PPM sequence's start, count and step. No SDL
// in here, so the readers fuzz alone.
#include "services/input_internal.h"
#include "video/video_test_switches.h"

// Turns the text of three test switches into plain values and tells, tick by tick, whether a hold
// or a dump is due. Refused stall or sequence text leaves a zeroed struct, whose on of 0 the step
// functions test first. The mouse reader works on a copy of p, so a half-read entry moves nothing.
bool video_mouse_entry_read(const char *&p, MouseEntry *out) {
    const char *q = p;
    MouseEntry e{};
    if (!input_read_time(q, &e.seconds) || !input_read_int(q, &e.x) || *q != ':')
        return false;
    ++q;
    if (!input_read_int(q, &e.y) || *q != ':')
        return false;
    ++q;
    if (!input_read_int(q, &e.button))
        return false;
    *out = e;
    p = q;
    return true;
}

StallSwitch video_stall_parse(const char *text) {
    StallSwitch s{};
    double v[3];
    if (!text || input_scan_numbers(text, v, 3, 0) != 3 || v[0] < 0)
        return s;
    s.on = 1;
    s.next = v[0];
    s.period = v[1];
    s.ms = v[2];
    return s;
}

double video_stall_step(StallSwitch &s, double now) {
    if (!s.on || now < s.next)
        return -1;
    // Counted from now, not from the old next, so a late tick gives one hold and no burst of
    // catch-up holds.
    s.next = now + s.period;
    return s.ms;
}

SeqSwitch video_seq_parse(const char *text) {
    SeqSwitch s{};
    const char *p = text;
    int32_t start = -1;
    if (!p || !input_read_int(p, &start) || start < 0)
        return s;
    s.on = 1;
    s.start = start;
    s.count = 30;
    s.step = 1;
    if (*p == ',') {
        ++p;
        int32_t count = 0;
        if (input_read_int(p, &count))
            s.count = count;
        if (*p == ',') {
            ++p;
            // A step below 2 leaves 1 in place, which keeps the remainder in video_seq_due from
            // dividing by zero.
            int32_t step = 0;
            if (input_read_int(p, &step) && step >= 2)
                s.step = step;
        }
    }
    return s;
}

// count spans ticks, not files: "10,4,2" makes ticks 10 and 12 due, with index 0 and 2.
bool video_seq_due(const SeqSwitch &s, int64_t tick, int64_t *index) {
    if (!s.on || tick < s.start || tick >= static_cast<int64_t>(s.start) + s.count ||
        (tick - s.start) % s.step != 0)
        return false;
    *index = tick - s.start;
    return true;
}

