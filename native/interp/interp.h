// The fallback interpreter: runs guest instructions one at a time on a
// GuestContext, over guest memory at guest_base, when native code lacks them
// or hands one over. Results: 0 the instruction ran (r15 is the next one),
// 1 it was an svc (exit reason 1, svc number set, r15 past it), negative it
// cannot be run (nothing changed, r15 still at it).
#pragma once

#include "native/kd_abi.h"

// One instruction in the current state: Thumb or ARM (with VFP).
int interp_step(GuestContext *ctx);
// One ARM instruction.
int interp_step_arm(GuestContext *ctx);
// Steps while r15 stays in [low, high): returns 1 after an svc, negative for
// a word it cannot run (r15 still at it), and 0 when r15 reaches
// KD_RETURN_TO_HOST or leaves the range (that step not counted) or when
// ctx->executed, counted up per step, reaches ctx->budget (read per step:
// another thread lowers it to ask for the run token).
int interp_run(GuestContext *ctx, uint32_t low, uint32_t high);
// The reduced handler for instructions native code hands over (exit reasons
// 2 and 3); never returns 1 and never consults the memory watch.
int interp_step_fast(GuestContext *ctx);

// The CPSR value that MRS reads, composed from the context's flag words.
uint32_t interp_cpsr(const GuestContext *ctx);
