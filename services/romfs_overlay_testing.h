// Tests only: the installed RomFS overlay, and its removal.
#pragma once

#include <cstdint>

struct ModdedRomFS;

// Not safe while anything reads the overlay.
void romfs_overlay_test_reset();

// The read trace's clock in nanoseconds (null: the steady clock).
void romfs_trace_test_clock(uint64_t (*now_ns)());
// Forgets the where-table and the failure count.
void romfs_trace_test_reset();
