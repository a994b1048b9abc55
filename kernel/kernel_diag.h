// The kernel's trace lines and event trace.
#pragma once

#include <cstdint>

// With TRV_TRACE on: "[k%d] " (the calling guest thread's index, -1 for none),
// the text and a newline on stderr. Otherwise nothing.
void kernel_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Records one event in the in-memory trace (TRV_EVTRACE).
void kernel_evtrace(uint16_t kind, uint32_t a, uint32_t b);

// Whether TRV_TRACE was set when the kernel started (kernel_init reads it once).
bool kernel_trace_on();

// Event kinds the kernel records.
enum KernelEvent : uint16_t {
    kEvSvcEnter = 1,
    kEvSvcDone = 2,
    kEvSvcYielded = 3,
    kEvTokenWait = 4,
    kEvTokenWaitEnd = 5,
    kEvKernelWait = 6,
};
