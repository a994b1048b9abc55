// The kernel's list of guest memory regions, by which memory queries are
// answered and game patches check guest pointers.
#pragma once

#include <cstdint>

// Notice that the host has just written code or data into guest memory.
void guest_memory_changed(uint32_t address, uint32_t length);

void kernel_region_add(uint32_t address, uint32_t size, uint32_t permission, uint32_t state);
// 0 when no region holds the address.
uint32_t kernel_region_state(uint32_t address);
int kernel_region_list(uint32_t addresses[], uint32_t sizes[], uint32_t states[], int max);
