// Instructions per second of the interpreter against unicorn running the same
// code, side by side: a bitwise CRC loop (about 10^8 instructions), bare and
// through native_run with every address interpreted (TRV_INTERP=all, the
// fixture's native module loaded, so each step asks whether native code
// exists), short runs of 1, 8 and 64 instructions from a fresh start (the
// hand-over case), the CRC loop again with the memory watch on and no hits,
// the same loop built for Thumb, and a VFP 4x4 single-precision matrix
// product in a loop.
//   bench_interp [instructions]
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench_fixture.h"
#include "kernel/guest_memory.h"
#include "main/clock.h"
#include "native/fp_mode.h"
#include "native/interp/interp.h"
#include "native/interp/memwatch.h"
#include "native/native_run.h"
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
// The same loop ending in `bx lr` instead, for native_run (r14 = host return).
constexpr uint32_t kCodeReturn = kCode + 0x100;
constexpr uint32_t kBxLr = 0xE12FFF1E;
constexpr uint32_t kCrcWords = sizeof kCrc / sizeof kCrc[0];

// The same loop in Thumb state.
const uint16_t kThumbCrc[] = {
    0x7804, // outer: ldrb r4, [r0]
    0x3001, //        adds r0, #1
    0x4062, //        eors r2, r4
    0x2508, //        movs r5, #8
    0x0852, // inner: lsrs r2, r2, #1
    0xD300, //        bcc skip
    0x405A, //        eors r2, r3
    0x3D01, // skip:  subs r5, #1
    0xD1FA, //        bne inner
    0x3901, //        subs r1, #1
    0xD1F4, //        bne outer
    0xDF00, //        svc 0
};
constexpr uint32_t kThumbCode = kCode + 0x1000;

// r0 = A, r1 = B, r2 = C (4x4 floats, row-major), r3 = rounds: C = A x B.
const uint32_t kMatrix[] = {
    0xEC918A10, // loop: fldmias r1, {s16-s31}
    0xE1A04000, //       mov r4, r0
    0xE1A05002, //       mov r5, r2
    0xE3A06004, //       mov r6, #4
    0xECB40A04, // row:  fldmias r4!, {s0-s3}
    0xEE202A08, 0xEE002A8A, 0xEE012A0C, 0xEE012A8E, // s4 = row . column 0
    0xEE602A28, 0xEE402AAA, 0xEE412A2C, 0xEE412AAE, // s5
    0xEE203A09, 0xEE003A8B, 0xEE013A0D, 0xEE013A8F, // s6
    0xEE603A29, 0xEE403AAB, 0xEE413A2D, 0xEE413AAF, // s7
    0xECA52A04, //       fstmias r5!, {s4-s7}
    0xE2566001, //       subs r6, r6, #1
    0x1AFFFFEB, //       bne row
    0xE2533001, //       subs r3, r3, #1
    0x1AFFFFE5, //       bne loop
    0xEF000000, //       svc 0
};
constexpr uint32_t kMatrixCode = kCode + 0x2000;
constexpr uint32_t kMatrixData = kBuf - 0x1000;
constexpr uint32_t kMatrixPerRound = 4 + 4 * 20 + 2;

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

