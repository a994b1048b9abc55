// Names of kernel records that other folders pass around by pointer.
#pragma once

#include <cstdint>

struct GuestThread;
struct KernelObject;
struct StateWriter;
struct StateReader;

// A service's command handler: the calling thread, its IPC command buffer
// (TLS + 0x80) and the session; the reply is written in place.
typedef void (*ServiceHandler)(GuestThread *thread, uint32_t *cmdbuf, KernelObject *session);
