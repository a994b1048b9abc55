// Stand-in until the host-input mapping lands: keeps what it was given, so
// the HID service's tests can read it back.
#include <atomic>

#include "services/input_hid.h"
#include "services/input_hid_testing.h"

namespace {
std::atomic<KernelObject *> g_block{nullptr};
std::atomic<KernelObject *> g_pad_event{nullptr};
std::atomic<int> g_calls{0};
} // namespace

void input_set_hid_target(KernelObject *block, KernelObject *pad_event) {
    g_block.store(block);
    g_pad_event.store(pad_event);
    g_calls.fetch_add(1);
}

int input_hid_target_test_read(KernelObject **block, KernelObject **pad_event) {
    *block = g_block.load();
    *pad_event = g_pad_event.load();
    return g_calls.load();
}

void input_hid_target_test_reset() {
    g_block.store(nullptr);
    g_pad_event.store(nullptr);
    g_calls.store(0);
}
