// Instructions per second of the interpreter against unicorn running the same
// code, side by side: a bitwise CRC loop, bare and through native_run with
// every address interpreted (TRV_INTERP=all, the fixture's native module
// loaded, so each step asks whether native code exists), short runs of 1, 8
// and 64 instructions from a fresh start (the hand-over case), the CRC loop
// again with the memory watch on and no hits, the same loop built for Thumb,
// and a VFP 4x4 single-precision matrix product in a loop.
// Every row runs each side once to warm up (unicorn translates on its first
// run), then `runs` more times interleaved with the other side, and prints the
// median in millions of instructions a second with the spread of the runs
// ((highest - lowest) / median), so a figure beside the oracle reproduces.
//   bench_interp [instructions per run, default 3e7] [runs, default 7]
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_fixture.h"
#include "bench/bench_median.h"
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

// Rates of one side over the runs; the first call warms up and is not kept.
struct Samples {
    std::vector<double> rates;
    bool same = true; // every run's result matched the other side's
};

int g_runs = 7;

// Runs `ours` and `theirs` once each to warm up, then alternately `runs`
// times; each returns instructions per second and sets *result.
template <class Ours, class Theirs>
void measure(Samples *a, Samples *b, Ours ours, Theirs theirs) {
    uint32_t ra = 0, rb = 0;
    ours(&ra);
    theirs(&rb);
    for (int i = 0; i < g_runs; i++) {
        double x = ours(&ra);
        double y = theirs(&rb);
        a->rates.push_back(x);
        b->rates.push_back(y);
        if (ra != rb)
            a->same = b->same = false;
    }
}

void print_header() {
    std::printf("%-36s %16s %16s %8s\n", "run (M instructions/s, median +- spread)", "interp", "unicorn",
                "ratio");
}

void print_row(const char *name, const Samples &ours, const Samples *theirs) {
    BenchSpread a = bench_spread(ours.rates);
    char left[32], right[32] = "-", ratio[16] = "-";
    std::snprintf(left, sizeof left, "%8.1f +-%3.0f%%", a.median / 1e6, a.percent());
    if (theirs) {
        BenchSpread b = bench_spread(theirs->rates);
        std::snprintf(right, sizeof right, "%8.1f +-%3.0f%%", b.median / 1e6, b.percent());
        std::snprintf(ratio, sizeof ratio, "%.2f", a.median / b.median);
    }
    std::printf("%-36s %16s %16s %8s%s\n", name, left, right, ratio,
                ours.same ? "" : "  (results differ!)");
}

GuestContext thumb_crc_context(uint32_t bytes) {
    GuestContext c;
    crc_context(&c, bytes);
    c.r[15] = kThumbCode;
    c.thumb = 1;
    return c;
}

double thumb_ours(uint32_t bytes, uint32_t *crc, uint64_t *steps_out = nullptr) {
    GuestContext c = thumb_crc_context(bytes);
    double t;
    uint64_t steps = ours_to_svc(&c, &t);
    *crc = c.r[2];
    if (steps_out)
        *steps_out = steps;
    return static_cast<double>(steps) / t;
}

double thumb_oracle(kdtest::ArmOracle &o, uint32_t bytes, uint64_t steps, uint32_t *crc) {
    GuestContext c = thumb_crc_context(bytes), after;
    double t = oracle_to_svc(o, c, kThumbCode + 2 * (sizeof kThumbCrc / 2 - 1), &after);
    *crc = after.r[2];
    return static_cast<double>(steps) / t;
}

void matrix_data(kdtest::ArmOracle &o) {
    for (uint32_t i = 0; i < 32; i++) {
        float v = static_cast<float>(static_cast<int32_t>(i * 2654435761u >> 8)) / 16777216.0f;
        std::memcpy(guest_base + kMatrixData + 4 * i, &v, 4);
        std::memcpy(o.mem + kMatrixData + 4 * i, &v, 4);
    }
}

