// The append buffer and the bounded reader through which every subsystem
// writes and reads its save-state section, and the state's object list by
// which kernel objects inside a section are stored as indices.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

struct StateWriter {
    uint8_t *data;
    uint64_t size;
    uint64_t capacity;
};

struct StateReader {
    const uint8_t *data;
    uint64_t size;
    uint64_t position;
    uint32_t damaged; // set once a read ran past the end
};

// Appends; grows the buffer, and aborts with "state: out of memory" when it
// cannot.
void state_write(StateWriter *w, const void *source, uint64_t length);
// Copies and advances; past the end fills with zeros and sets `damaged`.
void state_read(StateReader *r, void *destination, uint64_t length);
void state_writer_free(StateWriter *w);
// Room for `more` bytes past the size in one allocation (the same abort).
void state_writer_reserve(StateWriter *w, uint64_t more);

// 1-based index of the object in the state's object list, added when new;
// 0 for null.
uint32_t state_object_index(KernelObject *object);
// The object at a 1-based index; null for 0 or past the count.
KernelObject *state_object_at(uint32_t index);

// What a section's checks may learn of an object that a state names, by its
// 1-based index in the state's object list or by a handle of the state's
// handle table. Before a load they ask the file's own staged copy, so that
// nothing live has to change for a file to be judged; a section read on its
// own asks the live kernel (`state_names_live`).
struct StateObjectInfo {
    bool exists;
    uint32_t type;
    uint32_t block_size;
};
struct StateNames {
    StateObjectInfo (*at)(const void *context, uint32_t index);
    StateObjectInfo (*handle)(const void *context, uint32_t handle);
    const void *context;
};
StateNames state_names_live();
