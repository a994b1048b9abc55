// Stand-in until the RomFS overlay lands: no mod changes the RomFS.
#include "services/romfs_overlay.h"

int romfs_overlay_build(const char *, uint64_t, uint64_t) { return 0; }
