// Stand-in until local wireless lands: nothing is sent.
#include "net/uds.h"

uint64_t uds_run_id() { return 1; }
int uds_wait_kind(KernelObject *) { return 0; }
void uds_write_mac() {}
