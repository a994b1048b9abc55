// Instructions per second of the interpreter against unicorn running the same
// code, side by side: a bitwise CRC loop (about 10^8 instructions), short runs
// of 1, 8 and 64 instructions from a fresh start (the hand-over case), and
// the CRC loop again with the memory watch on and no hits.
//   bench_interp [instructions]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/guest_memory.h"
#include "main/clock.h"
#include "native/interp/interp.h"
#include "native/interp/memwatch.h"
#include "native/interp_oracle.h"

namespace {

constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kBuf = 0x01000000;
constexpr uint32_t kPerByte = 37;

// r0 buffer, r1 length, r2 crc, r3 polynomial; ends at the svc.
const uint32_t kCrc[] = {
    0xE4D04001, // outer: ldrb r4, [r0], #1
    0xE0222004, //        eor r2, r2, r4
    0xE3A05008, //        mov r5, #8
    0xE1B020A2, // inner: movs r2, r2, lsr #1
    0x20222003, //        eorcs r2, r2, r3
    0xE2555001, //        subs r5, r5, #1
    0x1AFFFFFB, //        bne inner
    0xE2511001, //        subs r1, r1, #1
    0x1AFFFFF6, //        bne outer
    0xEF000000, //        svc 0
};
constexpr uint32_t kCrcWords = sizeof kCrc / sizeof kCrc[0];

void crc_context(GuestContext *c, uint32_t bytes) {
    kdtest::context_at(c, kCode);
    c->r[0] = kBuf;
    c->r[1] = bytes;
    c->r[2] = 0xFFFFFFFF;
    c->r[3] = 0xEDB88320;
}

double ours_crc(uint32_t bytes, uint32_t *crc) {
    GuestContext c;
    crc_context(&c, bytes);
    uint64_t steps = 0;
    double t0 = mono_seconds();
    while (interp_step(&c) == 0)
        steps++;
    double dt = mono_seconds() - t0;
    *crc = c.r[2];
    return static_cast<double>(steps + 1) / dt;
}

double oracle_crc(kdtest::ArmOracle &o, uint32_t bytes, uint32_t *crc) {
    GuestContext c;
    crc_context(&c, bytes);
    o.load(c);
    double t0 = mono_seconds();
    uc_emu_start(o.uc, kCode, kCode + 4 * (kCrcWords - 1), 0, 0); // up to the svc
    double dt = mono_seconds() - t0;
    GuestContext after = c;
    o.store(&after);
    *crc = after.r[2];
    return static_cast<double>(bytes) * kPerByte / dt;
}

double ours_short(uint32_t count, uint32_t reps) {
    GuestContext c;
    double t0 = mono_seconds();
    for (uint32_t i = 0; i < reps; i++) {
        crc_context(&c, 1u << 20);
        for (uint32_t k = 0; k < count; k++)
            interp_step(&c);
    }
    return static_cast<double>(count) * reps / (mono_seconds() - t0);
}

double oracle_short(kdtest::ArmOracle &o, uint32_t count, uint32_t reps) {
    GuestContext c;
    crc_context(&c, 1u << 20);
    double t0 = mono_seconds();
    for (uint32_t i = 0; i < reps; i++) {
        o.load(c);
        o.run(count);
    }
    return static_cast<double>(count) * reps / (mono_seconds() - t0);
}

} // namespace

int main(int argc, char **argv) {
    double want = argc > 1 ? std::strtod(argv[1], nullptr) : 1e8;
    uint32_t bytes = static_cast<uint32_t>(want / kPerByte);
    if (!kdtest::guest_ready()) {
        std::fprintf(stderr, "bench: guest memory reservation failed\n");
        return 1;
    }
    kdtest::ArmOracle oracle;
    if (!oracle.open()) {
        std::fprintf(stderr, "bench: unicorn failed: %s\n", oracle.error.c_str());
        return 1;
    }
    std::memcpy(guest_base + kCode, kCrc, sizeof kCrc);
    std::memcpy(oracle.mem + kCode, kCrc, sizeof kCrc);
    for (uint32_t i = 0; i < bytes; i++)
        guest_base[kBuf + i] = oracle.mem[kBuf + i] = static_cast<uint8_t>(i * 2654435761u >> 24);

    uint32_t crc_ours = 0, crc_oracle = 0;
    std::printf("%-34s %14s %14s\n", "run", "interp (M/s)", "unicorn (M/s)");
    double a = ours_crc(bytes, &crc_ours);
    double b = oracle_crc(oracle, bytes, &crc_oracle);
    std::printf("%-34s %14.1f %14.1f%s\n", "CRC loop, bare interp_step", a / 1e6, b / 1e6,
                crc_ours == crc_oracle ? "" : "  (results differ!)");
    for (uint32_t n : {1u, 8u, 64u}) {
        uint32_t reps = 2000000 / n;
        char name[64];
        std::snprintf(name, sizeof name, "fresh start, %u instruction%s", n, n == 1 ? "" : "s");
        std::printf("%-34s %14.1f %14.1f\n", name, ours_short(n, reps) / 1e6,
                    oracle_short(oracle, n, reps / 10 + 1) / 1e6);
    }
    interp_set_watch(0xF0000000u, 0xF0000010u);
    double w = ours_crc(bytes, &crc_ours);
    std::printf("%-34s %14.1f %14s\n", "CRC loop, watch on, no hits", w / 1e6, "-");
    return 0;
}
