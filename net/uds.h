// What the kernel and the services need of local wireless.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

void nwm_uds_handle(GuestThread *thread, uint32_t *cmdbuf, KernelObject *session);
// This run's identity: odd, below 2^48, made on first use and never changed.
uint64_t uds_run_id();
// This run's MAC address (0x02 then five bytes from the identity) into out.
void uds_mac_address(uint8_t out[6]);
// 1 for the connection-status event, 2 for a bind's receive event, else 0;
// always 0 without TRV_UDS_TRACE.
int uds_wait_kind(KernelObject *object);
// The MAC address and link level 3 into the shared page.
void uds_write_mac();
