// The service manager "srv:".
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

// Matches on the whole header word; anything it does not know goes to the
// shared fall-back under "srv:".
void srv_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);
