// Stand-in until the svc dispatcher lands: an svc does nothing.
#include "kernel/kernel_run.h"

void svc_enter(GuestContext *, uint32_t, uint32_t) {}
