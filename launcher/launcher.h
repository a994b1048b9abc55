// What the process entry, the start-up and the main loop need of the launcher.
#pragma once

#include "launcher/presence/presence.h"

int DirectStart();
int RunLauncher();
void launcher_init_in_game(const char *user_root);
void launcher_stop_child();
