// Tests only: what the input code was last handed as its HID target.
#pragma once

#include "kernel/kernel.h"

// The last block and pad event given; returns how many times it was called.
int input_hid_target_test_read(KernelObject **block, KernelObject **pad_event);
void input_hid_target_test_reset();
