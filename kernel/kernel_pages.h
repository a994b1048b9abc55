// The configuration page (0x1FF80000) and the shared page (0x1FF81000) that
// 3DS programs read; written once at kernel start.
#pragma once

#include <cstdint>

constexpr uint32_t kConfigPage = 0x1FF80000;
constexpr uint32_t kSharedPage = 0x1FF81000;

// Clears both pages and writes the kernel's values. Guest memory must be
// reserved.
void kernel_pages_write();
