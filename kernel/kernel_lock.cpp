#include "kernel/kernel_lock.h"

std::mutex &kernel_lock() {
    // Leaked: guest threads may still take it while exit() runs.
    static std::mutex *lock = new std::mutex;
    return *lock;
}
