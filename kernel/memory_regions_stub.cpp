// Stand-in until the region list lands: nothing is recorded.
#include "kernel/memory_regions.h"

void guest_memory_changed(uint32_t, uint32_t) {}
void kernel_region_add(uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t kernel_region_state(uint32_t) { return 0; }
int kernel_region_list(uint32_t[], uint32_t[], uint32_t[], int) { return 0; }
