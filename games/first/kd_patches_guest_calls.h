// Calls of the first game's own functions on its own thread, between frames:
// the main thread queues them, a trap word at the frame limiter's first
// instruction hands the game's thread to kd_limiter_trap, which runs them.
// Internal to games/first: whatever is queued gets called, so no setting, mod
// or overlay path may reach the queue.
#pragma once

#include <cstddef>
#include <cstdint>

struct KdGuestCall {
    uint32_t address; // bit 0 set for Thumb code
    uint32_t r0, r1;
    uint32_t s0; // the bits of a float passed in s0
};

constexpr uint32_t kKdLimiterWord = 0xE92D4070; // push {r4, r5, r6, lr}
constexpr uint32_t kKdTrapWord = 0xE7F000F0;    // permanently undefined

// Main thread. Plants the trap only over the limiter's own word.
void kd_queue_guest_call(const KdGuestCall &call);
// Main thread. Removes every queued call of the address; the limiter's word
// goes back when nothing is left.
void kd_cancel_guest_calls(uint32_t address);
// Main thread, after a state load: nothing queued any more. The word is left
// as the state had it: the next trap finds the queue empty and restores it.
void kd_guest_calls_forget();
// How many calls wait.
size_t kd_guest_calls_queued();
