// Tests only: seams of the watchdog and the frame-time report.
#pragma once

#include <cstddef>
#include <cstdio>

struct WatchdogSeams {
    FILE *out;                                       // stderr
    double (*clock)();                               // the fresh reading of the slot lines
    void (*hang_reports)();                          // the kernel's and the GX hang reports
    void (*describe_frame_thread)(char *, size_t);   // kernel_describe_main_thread
};
// Replaces the seams; a null member keeps the real one.
void watchdog_test_seams(const WatchdogSeams &seams);
// Forgets every report state, both frame records and the minute.
void watchdog_test_reset();
