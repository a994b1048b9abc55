// Stand-in until the launcher lands.
#include "launcher/launcher.h"

#include <cstdio>

int DirectStart() {
    std::fprintf(stderr, "launcher: the direct start is not built yet: start the game with --play\n");
    return 1;
}
int RunLauncher() {
    std::fprintf(stderr, "launcher: the launcher is not built yet: start the game with --play\n");
    return 1;
}
void kd_discord_init(int) {}
void kd_discord_scenario(const char *) {}
void kd_discord_shutdown() {}
void kd_discord_tick() {}
void launcher_init_in_game(const char *) {}
void launcher_stop_child() {}
