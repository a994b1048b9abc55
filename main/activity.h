// What the main thread (slot 0) and the GX thread (slot 1) are doing and since
// when; read without locks by the watchdog and the crash report. Texts must be
// static: readers may hold the pointer after the writer moved on.
#pragma once

#include <atomic>

struct ActivitySlot {
    std::atomic<double> since; // monotonic seconds
    std::atomic<const char *> text;
};

extern ActivitySlot g_activity[2];

// The slots' names in reports.
constexpr const char *kActivitySlotNames[2] = {"the main thread", "the GX thread"};

// Stores the time, then the text; returns the previous text so that a nested
// wait can put it back.
const char *activity_set(int slot, const char *text);
