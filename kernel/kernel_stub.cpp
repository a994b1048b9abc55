// Stand-in until guest threads run: the guest main counts as returned at once.
#include "kernel/kernel.h"

namespace {
std::atomic<int> g_main_returned{0};
}

void kernel_init() {}

const std::atomic<int> *guest_main_start(uint32_t) {
    g_main_returned.store(1);
    return &g_main_returned;
}
