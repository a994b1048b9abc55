/*
 * Turns the settings file into a command line for this same program and starts it as the game's
 * child process. StartGame copies the paths out of the shared state under the launcher lock, lets
 * go of it while it reads the file and spawns, then takes it again to record the child. Building
 * the arguments touches no shared state, so the result depends on the inputs alone.
 */
#include "launcher/launcher_game.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher/launcher_child.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_text.h"
#include "launcher/presence/presence.h"

namespace {

// Truncated, then clamped as a double: a huge value must not overflow the
// conversion.
int clamped(double value, int low, int high) {
    if (value < low)
        return low;
    if (value > high)
        return high;
    // In range by now, so the cast only drops the fraction: 3.9 becomes 3.
    return static_cast<int>(value);
}

// Rounds down to a power of two from 1 to 16: 12.7 is cut to 12 and gives 8, 0 gives 1, 40 gives
// 16.
int aniso_level(double value) {
    const int n = clamped(value, 1, 16);
    if (n >= 16)
        return 16;
    if (n >= 8)
        return 8;
    if (n >= 4)
        return 4;
    if (n >= 2)
        return 2;
    return 1;
}

} // namespace

std::vector<std::string> launcher_game_arguments(const IniFile &settings, const std::string &program,
                                                 unsigned hardware_threads) {
    const bool fullscreen = ini_get_bool(settings, "native", "fullscreen", false);
    const bool vsync = ini_get_bool(settings, "native", "vsync", true);
    const double resolution = ini_get_number(settings, "native", "resolution", 4);
    const double volume = ini_get_number(settings, "native", "volume", 100);
    const double aniso = ini_get_number(settings, "native", "aniso", 1);
    const std::string filter = ini_get_string(settings, "native", "filter", "fsr");
    // hardware_concurrency may answer 0 for "unknown"; the lower bound keeps power saving off by
    // default then.
    const bool power_saving =
        ini_get_bool(settings, "native", "power_saving", hardware_threads >= 1 && hardware_threads <= 4);
    const std::string renderer = ini_get_string(settings, "native", "renderer", "auto");

    std::vector<std::string> args = {program, "--play", "--layout=single", "--scale=3"};
    args.push_back("--resolution=" + std::to_string(clamped(resolution, 0, 10)));
    args.push_back(filter == "linear" ? "--filter=linear" : "--filter=fsr");
    args.push_back("--volume=" + std::to_string(clamped(volume, 0, 100)));
    args.push_back("--aniso=" + std::to_string(aniso_level(aniso)));
    args.push_back(power_saving ? "--power-saving=on" : "--power-saving=off");
    if (fullscreen)
        args.push_back("--fullscreen=borderless");
    if (!vsync)
        args.push_back("--vsync=off");
    // "auto" or a misspelt name adds no option, which leaves the choice to the game.
    if (renderer == "vulkan" || renderer == "opengl")
        args.push_back("--renderer=" + renderer);
    return args;
}

bool StartGame() {
    LauncherState &state = launcher_state();
    std::string settings_path, base_folder;
    {
        auto hold = launcher_lock();
        settings_path = state.settings_path.string();
        base_folder = state.base_folder.string();
    }
    // Read now, not at the launcher's start: the overlay or the game may
    // have changed it since.
    const IniFile settings = ini_load(settings_path);
    const std::string program = launcher_self_exe().string();
    const std::vector<std::string> args =
        launcher_game_arguments(settings, program, std::thread::hardware_concurrency());
    ::setenv("KD_STARTED_BY", launcher_direct_start() ? "direct" : "launcher", 1);
    ChildProcess child;
    // Without a pipe or a log file the child's output goes to the null device. A program that
    // cannot be executed still counts as started here and shows later as state 127.
    if (!launcher_spawn(args, base_folder, false, "", false, &child)) {
        std::fprintf(stderr, "launcher: the game could not start (%s)\n", program.c_str());
        return false;
    }
    std::fprintf(stderr, "launcher: started the game\n");
    kd_discord_hold(1);
    auto hold = launcher_lock();
    state.game_running = true;
    state.game_child = child;
    state.changed = true;
    return true;
}
