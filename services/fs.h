// The file service's handler as the service table names it.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

void fs_user_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // fs:USER
