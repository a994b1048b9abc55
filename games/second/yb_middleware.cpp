// The second game's interface-middleware services that the main loop and
// input reach.
#include "games/second/yb.h"

#include "main/settings.h"

int yb_mouse_aim_setting() { return g_published_settings.mouse_aim.load() ? 1 : 0; }

// The second game's voice-buffer lists are not laid out anywhere this runtime
// knows, so there is nothing safe to cut: the check returns at once in both
// games.
void yb_sound_watchdog() {}
