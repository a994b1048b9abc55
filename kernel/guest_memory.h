// The guest's 4 GiB address space: guest address A is at guest_base + A.
#pragma once

#include <cstdint>

extern uint8_t *guest_base;

// Size of the reservation past the 4 GiB: reads that run a little past the
// top of the guest space land in zeros instead of faulting.
constexpr uint64_t kGuestTailBytes = 64 * 1024;
constexpr uint64_t kGuestSpaceBytes = 1ull << 32;

// 0 when reserved, -1 when the host would not give the space.
int guest_memory_reserve();
