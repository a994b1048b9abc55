// The pure steps behind the tick's test switches, for the tick and its tests.
#pragma once

#include <cstdint>

// TRV_TEST_STALL: "first,period,milliseconds"; off when it does not parse or
// the first time is negative.
struct StallSwitch {
    int on;
    double next, period, ms;
};
StallSwitch video_stall_parse(const char *text);
// The milliseconds to hold at `now` (performance-counter seconds), -1 for none;
// a hold moves the next one to now + period.
double video_stall_step(StallSwitch &s, double now);

// TRV_SEQ: "start[,count[,step]]"; off when unset or negative.
struct SeqSwitch {
    int on;
    int32_t start, count, step;
};
SeqSwitch video_seq_parse(const char *text);
// Whether the tick (counted from 0) is dumped, and its index in the file names.
bool video_seq_due(const SeqSwitch &s, int64_t tick, int64_t *index);

// One TRV_TEST_MOUSE entry "seconds:x:y:button" at p; p moves past it. False,
// p unchanged, when it does not parse.
struct MouseEntry {
    double seconds;
    int32_t x, y, button;
};
bool video_mouse_entry_read(const char *&p, MouseEntry *out);

// TRV_TEST_MOUSE's due entries into SDL's queue (the switch is read on the
// first call, which is time 0); the stall's hold on the main thread.
void video_test_mouse_step(double now, uint32_t window_id);
void video_test_stall_tick(double now);
