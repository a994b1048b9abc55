// Reads the dump's headers and puts the game's code into guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct GameFile;

// The code as read and as the code mods changed it; both null when no mod
// changed it. The start-up frees them once the interpreter has them.
struct CodeImages {
    uint8_t *original = nullptr;
    size_t original_len = 0;
    uint8_t *changed = nullptr;
    size_t changed_len = 0;
};

// 0 when the game's code is in place; -1 after the line naming the failure.
int game_load_dump(GameFile *file, const char *dump_path, CodeImages *images);
