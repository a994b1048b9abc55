// The kernel's two save-state sections, "KERN" (clock, heaps, regions,
// handles, threads, timers) and "OBJS" (the kernel objects the sections refer
// to by index), and the stop and release of every guest thread around a load.
// Only the thread that performs a quick save or load calls these.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

constexpr uint32_t kStateThreadRecordBytes = 280;
constexpr uint32_t kStateContextBytes = 236; // r0..TPIDRURW; no host pointers
constexpr uint32_t kStateObjectHeadBytes = 44;
constexpr uint32_t kStateObjectMinBytes = 52; // head, name length, data length
constexpr uint32_t kStateNameMax = 63;

// Kernel lock taken. Empties the state's object list first.
void kernel_state_save(StateWriter *w);
// Kernel lock taken. 0, or -1 when the section was short or held impossible
// values (which are skipped; the rest still loads).
int kernel_state_load(StateReader *r);
// Kernel lock taken; after every other section writer.
void kernel_objects_save(StateWriter *w);
// No lock: every guest thread is stopped. Before every other reader.
void kernel_objects_load(StateReader *r);

// Asks every live guest thread to stop and waits until all have parked;
// -1 after `ms` milliseconds ("state: %d of %d threads stopped").
int kernel_stop_threads(int ms);
// After a load: starts re-created threads, releases parked ones, ends the
// pause.
void kernel_resume_threads();
