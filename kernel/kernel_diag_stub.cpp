// Stand-in until the kernel diagnostics land: no trace lines, no event trace.
#include "kernel/kernel_diag.h"

void kernel_trace(const char *, ...) {}
void kernel_evtrace(uint16_t, uint32_t, uint32_t) {}
