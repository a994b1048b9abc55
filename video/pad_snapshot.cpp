#include "video/pad_snapshot.h"

#include <SDL.h>

PadSnapshot g_pad_snapshot;
PadSnapshot g_pad_snapshot_tick;
SDL_mutex *g_pad_snapshot_mutex = nullptr;

namespace {
PadSnapshot empty_snapshot() {
    PadSnapshot s{};
    for (int32_t &id : s.slot_ids)
        id = -1;
    return s;
}
} // namespace

void pad_snapshot_reset() {
    // Made once and never destroyed: the controller scan may still hold it
    // while the process ends.
    if (!g_pad_snapshot_mutex)
        g_pad_snapshot_mutex = SDL_CreateMutex();
    if (g_pad_snapshot_mutex)
        SDL_LockMutex(g_pad_snapshot_mutex);
    g_pad_snapshot = empty_snapshot();
    if (g_pad_snapshot_mutex)
        SDL_UnlockMutex(g_pad_snapshot_mutex);
    g_pad_snapshot_tick = empty_snapshot();
}
