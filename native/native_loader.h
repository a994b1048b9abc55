// Loads the outside-built native module, checks it was built for this
// runtime, and files its entry points for the run loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "native/kd_abi.h"

// 0 when loaded and accepted, -1 after a line saying why not.
int native_load_module(const char *path);
NativeFn native_lookup(uint32_t pc, uint32_t thumb);
// native_lookup, and when it finds nothing, a span [*low, *high) holding pc
// in which it finds nothing in either state for as long as the module
// stays (interpreted ranges only grow, entries go only at start): the run
// loop's interpreter skips the lookup there. An empty span when only pc
// itself is known.
NativeFn native_lookup_span(uint32_t pc, uint32_t thumb, uint32_t *low, uint32_t *high);
// True when there is native code for `address` (bit 0 set: Thumb).
bool native_has_entry(uint32_t address);

// The accepted descriptor, or nullptr.
const NativeModule *native_module();
// The function spans of the accepted module; nullptr and 0 without them.
const RegionSpan *native_spans(uint32_t *count);
// The entry points counted by the last accepted load.
size_t native_entry_count();
// The guest page table the module's memory accesses use: entry i is
// guest_base + i * 4096. Built on first use once guest memory is reserved.
void **native_page_table();

// Clears every entry point whose function is one of these, so that the code
// runs on the interpreter; returns how many were cleared. At start only,
// before any guest thread runs.
size_t native_remove_functions(const std::unordered_set<NativeFn> &functions);

// Tests only: forget the accepted module and its tables (the library stays
// open), so that another variant can be loaded in the same process.
void native_loader_test_reset();
