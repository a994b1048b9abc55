// The kernel's two save-state sections, "KERN" (clock, heaps, regions,
// handles, threads, timers) and "OBJS" (the kernel objects the sections refer
// to by index), and the stop and release of every guest thread around a load.
// Only the thread that performs a quick save or load calls these.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernel/kernel_fwd.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_timers.h"
#include "kernel/memory_regions.h"
#include "kernel/state_io.h"

constexpr uint32_t kStateThreadRecordBytes = 280;
constexpr uint32_t kStateContextBytes = 236; // r0..TPIDRURW; no host pointers
constexpr uint32_t kStateObjectHeadBytes = 44;
constexpr uint32_t kStateObjectMinBytes = 52; // head, name length, data length
constexpr uint32_t kStateNameMax = 63;

struct StagedThread {
    bool present;
    uint8_t bytes[kStateThreadRecordBytes];
};
struct StagedTimer {
    bool present;
    uint32_t index;
    uint64_t remaining, interval;
    uint32_t active;
};

// A "KERN" section as read, before anything live changes: what the load
// puts in place. Records that could not be used are left out (and mark it
// damaged).
struct StagedKernel {
    uint64_t clock;
    bool clock_read;
    uint32_t heap_top, linear_top, priority;
    uint32_t region_count;
    MemoryRegion regions[kMaxMemoryRegions];
    std::vector<std::pair<uint32_t, uint32_t>> handles; // slot, object index
    StagedThread threads[kMaxGuestThreads];
    StagedTimer timers[kTimerSlots];
    uint32_t timer_count;
    bool damaged;
};

// Reads "KERN" without touching the kernel, the objects it names looked up
// in `names`; no lock may be held. False when it was short, held impossible
// values, or left bytes over.
bool kernel_state_parse(StateReader *r, const StateNames &names, StagedKernel *out);
// Kernel lock taken: puts the staged kernel in place (after "OBJS" has been
// applied, whose objects it names).
void kernel_state_apply(const StagedKernel &staged);

// Kernel lock taken. Empties the state's object list first.
void kernel_state_save(StateWriter *w);
// Parses with the live object list, then applies. 0, or -1 when the section
// was short or held impossible values (which are skipped; the rest still
// loads).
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
