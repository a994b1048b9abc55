/*
 * Publishes through atomics what each of two threads is doing and since when.
 */
#include "main/activity.h"

#include "main/clock.h"

ActivitySlot g_activity[2];

const char *activity_set(int slot, const char *text) {
    if (slot < 0 || slot > 1)
        return nullptr;
    ActivitySlot &s = g_activity[slot];
    s.since.store(mono_seconds());
    return s.text.exchange(text);
}
