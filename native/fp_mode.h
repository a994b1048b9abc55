// The guest's rounding and flush mode in the host's SSE control register
// (MXCSR) while guest code, hooks and the interpreter run.
#pragma once

#include <cstdint>

#include "native/kd_abi.h"

// The MXCSR for guest code: the host value with rounding, flush-to-zero and
// denormals-are-zero replaced from FPSCR, and every exception masked.
uint32_t guest_mxcsr(uint32_t host_mxcsr, uint32_t fpscr);

// Loads the guest mode from the context's FPSCR now; the interpreter calls it
// whenever the guest writes FPSCR. Nothing outside native_run.
void native_fp_mode_reload(const GuestContext *ctx);
