// What tests may reach of the graphics service: its record, a fresh state, and
// an observer of every popped command.
#pragma once

#include "gpu/gsp/gsp_internal.h"

// Waits until no command runs, then forgets registrations, the shared block,
// the register image, snapshots, held ids and statistics. The GX thread, once
// started, stays; the process-wide count of "twice" lines stays too.
void gsp_test_reset();

// Called with each popped command and its host copy (null: the list runs from
// guest memory) just before it runs, on the thread that runs it. Null: none.
void gx_test_set_observer(void (*observer)(const GxCommand &cmd, const uint8_t *copy));

// Replaces the monotonic millisecond clock of the frame-time statistics;
// null puts it back.
void gx_test_set_ms_clock(double (*clock)());
// TRV_TRACE_WINDOW is read again at the next VBlank.
void gx_test_reset_trace_window();
// Forgets the TextureCopy statistics, the copy log and the dump count.
void gx_test_reset_copies();
// Off: every display transfer takes the general conversion.
void gx_test_set_fast_paths(bool on);
// Off: the fast paths take their plain form, not the CPU's vector instructions.
void gx_test_set_vector_paths(bool on);
// The form the last converting display transfer took.
enum class GxTransferForm { general, plain, vector };
GxTransferForm gx_test_last_transfer_form();
