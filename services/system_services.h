// The applet, configuration, HID, NFC, friends and fatal-error services'
// handlers, as the service table names them, and their save-state section.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

void apt_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // APT:U/A/S
void cfg_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // cfg:u/s/i
void hid_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // hid:USER/SPVR
void nfc_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // nfc:u
void frd_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);       // frd:u
void err_fatal_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // err:f

// The "SERV" section: 64 bytes of APT, HID and NFC handles. A load
// re-targets the input code to the saved HID block and event when the
// handles name a memory block and events, and to none otherwise (a state
// from before the game asked for HID, or handles that name anything else,
// which also marks the reader damaged).
constexpr uint32_t kServicesStateBytes = 64;
void services_state_save(StateWriter *w);
void services_state_load(StateReader *r);
// True when the section would load undamaged, its handles looked up in
// `names`. Changes nothing.
bool services_state_check(const uint8_t *body, uint64_t size, const StateNames &names);

// The player's name as UTF-16 units into `out`, which the caller zeroed:
// at most min(size, 20) bytes (10 units); nothing when the name is empty or
// size < 2. Broken UTF-8 and characters past 16 bits become '?'.
void utf8_to_utf16_name(const char *utf8, uint16_t *out, uint32_t size);
