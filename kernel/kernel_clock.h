// Host facts and waits the kernel and the start-up share.
#pragma once

#include <cstdint>

// Online processors, at least 1.
int cpu_count();
void sleep_ns(int64_t ns);
void kernel_set_power_saving(bool on);
bool kernel_get_power_saving();
