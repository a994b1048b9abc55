// The settings file's [General] record, as the rest of the runtime reads it.
#pragma once

// 0 when the file opened, -1 when there was no path or no file (defaults apply).
int settings_load(const char *path);
bool settings_full_cpu_speed();
int settings_frame_rate();
bool settings_wide_culling();
const char *settings_path();
