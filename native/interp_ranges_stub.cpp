// Stand-in until interpreted ranges land.
#include "native/interp_ranges.h"

void native_interpret_mod_code(uint32_t, const uint8_t *, size_t, const uint8_t *, size_t) {}
