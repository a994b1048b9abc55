// Stand-in until the nwm::UDS service lands: every request succeeds, nothing is sent.
#include "net/uds.h"

void nwm_uds_handle(GuestThread *, uint32_t *cmdbuf, KernelObject *) {
    uint32_t id = cmdbuf[0] >> 16;
    cmdbuf[0] = (id << 16) | (1u << 6);
    cmdbuf[1] = 0;
}
