// The state's object list: during a save every section that stores a kernel
// object adds it and stores its 1-based index; during a load "OBJS" fills it
// with the re-made objects, which the other readers look up by index. Used
// by the thread doing the save or load only, so it has no lock.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

void state_objects_clear();

// Kernel lock held, after "KERN" has placed the threads (`threads`, 32 of
// them): each loaded object's mutex owner and thread field point at the
// thread at its saved index; an owner outside 0..31 is none, a thread field
// outside it stays.
void state_objects_link_threads(GuestThread *const *threads);
