#include "kernel/guest_memory.h"

#include <sys/mman.h>

uint8_t *guest_base = nullptr;

int guest_memory_reserve() {
    if (guest_base)
        return 0;
    // NORESERVE: untouched pages cost nothing, so the whole space can be mapped.
    void *p = mmap(nullptr, kGuestSpaceBytes + kGuestTailBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return -1;
    guest_base = static_cast<uint8_t *>(p);
    return 0;
}
