// Loads the outside-built native module, checks it was built for this
// runtime, and files its entry points for the run loop.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

// 0 when loaded and accepted, -1 after a line saying why not.
int native_load_module(const char *path);
NativeFn native_lookup(uint32_t pc, uint32_t thumb);
// True when there is native code for `address` (bit 0 set: Thumb).
bool native_has_entry(uint32_t address);

// The accepted descriptor, or nullptr.
const NativeModule *native_module();
// The guest page table the module's memory accesses use.
void **native_page_table();
