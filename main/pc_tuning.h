// PC tuning around the game: the shading-rate variables that Steam's Game
// Mode sets, and SteamOS's CPU governor while the game runs (full_cpu_speed).
// Called by the entry, the start-up, the main loop's end and the overlay.
#pragma once

// Drops RADV_FORCE_VRS_CONFIG_FILE and RADV_FORCE_VRS; called first in every role.
void pc_clear_vrs();
bool pc_vrs_cleared();

// Once after the settings load: the Game Mode line, the CPU policy line, then
// cpu_governor_set(full_cpu_speed).
void cpu_governor_start(bool full_cpu_speed);
// 1 where SteamOS's tool and the governor file are there (computed once).
int cpu_governor_available();
// On: "performance" while the game runs; off: the governor from before.
void cpu_governor_set(bool on);
// Gives the remembered governor back; also an exit handler. A second call does nothing.
void cpu_governor_restore();
// Runs SteamOS's tool; 1 when the governor is now `name`.
int steamosctl_set_governor(const char *name);
