// What the run loop asks of the kernel about the calling guest thread. On a
// host thread that is no guest thread each is a no-op answering false or 0.
#pragma once

#include "native/kd_abi.h"

bool kernel_stop_requested();
void kernel_run_depth_add(int n);
// Takes and clears the calling thread's yield request; true when it was set.
bool kernel_take_yield_request();
// Gives the run token up if another thread should run, then takes it again.
int kernel_yield_current();

// An svc of the calling guest thread, with the address of its instruction.
void svc_enter(GuestContext *ctx, uint32_t number, uint32_t address);
