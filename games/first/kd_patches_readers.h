// Inside the first game's patches: the hero's state read from the game's own
// data, each pointer tested before it is followed, so that another state or
// version of the game answers "cannot tell" instead of faulting. Main thread,
// except the radar scan, which runs on its own detached thread.
#pragma once

#include <cstdint>

// The entities of the first (low half) and second (high half) form slots; a
// half is 0 when unreadable.
uint64_t kd_player_forms();
// The entity whose inventory holds the items, 0 none.
uint32_t kd_player_entity();
// The address of the item's value, 0 when not found or unreadable.
uint32_t kd_inventory_lookup(uint32_t inventory, uint32_t name_record);
// The item's amount; -1 when the game cannot be read or the record names
// another item; 0 when the hero does not carry it.
float kd_item_amount(uint32_t name_record, const char *name);
// 0, 1 or 2; -1 unreadable; -2 the selected item is in no weapon list. form:
// 0 first form active, 1 the rolled-up form, -1 neither told.
int32_t kd_selected_beam(int32_t *form);

struct KdRadarPart {
    float value[4]; // each 0..4
};
// 1 with the radar's four parts; 0 while no radar object is known (parts
// left as they were). now: steady-clock nanoseconds.
int32_t kd_vorrak_radar(KdRadarPart parts[4], int64_t now);
// The first radar object in the heap regions, 0 none.
uint32_t kd_scan_radar();
// The radar object is forgotten (a state was loaded).
void kd_radar_forget();

// Tests only: no radar known, no scan pending, the weapon offset back to 420.
void kd_readers_test_reset();
// Tests only: the scan state word (0 idle, 1 running, 2 done).
int kd_radar_test_scan_state();
