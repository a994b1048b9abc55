// The kernel's trace lines, event trace and the descriptions of what guest
// threads are doing. The hang report and the frame thread's description are
// declared in kernel/kernel_hang.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel_fwd.h"

// With TRV_TRACE on: "[k%d] " (the calling guest thread's index, -1 for none),
// the text and a newline on stderr. Otherwise nothing.
void kernel_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Guest text made safe for a terminal and the session log: up to `n` bytes,
// ending early at a NUL, with every byte outside 0x20..0x7E written as
// "\xNN". `out` (size at least 1) is always terminated; the copy stops at
// a whole byte's form when it is full. The length written.
size_t kernel_escape_text(const char *text, size_t n, char *out, size_t size);

// Records one event in the in-memory trace (TRV_EVTRACE).
void kernel_evtrace(uint16_t kind, uint32_t a, uint32_t b);

// Whether the trace lines are on: TRV_TRACE when the kernel started, or what
// kernel_trace_set last said. One atomic, so it may change while the game runs.
bool kernel_trace_on();
void kernel_trace_set(bool on);

// Event kinds the kernel records.
enum KernelEvent : uint16_t {
    kEvSvcEnter = 1,
    kEvSvcDone = 2,
    kEvSvcYielded = 3,
    kEvTokenWait = 4,
    kEvTokenWaitEnd = 5,
    kEvKernelWait = 6,
};

// The event trace's ring and the file it is written to.
constexpr uint32_t kEvTraceEntries = 0x40000;
constexpr const char *kEvTraceFile = "evtrace.txt";

// One phrase for what the thread is doing; snprintf's result.
int thread_activity_text(const GuestThread *thread, char *out, size_t size);
// The token holder: "no thread", or "k%d (priority %d, pc %08x lr %08x): "
// and its activity.
void kernel_describe_runner(char *out, size_t size);
// Prints the token-wait counters and resets them.
void kernel_token_stats();

// Tests only: the event trace reads TRV_EVTRACE again at its next event, with
// an empty ring.
void kernel_evtrace_test_reset();
