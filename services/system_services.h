// The applet, configuration, HID, NFC, friends and fatal-error services'
// handlers, as the service table names them.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

void apt_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // APT:U/A/S
void cfg_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // cfg:u/s/i
void hid_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // hid:USER/SPVR
void nfc_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // nfc:u
void frd_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // frd:u
void err_fatal_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // err:f