// Through the run loop: slices, budget checks and the native-code lookup.
double run_loop_crc(uint32_t bytes, uint32_t *crc) {
    GuestContext c;
    crc_context(&c, bytes);
    c.r[15] = kCodeReturn;
    c.r[14] = KD_RETURN_TO_HOST;
    double t0 = mono_seconds();
    native_run(&c);
    double dt = mono_seconds() - t0;
    *crc = c.r[2];
    return static_cast<double>(bytes) * kPerByte / dt;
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

// Runs our interpreter to the svc, in the guest's FPSCR mode; the steps.
uint64_t ours_to_svc(GuestContext *c, double *seconds) {
    uint32_t host = _mm_getcsr();
    _mm_setcsr(guest_mxcsr(host, c->fpscr));
    uint64_t steps = 0;
    double t0 = mono_seconds();
    while (interp_step(c) == 0)
        steps++;
    *seconds = mono_seconds() - t0;
    _mm_setcsr(host);
    return steps + 1;
}

// The oracle from the context to the svc at `svc_at`.
double oracle_to_svc(kdtest::ArmOracle &o, const GuestContext &c, uint32_t svc_at, GuestContext *after) {
    o.load(c);
    double t0 = mono_seconds();
    uc_emu_start(o.uc, c.r[15] | c.thumb, svc_at, 0, 0);
    double dt = mono_seconds() - t0;
    *after = c;
    o.store(after);
    return dt;
}

void thumb_crc(kdtest::ArmOracle &o, uint32_t bytes) {
    GuestContext c;
    crc_context(&c, bytes);
    c.r[15] = kThumbCode;
    c.thumb = 1;
    GuestContext ours = c, theirs;
    double t_ours, t_theirs;
    uint64_t steps = ours_to_svc(&ours, &t_ours);
    t_theirs = oracle_to_svc(o, c, kThumbCode + 2 * (sizeof kThumbCrc / 2 - 1), &theirs);
    double a = static_cast<double>(steps) / t_ours, b = static_cast<double>(steps) / t_theirs;
    std::printf("%-34s %14.1f %14.1f   ratio %.2f%s\n", "CRC loop, Thumb", a / 1e6, b / 1e6, a / b,
                ours.r[2] == theirs.r[2] ? "" : "  (results differ!)");
}

void vfp_matrix(kdtest::ArmOracle &o, uint32_t rounds) {
    for (uint32_t i = 0; i < 32; i++) {
        float v = static_cast<float>(static_cast<int32_t>(i * 2654435761u >> 8)) / 16777216.0f;
        std::memcpy(guest_base + kMatrixData + 4 * i, &v, 4);
        std::memcpy(o.mem + kMatrixData + 4 * i, &v, 4);
    }
    GuestContext c;
    kdtest::context_at(&c, kMatrixCode);
    c.fpscr = 0; // to nearest, no flush
    c.r[0] = kMatrixData;
    c.r[1] = kMatrixData + 64;
    c.r[2] = kMatrixData + 128;
    c.r[3] = rounds;
    GuestContext ours = c, theirs;
    double t_ours, t_theirs;
    uint64_t steps = ours_to_svc(&ours, &t_ours);
    t_theirs = oracle_to_svc(o, c, kMatrixCode + 4 * (sizeof kMatrix / 4 - 1), &theirs);
    bool same = std::memcmp(guest_base + kMatrixData + 128, o.mem + kMatrixData + 128, 64) == 0;
    double a = static_cast<double>(steps) / t_ours, b = static_cast<double>(steps) / t_theirs;
    std::printf("%-34s %14.1f %14.1f   ratio %.2f%s\n", "VFP 4x4 matrix product loop", a / 1e6, b / 1e6,
                a / b, same ? "" : "  (results differ!)");
}

} // namespace

int main(int argc, char **argv) {
    double want = argc > 1 ? std::strtod(argv[1], nullptr) : 1e8;
    uint32_t bytes = static_cast<uint32_t>(want / kPerByte);
    // Read once, on the run loop's first lookup.
    setenv("TRV_INTERP", "all", 1);
    std::map<std::string, uint32_t> symbols;
    if (!bench_load_fixture_program(symbols)) {
        std::fprintf(stderr, "bench: the fixture program is missing (build the fixtures)\n");
        return 1;
    }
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
    std::memcpy(guest_base + kCodeReturn, kCrc, sizeof kCrc);
    std::memcpy(guest_base + kCodeReturn + 4 * (kCrcWords - 1), &kBxLr, 4);
    std::memcpy(oracle.mem + kCode, kCrc, sizeof kCrc);
    std::memcpy(guest_base + kThumbCode, kThumbCrc, sizeof kThumbCrc);
    std::memcpy(oracle.mem + kThumbCode, kThumbCrc, sizeof kThumbCrc);
    std::memcpy(guest_base + kMatrixCode, kMatrix, sizeof kMatrix);
    std::memcpy(oracle.mem + kMatrixCode, kMatrix, sizeof kMatrix);
    for (uint32_t i = 0; i < bytes; i++)
        guest_base[kBuf + i] = oracle.mem[kBuf + i] = static_cast<uint8_t>(i * 2654435761u >> 24);

    uint32_t crc_ours = 0, crc_oracle = 0;
    std::printf("%-34s %14s %14s\n", "run", "interp (M/s)", "unicorn (M/s)");
    double a = ours_crc(bytes, &crc_ours);
    double b = oracle_crc(oracle, bytes, &crc_oracle);
    std::printf("%-34s %14.1f %14.1f%s\n", "CRC loop, bare interp_step", a / 1e6, b / 1e6,
                crc_ours == crc_oracle ? "" : "  (results differ!)");
    uint32_t crc_run = 0;
    double r = run_loop_crc(bytes, &crc_run);
    std::printf("%-34s %14.1f %14.1f%s\n", "CRC loop, native_run TRV_INTERP=all", r / 1e6, b / 1e6,
                crc_run == crc_oracle ? "" : "  (results differ!)");
    for (uint32_t n : {1u, 8u, 64u}) {
        uint32_t reps = 2000000 / n;
        char name[64];
        std::snprintf(name, sizeof name, "fresh start, %u instruction%s", n, n == 1 ? "" : "s");
        std::printf("%-34s %14.1f %14.1f\n", name, ours_short(n, reps) / 1e6,
                    oracle_short(oracle, n, reps / 10 + 1) / 1e6);
    }
    thumb_crc(oracle, bytes);
    vfp_matrix(oracle, static_cast<uint32_t>(want / kMatrixPerRound));
    interp_set_watch(0xF0000000u, 0xF0000010u);
    double w = ours_crc(bytes, &crc_ours);
    std::printf("%-34s %14.1f %14s\n", "CRC loop, watch on, no hits", w / 1e6, "-");
    return 0;
}
