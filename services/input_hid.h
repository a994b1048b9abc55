// What the HID service hands to the host-input mapping: the game's HID
// shared-memory block and the pad event it signals every tick.
#pragma once

#include "kernel/kernel.h"

// From the HID service on its first GetIPCHandles, and from a state load.
void input_set_hid_target(KernelObject *block, KernelObject *pad_event);
