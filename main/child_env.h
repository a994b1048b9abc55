// The environment for outside tools the game starts (steamosctl, xdg-open):
// ours without the loader's variables. Called by PC tuning and the mods page.
#pragma once

#include <vector>

// The entries of environ but those that begin with "LD_LIBRARY_PATH=" or
// "LD_PRELOAD=", null-terminated: a tool must not load the program's own
// libraries. The pointers are environ's, valid until it changes.
std::vector<char *> child_env_without_loader();
