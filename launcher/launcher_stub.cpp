// Stand-in until the launcher lands.
#include "launcher/launcher.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/launcher_testing.h"

namespace {

// Called from guest threads under the RomFS trace's where lock.
std::mutex g_scenario_lock;
std::vector<std::string> g_scenario_paths;

} // namespace

int DirectStart() {
    std::fprintf(stderr, "launcher: the direct start is not built yet: start the game with --play\n");
    return 1;
}
int RunLauncher() {
    std::fprintf(stderr, "launcher: the launcher is not built yet: start the game with --play\n");
    return 1;
}
void kd_discord_init(int) {}
void kd_discord_scenario(const char *path) {
    std::lock_guard<std::mutex> hold(g_scenario_lock);
    // A long session reads many packages; the tests need the first few.
    if (g_scenario_paths.size() < 4096)
        g_scenario_paths.push_back(path ? path : "(null)");
}
std::vector<std::string> launcher_test_scenario_paths() {
    std::lock_guard<std::mutex> hold(g_scenario_lock);
    return g_scenario_paths;
}
void launcher_test_reset() {
    std::lock_guard<std::mutex> hold(g_scenario_lock);
    g_scenario_paths.clear();
}
void kd_discord_shutdown() {}
void kd_discord_tick() {}
void launcher_stop_child() {}
