// The CPU context of a guest thread and the guest-memory callbacks that the
// native module reaches through it.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"
#include "native/kd_abi.h"

// Zeroes the whole context and prepares it to start at `entry` (bit 0 set:
// Thumb). The caller sets r0, sp, lr and TPIDRURO afterwards.
void native_context_init(GuestContext *ctx, uint32_t entry);

// Plain accesses at guest_base + address: no range or permission check, any
// alignment. The context argument is ignored.
uint32_t guest_read8(GuestContext *ctx, uint32_t address);
uint32_t guest_read16(GuestContext *ctx, uint32_t address);
uint32_t guest_read32(GuestContext *ctx, uint32_t address);
void guest_write8(GuestContext *ctx, uint32_t address, uint32_t value);
void guest_write16(GuestContext *ctx, uint32_t address, uint32_t value);
void guest_write32(GuestContext *ctx, uint32_t address, uint32_t value);
// One locked operation each: true (non-zero) when the memory held `expected`
// and now holds `desired`; on a mismatch memory is unchanged.
int guest_cmpxchg32(GuestContext *ctx, uint32_t address, uint32_t desired, uint32_t expected);
int guest_cmpxchg64(GuestContext *ctx, uint32_t address, uint64_t desired, uint64_t expected);

// The locked exchange behind both, at any width: false on a mismatch or a
// misaligned address, memory unchanged. An atomic on a misaligned host address
// is undefined, and a split lock may end the process.
template <typename T> bool guest_compare_exchange(uint32_t address, T expected, T desired) {
    if (address % sizeof(T) != 0)
        return false;
    return __atomic_compare_exchange_n(reinterpret_cast<T *>(guest_base + address), &expected, desired, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
