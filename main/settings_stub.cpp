// Stand-in until the settings store lands: the defaults, no file read.
#include "main/settings.h"

int settings_load(const char *) { return -1; }
bool settings_full_cpu_speed() { return false; }
int settings_frame_rate() { return 60; }
bool settings_wide_culling() { return false; }
const char *settings_path() { return ""; }
