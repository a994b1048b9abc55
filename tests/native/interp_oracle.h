// Test support for the interpreter: a seeded generator, contexts, and the
// oracle: unicorn's ARM11 MPCore over its own 4 GiB of memory.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

#include "native/kd_abi.h"

namespace kdtest {

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed ^ 0x9E3779B97F4A7C15ull) {}
    uint64_t next() { // splitmix64
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t u32() { return static_cast<uint32_t>(next() >> 32); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
    // Register values biased to the edges of 32-bit arithmetic.
    uint32_t value();
};

// Words and halfwords of our guest memory, host byte order.
uint32_t guest_peek32(uint32_t addr);
void guest_poke32(uint32_t addr, uint32_t value);
void guest_poke16(uint32_t addr, uint16_t value);

// A user-mode context at `pc` in ARM state, everything else zero.
void context_at(GuestContext *c, uint32_t pc);

// Reserves guest memory once per process; false when the host refused it.
bool guest_ready();

struct ArmOracle {
    uc_engine *uc = nullptr;
    uint8_t *mem = nullptr; // the oracle's guest address 0
    std::string error;

    ArmOracle() = default;
    ArmOracle(const ArmOracle &) = delete;
    ArmOracle &operator=(const ArmOracle &) = delete;
    ~ArmOracle();

    bool open();
    // Registers, flags, Q, GE, Thumb, s0..s31 and FPSCR from the context
    // (user mode, the VFP unit enabled).
    void load(const GuestContext &c);
    // r0..r15, N, Z, C, V, Q, GE, Thumb, s0..s31 and FPSCR into the context;
    // the other fields stay.
    void store(GuestContext *c) const;
    uint32_t cpsr() const;
    // Runs `count` instructions from the current pc.
    uc_err run(uint32_t count);
    // A code address with room for `bytes` at which the oracle has run
    // nothing since its cache was last emptied, its translated blocks there
    // removed, for the caller to write new code at. Removing blocks at the one
    // range that every case used again has crashed unicorn inside its own
    // bookkeeping at some seeds, and emptying the whole cache costs about
    // 0.2 s, so callers move on through a 64 MiB window and the whole cache
    // is emptied each time it wraps.
    uint32_t fresh_code(uint32_t bytes);
    uint32_t next_code = kFreshCodeBase;
    static constexpr uint32_t kFreshCodeBase = 0x30000000;
    static constexpr uint32_t kFreshCodeBytes = 0x04000000;
};

// "e1a00001  mov r0, r1" from arm-none-eabi-objdump, or the bare word when it
// is not there; with `thumb` the low halfword (and the high one of a BL pair).
std::string arm_disassemble(uint32_t word, bool thumb = false);

} // namespace kdtest
