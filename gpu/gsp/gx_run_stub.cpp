// Stand-in until the commands do their work: each raises the interrupts it
// will raise then, and a list's host copy is freed.
#include <cstdlib>

#include "gpu/gsp/gsp_internal.h"

void gx_run_command(const GxCommand &cmd, uint8_t *copy, int32_t irq[2]) {
    std::free(copy);
    irq[0] = -1;
    irq[1] = -1;
    switch (gx_command_id(cmd)) {
    case kGxDma: irq[0] = kIrqDma; break;
    case kGxList: irq[0] = kIrqList; break;
    case kGxFill:
        if (cmd.w[1] != 0)
            irq[0] = kIrqFill0;
        if (cmd.w[4] != 0)
            irq[1] = kIrqFill1;
        break;
    case kGxDisplayTransfer:
    case kGxTextureCopy: irq[0] = kIrqTransfer; break;
    default: break;
    }
}
