// Stand-in until the DSP service lands: every command is an unhandled one.
#include "services/dsp.h"
#include "services/service_table.h"

void dsp_handle(GuestThread *t, uint32_t *cmd, KernelObject *session) { service_stub_handle(t, cmd, session); }
