// The game's start-up, from the settings file to the first tick.
#pragma once

#include <string>

#include "main/cmdline.h"

// The settings path's folder up to and including its last '/' or '\\';
// empty when it has none.
std::string settings_folder(const std::string &settings_path);
// The user root: that folder followed by "..", or "./.." without a folder.
std::string user_root_for(const std::string &settings_path);

// Runs the start-up steps in order. Returns 1 after the line naming a failed
// step; a successful start never returns (the main loop ends the process).
int game_start_run(const GameOptions &options);
