// Stand-in until the input bindings land: the tables keep their defaults.
#include "services/input_bindings.h"

void input_second_game_defaults(int32_t) {}
