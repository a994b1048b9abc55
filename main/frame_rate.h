// Frame rates above 30 through checked rewrites of the games' frame limiters.
#pragma once

#include <atomic>
#include <cstdint>

// The first game's frame-limiter words: the game's own word at each address.
struct FrameRateRow {
    uint32_t address;
    uint32_t expected;
};
extern const FrameRateRow kFirstRows[5];

// A guest code word as one aligned 32-bit atomic: guest threads may run
// while the main thread rewrites it.
std::atomic_ref<uint32_t> guest_word(uint32_t address);

// 30, 60, 90, 120 or 144: the allowed rate at or below the rate (30 below 60).
int snap_frame_rate(int rate);
// The first game's frame limit in ms for a rate above 30 (33 at 30).
uint32_t frame_rate_first_game_limit(int rate, bool power_saving);
// The second game's frame limit in ms for a rate above 30.
float frame_rate_second_game_limit(int rate, bool power_saving);

// Writes the rows for the running game and returns the rate in effect: the
// rate when the patch applies, 30 when the game's words do not fit.
int frame_rate_patch(int rate);
// Snaps the rate, patches, publishes the result in GameStart and tells
// presentation.
void set_frame_rate(int rate);
// Publishes the power-saving waits, tells the kernel and patches again with
// the current rate; presentation is not told.
void set_power_saving(bool on);
