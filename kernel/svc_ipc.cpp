/*
 * Opens sessions to named services and passes the guest's requests to them. The host call and the
 * connect svc share one path: look the name up in the service table, then make the session and its
 * handle under the kernel lock. A request svc later resolves that handle, finds the command words
 * in the calling thread's local storage and hands them to the entry's handler.
 */
#include "kernel/svc_ipc.h"

#include <cstdio>
#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads.h"
#include "services/service_table.h"

namespace {

// Kernel lock held.
uint32_t new_session_locked(ServiceEntry *entry) {
    KernelObject *o = kernel_object_new(kObjSession);
    o->service = entry;
    return kernel_handle_new_locked(o);
}

} // namespace

uint32_t kernel_open_service_session(const char *name) {
    ServiceEntry *entry = service_lookup(name);
    if (!entry)
        return 0;
    std::lock_guard<std::mutex> lock(kernel_lock());
    return new_session_locked(entry);
}

const char *kernel_session_name(const KernelObject *session) {
    if (!session || !session->service || !session->service->name)
        return "";
    return session->service->name;
}

void svc_connect_to_port(GuestContext *ctx) {
    // The name is the game's: a missing terminator must not walk memory.
    char name[kPortNameMax + 1] = {};
    // At most 63 bytes go into a zeroed buffer of 64, so the last byte stays zero and ends the
    // name.
    guest_copy_from(name, ctx->r[1], kPortNameMax);
    uint32_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        if (ServiceEntry *entry = service_lookup(name))
            handle = new_session_locked(entry);
    }
    ctx->r[0] = handle ? 0 : kResultPortNotFound;
    ctx->r[1] = handle;
    char shown[4 * kPortNameMax + 1];
    kernel_escape_text(name, kPortNameMax, shown, sizeof shown);
    kernel_trace("ConnectToPort(\"%s\") -> %x", shown, handle);
}

void svc_send_sync_request(GuestContext *ctx, uint32_t address) {
    uint32_t handle = ctx->r[0];
    KernelObject *o = kernel_handle_get(handle);
    // The handler pointer is checked here along with the type and the entry, because it is called
    // below with no further test.
    if (!o || o->type != kObjSession || !o->service || !o->service->handler) {
        std::fprintf(stderr, "kernel: SendSyncRequest on bad handle %x at %08x\n", handle, address);
        ctx->r[0] = kResultInvalidHandle;
        return;
    }
    // TPIDRURO + 0x80 in guest arithmetic; the buffer stays inside the
    // reservation and its tail.
    uint32_t at = ctx->tpidruro + kCommandBufferOffset;
    uint32_t *cmd = reinterpret_cast<uint32_t *>(guest_base + at);
    kernel_trace("ipc %s cmd=%08x", o->service->name, cmd[0]);
    // No kernel lock here: handlers make handles and signal objects.
    o->service->handler(kernel_current_thread(), cmd, o);
    // Set after the handler returns: 0 means the request was delivered, and no result of the
    // handler is looked at.
    ctx->r[0] = 0;
}
