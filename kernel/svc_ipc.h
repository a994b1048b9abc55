// Ports, sessions and requests: a session object points at a service-table
// entry, and SendSyncRequest calls that entry's handler on the calling thread.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"
#include "native/kd_abi.h"

// Port names are read from guest memory up to this many characters; no
// service name is longer than 8.
constexpr uint32_t kPortNameMax = 63;
// The command buffer's offset in a thread's local storage.
constexpr uint32_t kCommandBufferOffset = 0x80;

// A new session bound to the named entry of the service table, and its handle;
// 0 when the name is not in the table. Takes the kernel lock; a full handle
// table prints "kernel: out of handles" and aborts.
uint32_t kernel_open_service_session(const char *name);
// The name of the session's entry; "" for null or an object without one.
const char *kernel_session_name(const KernelObject *session);

void svc_connect_to_port(GuestContext *ctx);                      // 0x2D
void svc_send_sync_request(GuestContext *ctx, uint32_t address);  // 0x32
