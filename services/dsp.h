// The DSP service's handler as the service table names it.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

void dsp_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // dsp::DSP
