/*
 * Prepares a guest thread's context and supplies the memory callbacks stored in it. Each callback
 * uses the guest address as an offset from guest_base, and the two exchanges share
 * guest_compare_exchange.
 */
#include "native/context.h"

#include <cstring>

#include "kernel/kernel.h"
#include "native/native_loader.h"

void native_context_init(GuestContext *ctx, uint32_t entry) {
    std::memset(ctx, 0, sizeof *ctx);
    // Bit 0 selects Thumb and is not part of the address: entry 0x00100001 gives r[15] 0x00100000
    // and thumb 1.
    ctx->r[15] = entry & ~1u;
    ctx->thumb = entry & 1u;
    ctx->mode = 16;
    ctx->fpscr = KD_FPSCR_INITIAL;
    ctx->page_table = native_page_table();
    ctx->read8 = guest_read8;
    ctx->read16 = guest_read16;
    ctx->read32 = guest_read32;
    ctx->write8 = guest_write8;
    ctx->write16 = guest_write16;
    ctx->write32 = guest_write32;
    ctx->cmpxchg32 = guest_cmpxchg32;
    ctx->cmpxchg64 = guest_cmpxchg64;
}

// memcpy keeps unaligned accesses defined; the reservation's tail makes a
// multi-byte access at the top of the space safe.
uint32_t guest_read8(GuestContext *, uint32_t address) { return guest_base[address]; }

// The result is zero-extended: a stored 0xFFFE returns 0x0000FFFE.
uint32_t guest_read16(GuestContext *, uint32_t address) {
    uint16_t v;
    std::memcpy(&v, guest_base + address, sizeof v);
    return v;
}

uint32_t guest_read32(GuestContext *, uint32_t address) {
    uint32_t v;
    std::memcpy(&v, guest_base + address, sizeof v);
    return v;
}

void guest_write8(GuestContext *, uint32_t address, uint32_t value) {
    guest_base[address] = static_cast<uint8_t>(value);
}

void guest_write16(GuestContext *, uint32_t address, uint32_t value) {
    // Keeps the low 16 bits: 0x12345678 stores 0x5678.
    uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(guest_base + address, &v, sizeof v);
}

void guest_write32(GuestContext *, uint32_t address, uint32_t value) {
    std::memcpy(guest_base + address, &value, sizeof value);
}

// The callback takes desired before expected, the helper the reverse. Both have the same type, so
// a mix-up would compile.
int guest_cmpxchg32(GuestContext *, uint32_t address, uint32_t desired, uint32_t expected) {
    return guest_compare_exchange(address, expected, desired) ? 1 : 0;
}

// Needs an address divisible by 8: 0x1004 returns 0 here, though guest_cmpxchg32 accepts it.
int guest_cmpxchg64(GuestContext *, uint32_t address, uint64_t desired, uint64_t expected) {
    return guest_compare_exchange(address, expected, desired) ? 1 : 0;
}
