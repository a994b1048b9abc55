// Stand-ins until the applet, configuration, HID, NFC, friends and error
// services land: every command is an unhandled one. APT, cfg, hid and nfc
// report under their fixed names, frd and err:f under the session's entry.
#include "kernel/kernel_objects.h"
#include "services/service_table.h"
#include "services/system_services.h"

void apt_handle(GuestThread *, uint32_t *cmd, KernelObject *) { service_reply_unhandled("APT:U", cmd); }
void cfg_handle(GuestThread *, uint32_t *cmd, KernelObject *) { service_reply_unhandled("cfg:u", cmd); }
void hid_handle(GuestThread *, uint32_t *cmd, KernelObject *) { service_reply_unhandled("hid:USER", cmd); }
void nfc_handle(GuestThread *, uint32_t *cmd, KernelObject *) { service_reply_unhandled("nfc:u", cmd); }
void frd_handle(GuestThread *t, uint32_t *cmd, KernelObject *session) { service_stub_handle(t, cmd, session); }
void err_fatal_handle(GuestThread *t, uint32_t *cmd, KernelObject *session) {
    service_stub_handle(t, cmd, session);
}
