// What the process entry, the start-up and the main loop need of the launcher.
#pragma once

int DirectStart();
int RunLauncher();
void kd_discord_init(int from_launcher);
void kd_discord_scenario(const char *path);
void kd_discord_shutdown();
void kd_discord_tick();
void launcher_init_in_game(const char *user_root);
void launcher_stop_child();
