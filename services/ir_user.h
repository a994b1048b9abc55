// The Circle Pad Pro over "ir:USER": the accessory connects at once, answers
// the calibration read, and every report period puts the host's right stick
// and ZL/ZR into the game's receive ring. The service table and the main
// loop call in; the save states carry its "IR  " section.
// Lock order: the IR lock, then the input lock, then the kernel lock (a leaf).
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

constexpr uint32_t kIrStateBytes = 44;
constexpr uint32_t kIrResultNotConnected = 0xC9A10C0D;
constexpr uint32_t kIrResultReleaseTooMany = 0xD8A10C0E;

// Every tick after the HID update, with the monotonic time in seconds: sends
// the report when its period has passed.
void ir_report_frame(double now);

// The handler of "ir:USER".
void ir_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);

// The "IR  " section. A null reader is a state without the section: the
// accessory starts again unlinked. A section whose ring indices do not fit
// its packet table loads with an empty ring and marks the reader damaged.
void ir_state_save(StateWriter *w);
void ir_state_load(StateReader *r);
// True when a present section would load undamaged, its handles looked up in
// `names`. Changes nothing.
bool ir_state_check(const uint8_t *body, uint64_t size, const StateNames &names);
