// The state's object list: during a save every section that stores a kernel
// object adds it and stores its 1-based index; during a load "OBJS" fills it
// with the re-made objects, which the other readers look up by index. Used
// by the thread doing the save or load only, so it has no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/kernel_fwd.h"
#include "kernel/state_io.h"

struct ServiceEntry;

// One "OBJS" record as read, before any object is made.
struct StagedObject {
    uint32_t head[11]; // type, references, signalled, reset type, count,
                       // max count, owner index, lock count, thread index,
                       // block address, block size
    char name[64];
    ServiceEntry *service;
    const uint8_t *data; // the file service's session data, in the section
    uint32_t data_length;
};

// A whole "OBJS" section as read; `damaged` when it was short or held a
// value that cannot be loaded (the records read until then are kept).
struct StagedObjects {
    std::vector<StagedObject> list;
    bool damaged;
};

// Reads "OBJS" without touching the kernel. False when damaged, or when
// bytes are left over after the last record.
bool kernel_objects_parse(StateReader *r, StagedObjects *out);
// Makes the objects and fills the state's object list with them; no lock
// (every guest thread is stopped).
void kernel_objects_apply(const StagedObjects &staged);
// The staged record at a 1-based index.
StateObjectInfo staged_object_info(const StagedObjects &staged, uint32_t index);

void state_objects_clear();

// Kernel lock held, after "KERN" has placed the threads (`threads`, 32 of
// them): each loaded object's mutex owner and thread field point at the
// thread at its saved index; an owner outside 0..31 is none, a thread field
// outside it stays.
void state_objects_link_threads(GuestThread *const *threads);
