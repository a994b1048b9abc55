// Stand-in until the code mods land: no mod changes anything.
#include "services/code_mods.h"

int mods_exheader_override(uint8_t *, size_t) { return 0; }
int mods_apply_code(uint8_t **, uint32_t *, uint32_t) { return 0; }
