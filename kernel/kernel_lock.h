// The kernel lock: guards the kernel's objects, handles, threads' kernel
// fields and the memory region list. It is a leaf: nothing else is taken
// while it is held.
#pragma once

#include <mutex>

std::mutex &kernel_lock();
