// What the kernel and the services need of local wireless.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

void nwm_uds_handle(GuestThread *thread, uint32_t *cmdbuf, KernelObject *session);
uint64_t uds_run_id();
int uds_wait_kind(KernelObject *object);
void uds_write_mac();
