// Stand-in until the launcher lands.
#include "launcher/launcher.h"

#include <cstdio>

// Prints to stderr and returns 1, since nothing was started.
int DirectStart() {
    std::fprintf(stderr, "launcher: the direct start is not built yet: start the game with --play\n");
    return 1;
}
int RunLauncher() {
    std::fprintf(stderr, "launcher: the launcher is not built yet: start the game with --play\n");
    return 1;
}
// Neither function above starts a child, so nothing has to be stopped.
void launcher_stop_child() {}
