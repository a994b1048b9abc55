// Stand-in until the Circle Pad Pro service lands: nothing is connected.
#include "services/ir_user.h"
#include "services/service_table.h"

void ir_report_frame(double) {}
// Every command is an unhandled one, under the session's entry.
void ir_handle(GuestThread *t, uint32_t *cmd, KernelObject *session) { service_stub_handle(t, cmd, session); }
// Nothing connected, nothing kept.
void ir_state_save(StateWriter *) {}
void ir_state_load(StateReader *) {}
