// Game mods that change the game's code and its ExHeader, applied at start.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when a mod's exheader.bin replaced the leading bytes of the buffer, else 0.
int mods_exheader_override(uint8_t *exheader, size_t n);
// *code is an owned heap block of at least limit bytes (the code, then zeros).
// 0: nothing changed. 1: *code is a new block (the old one freed) and *size
// the new code size. -1: a patch does not fit; nothing changed.
int mods_apply_code(uint8_t **code, uint32_t *size, uint32_t limit);
