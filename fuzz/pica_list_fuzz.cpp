// Random words as a PICA command list, walked from a heap copy of exactly
// their size, as a host snapshot of a queued list holds them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/pica/pica.h"
#include "kernel/kernel.h"
#include "renderers/pica_vk.h"

// The software renderer's answers: no GPU renderer here.
int pica_vk_select_renderer() { return 0; }
void pica_vk_end_list() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool reserved = guest_memory_reserve() == 0;
    if (!reserved || size > 0x100000)
        return 0;
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(copy, data, size);
    pica_run_list(copy, 0x14000000, static_cast<uint32_t>(size));
    std::free(copy);
    return 0;
}
