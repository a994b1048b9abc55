// The engine every guest thread runs on: native functions in budgeted slices,
// hooks before their blocks, svcs handed to the kernel, single instructions to
// the interpreter.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

// Runs until r15 reaches the return-to-host address or the kernel asks the
// calling thread to stop.
void native_run(GuestContext *ctx);

// The budget of one slice: the guest clock's rate divided by 1000.
constexpr uint64_t kSliceBudget = 268111;

// Where the list of entry points the module lacked is read and written
// (null or empty: no list).
void native_set_entry_list(const char *path);

// Turns the missing-entry reports off for the rest of the process (game mods
// changed the game's code, so the list would mislead the next build).
void native_reports_disable();

// Tests only: reports on again, nothing reported or listed, no list path.
void native_run_test_reset();

// The fatal report: registers on stderr, then abort().
[[noreturn]] void native_fatal(const GuestContext *ctx, const char *message);
