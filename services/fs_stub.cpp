// Stand-in until the file service lands: every command is an unhandled one.
#include "services/fs.h"
#include "services/service_table.h"

void fs_user_handle(GuestThread *t, uint32_t *cmd, KernelObject *session) { service_stub_handle(t, cmd, session); }