GuestContext matrix_context(uint32_t rounds) {
    GuestContext c;
    kdtest::context_at(&c, kMatrixCode);
    c.fpscr = 0; // to nearest, no flush
    c.r[0] = kMatrixData;
    c.r[1] = kMatrixData + 64;
    c.r[2] = kMatrixData + 128;
    c.r[3] = rounds;
    return c;
}

// The oracle's CRC of the buffer, for a row that runs our side alone.
uint32_t oracle_crc_of(uint32_t bytes, kdtest::ArmOracle &o) {
    uint32_t crc = 0;
    oracle_crc(o, bytes, &crc);
    return crc;
}

// The product's first word stands for the result; the inputs are rewritten
// before each run, so every run computes the same product.
uint32_t product_word(const uint8_t *mem) {
    uint32_t v;
    std::memcpy(&v, mem + kMatrixData + 128, 4);
    return v;
}

} // namespace

int main(int argc, char **argv) {
    double want = argc > 1 ? std::strtod(argv[1], nullptr) : 3e7;
    if (argc > 2)
        g_runs = std::max(1, std::atoi(argv[2]));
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
    std::printf("%.3g instructions per run, %d runs per side after a warm-up\n", want, g_runs);
    print_header();

    // The bare loop, the run loop and the oracle, interleaved run by run.
    Samples bare, run_loop, crc_oracle;
    {
        Samples run_oracle; // the oracle's second column of the pair, not printed
        measure(&bare, &crc_oracle, [&](uint32_t *r) { return ours_crc(bytes, r); },
                [&](uint32_t *r) { return oracle_crc(oracle, bytes, r); });
        measure(&run_loop, &run_oracle, [&](uint32_t *r) { return run_loop_crc(bytes, r); },
                [&](uint32_t *r) { return oracle_crc(oracle, bytes, r); });
        for (double v : run_oracle.rates)
            crc_oracle.rates.push_back(v);
    }
    print_row("CRC loop, bare interp_step", bare, &crc_oracle);
    print_row("CRC loop, native_run TRV_INTERP=all", run_loop, &crc_oracle);

    for (uint32_t n : {1u, 8u, 64u}) {
        uint32_t reps = 2000000 / n;
        char name[64];
        std::snprintf(name, sizeof name, "fresh start, %u instruction%s", n, n == 1 ? "" : "s");
        Samples a, b;
        measure(&a, &b, [&](uint32_t *) { return ours_short(n, reps); },
                [&](uint32_t *) { return oracle_short(oracle, n, reps / 10 + 1); });
        print_row(name, a, &b);
    }

    {
        uint64_t steps = 0;
        uint32_t crc = 0;
        thumb_ours(bytes, &crc, &steps);
        Samples a, b;
        measure(&a, &b, [&](uint32_t *r) { return thumb_ours(bytes, r); },
                [&](uint32_t *r) { return thumb_oracle(oracle, bytes, steps, r); });
        print_row("CRC loop, Thumb", a, &b);
    }

    {
        uint32_t rounds = static_cast<uint32_t>(want / kMatrixPerRound);
        Samples a, b;
        measure(
            &a, &b,
            [&](uint32_t *r) {
                matrix_data(oracle);
                GuestContext c = matrix_context(rounds);
                double t;
                uint64_t steps = ours_to_svc(&c, &t);
                *r = product_word(guest_base);
                return static_cast<double>(steps) / t;
            },
            [&](uint32_t *r) {
                matrix_data(oracle);
                GuestContext c = matrix_context(rounds), after;
                double t = oracle_to_svc(oracle, c, kMatrixCode + 4 * (sizeof kMatrix / 4 - 1), &after);
                *r = product_word(oracle.mem);
                return static_cast<double>(rounds) * kMatrixPerRound / t;
            });
        print_row("VFP 4x4 matrix product loop", a, &b);
    }

    interp_set_watch(0xF0000000u, 0xF0000010u);
    {
        Samples a;
        uint32_t crc = 0;
        ours_crc(bytes, &crc);
        for (int i = 0; i < g_runs; i++)
            a.rates.push_back(ours_crc(bytes, &crc));
        a.same = crc == oracle_crc_of(bytes, oracle);
        print_row("CRC loop, watch on, no hits", a, nullptr);
    }
    return 0;
}
