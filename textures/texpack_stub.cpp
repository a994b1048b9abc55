// Stand-in until texture dumping lands: nothing is dumped.
#include "textures/texpack.h"

uint32_t texpack_dumped_count() { return 0; }

void texpack_queue_dump(const uint8_t *, uint32_t, uint32_t, uint32_t, uint64_t) {}

uint32_t texpack_dump_generation() { return 0; }
