// For tests that write into the reservation's tail past 2^32 to prove the
// code under test never touches it: clears the tail again when the test ends,
// however it ends, because other tests read it as zeros.
#pragma once

#include <cstring>

#include "kernel/guest_memory.h"

namespace kdtest {

struct RezeroGuestTail {
    RezeroGuestTail() = default;
    RezeroGuestTail(const RezeroGuestTail &) = delete;
    RezeroGuestTail &operator=(const RezeroGuestTail &) = delete;
    ~RezeroGuestTail() {
        if (guest_base)
            std::memset(guest_base + kGuestSpaceBytes, 0, kGuestTailBytes);
    }
};

} // namespace kdtest
