// The user's game file: the choice kept in kd/game-path.txt under the user
// folder (the game process reads it too), its check, and the file dialog.
// Called by the launcher's start, its actions and the direct start.
#pragma once

#include <string>
#include <string_view>

// Below this a file cannot hold the game.
constexpr unsigned long long kGameFileMinBytes = 16ull << 20;

// Empty when the file is usable (or no path is given), else the message shown
// under the path.
std::string launcher_check_game_file(const std::string &path);
// Reads the kept choice and checks it, before the first view is built (so
// changed is left alone). A missing or unreadable file gives no path.
void launcher_load_game_path();
// Keeps the trimmed text as the choice ("\n" alone for none) and checks it.
void launcher_set_game_file(std::string_view text);
// The desktop's file dialog (zenity, else kdialog); a path chosen there
// becomes the choice, a cancelled or missing dialog changes nothing.
void launcher_browse_game_file();
