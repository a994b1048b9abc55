// Stand-in until game mods land: no mod is active.
#include "services/mods.h"

void mods_set_roots(const char *, const char *, const char *) {}
void mods_start(bool) {}
