// The one owner of every kernel object and guest thread record. The kernel
// and the thread and object code make them here; nothing frees them.
#pragma once

#include "kernel/kernel_fwd.h"

// A zero-filled record that lives as long as the process. A closed handle,
// an emptied thread slot or a loaded save may leave it named by a waiter, a
// service's record or a detached host thread, so none is ever freed; this
// store keeps them all reachable. Takes the store's own lock only (a leaf:
// callers may hold the kernel lock).
KernelObject *kernel_records_new_object();
GuestThread *kernel_records_new_thread();
