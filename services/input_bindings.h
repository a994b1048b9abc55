// The keyboard and pad binding tables of the 3DS's controls.
#pragma once

#include <cstdint>

// The second game's keyboard table and pad changes; nothing when first_game is set.
void input_second_game_defaults(int32_t first_game);
