// The game as the launcher's child: the same program started again with
// "--play" and the display options of the settings file. Called by "Play",
// the restart loop and the direct start.
#pragma once

#include <string>
#include <vector>

#include "main/ini.h"

// The game's command line from the settings file's [native] section:
// program first, then "--play" and the display options. hardware_threads
// chooses power saving's default (on for 1 to 4).
std::vector<std::string> launcher_game_arguments(const IniFile &settings, const std::string &program,
                                                 unsigned hardware_threads);

// Starts the game in the base folder with the settings file as it is now;
// the child keeps LD_LIBRARY_PATH and is told who started it through
// KD_STARTED_BY. On success the state holds it as the game child.
bool StartGame();
