// Inside the first game's patches: the live cheats' tables and scanner, for
// kd_cheats_frame and the tests.
#pragma once

#include <cstdint>

// A cheat that keeps a value of a game object full through the game's setter.
struct KdKeptFull {
    uint32_t bit, klass, least_size;
    uint32_t maximum, current, flag; // offsets in the object
    uint32_t setter;
};
extern const KdKeptFull kd_kept_full_table[2]; // energy, Vyrn

// The first object of the class in the heap regions whose f32 at
// value_offset is in (0, 100000); 0 none.
uint32_t kd_scan_objects(uint32_t klass, uint32_t least_size, uint32_t value_offset);

// Tests only: waits for a running scan, then forgets objects and scans.
void kd_cheats_test_reset();
// Tests only: 0 idle, 1 running, 2 done.
int kd_cheats_test_scan_state();
