/*
 * Answers requests to the service manager by rewriting the command buffer in place: the reply
 * header goes to word 0, the result to word 1 and any values after them. It keeps no state of its
 * own; semaphores, sessions and handles come from the kernel.
 */
#include "services/srv.h"

#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "services/service_table.h"

namespace {

constexpr uint32_t kRegisterClient = 0x00010002;
constexpr uint32_t kEnableNotification = 0x00020000;
constexpr uint32_t kGetServiceHandle = 0x00050100;
constexpr uint32_t kReceiveNotification = 0x000B0000;

void get_service_handle(uint32_t *cmd) {
    // The name is two words of bytes; a length above 8 keeps all eight.
    char name[9];
    // Name and length are copied out first because the reply reuses the same words.
    std::memcpy(name, &cmd[1], 8);
    name[8] = 0;
    uint32_t length = cmd[3];
    // "APT:U" with length 5 is ended at name[5], whatever the padding holds.
    if (length <= 8)
        name[length] = 0;
    uint32_t handle = kernel_open_service_session(name);
    kernel_trace("srv:GetServiceHandle(\"%s\") -> %x", name, handle);
    uint32_t result = 0;
    if (handle == 0) {
        std::fprintf(stderr, "svc: srv:GetServiceHandle(\"%s\"): no such service\n", name);
        result = kResultNoSuchService;
    }
    // The low half 0x42 announces one plain word, the result, and two translated words, a
    // descriptor and the handle. A failed lookup keeps this layout with handle 0.
    cmd[0] = 0x00050042;
    cmd[1] = result;
    cmd[2] = 0;
    cmd[3] = handle;
}

} // namespace

void srv_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    switch (cmd[0]) {
    case kRegisterClient:
        cmd[0] = 0x00010040;
        cmd[1] = 0;
        break;
    case kEnableNotification: {
        // A fresh semaphore every time; nothing ever releases it.
        KernelObject *sem = kernel_object_new(kObjSemaphore);
        sem->count = 0;
        sem->max_count = 0x7FFFFFFF;
        uint32_t handle = kernel_handle_new(sem);
        cmd[0] = 0x00020042;
        cmd[1] = 0;
        cmd[2] = 0x20;
        cmd[3] = handle;
        break;
    }
    case kGetServiceHandle:
        get_service_handle(cmd);
        break;
    case kReceiveNotification:
        cmd[0] = 0x000B0080;
        cmd[1] = 0;
        cmd[2] = 0;
        break;
    default:
        service_reply_unhandled("srv:", cmd);
        break;
    }
}
