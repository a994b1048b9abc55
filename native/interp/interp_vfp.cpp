// VFPv2 instructions (coprocessors 10 and 11) of the fallback interpreter:
// data processing, core and system register transfers, loads and stores.
// Arithmetic runs on the host's SSE unit in the MXCSR mode the run loop set
// from FPSCR; vector length and stride are ignored (every operation is
// scalar), no cumulative flag is set and NaNs are the host's.
#include <bit>
#include <cmath>
#include <cstring>

#include "native/fp_mode.h"
#include "native/interp/interp.h"
#include "native/interp/interp_internal.h"

using namespace interp_detail;

namespace {

constexpr uint32_t kFpscrFlush = 1u << 24;
constexpr uint32_t kFpexcEnabled = 0x40000000u;

inline uint32_t sbits(const GuestContext *c, uint32_t i) {
    uint32_t v;
    std::memcpy(&v, &c->s[i], 4);
    return v;
}
inline void set_sbits(GuestContext *c, uint32_t i, uint32_t v) { std::memcpy(&c->s[i], &v, 4); }
inline uint64_t dbits(const GuestContext *c, uint32_t i) {
    return uint64_t{sbits(c, 2 * i + 1)} << 32 | sbits(c, 2 * i);
}
inline void set_dbits(GuestContext *c, uint32_t i, uint64_t v) {
    set_sbits(c, 2 * i, static_cast<uint32_t>(v));
    set_sbits(c, 2 * i + 1, static_cast<uint32_t>(v >> 32));
}
inline float sval(const GuestContext *c, uint32_t i) { return std::bit_cast<float>(sbits(c, i)); }
inline double dval(const GuestContext *c, uint32_t i) { return std::bit_cast<double>(dbits(c, i)); }
inline void set_sval(GuestContext *c, uint32_t i, float v) { set_sbits(c, i, std::bit_cast<uint32_t>(v)); }
inline void set_dval(GuestContext *c, uint32_t i, double v) { set_dbits(c, i, std::bit_cast<uint64_t>(v)); }

// Register numbers: singles take the extra low bit, doubles ignore it.
inline uint32_t sreg(uint32_t w, uint32_t field_lo, uint32_t bit) {
    return ((w >> field_lo) & 15) << 1 | ((w >> bit) & 1);
}

// A value as computed, in an SSE register: the compiler may neither fuse
// the product into the sum nor move a sign change across a rounding, which
// would be exact only when rounding to nearest.
template <typename T>
inline T settled(T v) {
    __asm__("" : "+x"(v));
    return v;
}

// The multiply-accumulate forms and the two-operand arithmetic; each
// product and sum is rounded on its own, as the guest's unit does.
template <typename T>
T arith(uint32_t op, T d, T n, T m) {
    switch (op) {
    case 0: { T p = settled(n * m); return d + p; }
    case 1: { T p = settled(n * m); return d - p; }
    case 2: { T p = settled(n * m); return p - d; }
    case 3: { T p = settled(n * m); T nd = settled(-d); return nd - p; }
    case 4: return n * m;
    case 6: return n + m;
    case 7: return n - m;
    default: return n / m;
    }
}

// Compare flags for FPSCR bits 31..28.
uint32_t compare_flags(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return 0x3;
    if (a == b)
        return 0x6;
    return a < b ? 0x8 : 0x2;
}

// With flush-to-zero a denormal operand counts as a zero of its sign; the
// conversions to integer round in software, so they apply it themselves.
double flushed(double x, uint32_t fpscr, bool single) {
    if (!(fpscr & kFpscrFlush) || x == 0.0)
        return x;
    double lowest = single ? 1.17549435082228750797e-38 : 2.22507385850720138309e-308;
    if (std::fabs(x) < lowest)
        return std::signbit(x) ? -0.0 : 0.0;
    return x;
}

// Round to an integral value: 0 to nearest (ties to even), 1 toward plus
// infinity, 2 toward minus infinity, 3 toward zero. Exact in doubles.
double round_integral(double x, uint32_t mode) {
    switch (mode) {
    case 0: {
        double f = std::floor(x), frac = x - f;
        if (frac > 0.5 || (frac == 0.5 && std::fmod(f, 2.0) != 0.0))
            f += 1.0;
        return f;
    }
    case 1: return std::ceil(x);
    case 2: return std::floor(x);
    default: return std::trunc(x);
    }
}

uint32_t to_integer(double x, uint32_t mode, bool is_signed) {
    if (std::isnan(x))
        return 0;
    double r = round_integral(x, mode);
    if (is_signed) {
        if (r >= 2147483648.0)
            return 0x7FFFFFFFu;
        if (r < -2147483648.0)
            return 0x80000000u;
        return static_cast<uint32_t>(static_cast<int32_t>(r));
    }
    if (r <= 0.0)
        return 0;
    if (r >= 4294967296.0)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(r);
}

// Bits 11..8 = 1011 names doubles.
int exec_data(GuestContext *c, uint32_t w) {
    bool dbl = (w >> 8) & 1;
    uint32_t op = ((w >> 20) & 8) | ((w >> 19) & 6) | ((w >> 6) & 1);
    uint32_t sd = sreg(w, 12, 22), sn = sreg(w, 16, 7), sm = sreg(w, 0, 5);
    uint32_t dd = (w >> 12) & 15, dn = (w >> 16) & 15, dm = w & 15;
    if (op != 15) {
        if (op > 8)
            return kRefuse;
        if (op == 5) { // FNMUL: the rounded product with its sign flipped
            if (dbl)
                set_dbits(c, dd, std::bit_cast<uint64_t>(settled(dval(c, dn) * dval(c, dm))) ^ (uint64_t{1} << 63));
            else
                set_sbits(c, sd, std::bit_cast<uint32_t>(settled(sval(c, sn) * sval(c, sm))) ^ 0x80000000u);
            return 0;
        }
        if (dbl)
            set_dval(c, dd, arith<double>(op, dval(c, dd), dval(c, dn), dval(c, dm)));
        else
            set_sval(c, sd, arith<float>(op, sval(c, sd), sval(c, sn), sval(c, sm)));
        return 0;
    }
    uint32_t ext = sn; // the Fn field and the N bit
    uint32_t mode = (c->fpscr >> 22) & 3;
    switch (ext) {
    case 0: // FCPY, FABS, FNEG: bit operations, on NaNs too
    case 1:
    case 2: {
        if (dbl) {
            uint64_t v = dbits(c, dm), sign = uint64_t{1} << 63;
            set_dbits(c, dd, ext == 0 ? v : ext == 1 ? v & ~sign : v ^ sign);
        } else {
            uint32_t v = sbits(c, sm);
            set_sbits(c, sd, ext == 0 ? v : ext == 1 ? v & 0x7FFFFFFFu : v ^ 0x80000000u);
        }
        return 0;
    }
    case 3:
        if (dbl)
            set_dval(c, dd, std::sqrt(dval(c, dm)));
        else
            set_sval(c, sd, std::sqrt(sval(c, sm)));
        return 0;
    case 8: case 9: case 10: case 11: { // FCMP(E), FCMP(E)Z; singles widen to double
        double a = dbl ? dval(c, dd) : static_cast<double>(sval(c, sd));
        double b = ext >= 10 ? 0.0 : dbl ? dval(c, dm) : static_cast<double>(sval(c, sm));
        c->fpscr = (c->fpscr & 0x0FFFFFFFu) | compare_flags(a, b) << 28;
        return 0;
    }
    case 15: // FCVTDS (coprocessor 10), FCVTSD (11)
        if (dbl)
            set_sval(c, sd, static_cast<float>(dval(c, dm)));
        else
            set_dval(c, dd, static_cast<double>(sval(c, sm)));
        return 0;
    case 16: // FUITO
    case 17: { // FSITO
        uint32_t v = sbits(c, sm);
        if (dbl)
            set_dval(c, dd, ext == 16 ? static_cast<double>(v) : static_cast<double>(static_cast<int32_t>(v)));
        else
            set_sval(c, sd, ext == 16 ? static_cast<float>(v) : static_cast<float>(static_cast<int32_t>(v)));
        return 0;
    }
    case 24: case 25: case 26: case 27: { // FTOUI(Z), FTOSI(Z)
        double x = dbl ? flushed(dval(c, dm), c->fpscr, false)
                       : flushed(static_cast<double>(sval(c, sm)), c->fpscr, true);
        set_sbits(c, sd, to_integer(x, (ext & 1) ? 3 : mode, ext >= 26));
        return 0;
    }
    default:
        return kRefuse;
    }
}

uint32_t read_system(const GuestContext *c, uint32_t reg) {
    switch (reg) {
    case 1: return c->fpscr;
    case 8: return kFpexcEnabled;
    default: return 0; // FPSID and the rest
    }
}

// MRC and MCR forms: single and half-double moves, FMXR and FMRX.
int exec_move(GuestContext *c, uint32_t w) {
    bool dbl = (w >> 8) & 1, to_core = (w >> 20) & 1;
    uint32_t opc1 = (w >> 21) & 7, rt = (w >> 12) & 15;
    if (!dbl && opc1 == 7) {
        uint32_t reg = (w >> 16) & 15;
        if (to_core) {
            uint32_t v = read_system(c, reg);
            if (rt == 15) { // FMSTAT
                c->n = v >> 31;
                c->z = (v >> 30) & 1;
                c->c = (v >> 29) & 1;
                c->v = (v >> 28) & 1;
            } else {
                c->r[rt] = v;
            }
        } else if (rt == 15) {
            return kRefuse;
        } else if (reg == 1) {
            c->fpscr = c->r[rt];
            native_fp_mode_reload(c); // the next instruction already rounds the new way
        }
        return 0;
    }
    if (rt == 15 || (dbl ? opc1 > 1 : opc1 != 0))
        return kRefuse;
    if (!dbl) { // FMSR, FMRS
        uint32_t s = sreg(w, 16, 7);
        if (to_core)
            c->r[rt] = sbits(c, s);
        else
            set_sbits(c, s, c->r[rt]);
        return 0;
    }
    uint32_t s = ((w >> 16) & 15) * 2 + opc1; // FMDLR/FMDHR, FMRDL/FMRDH
    if (to_core)
        c->r[rt] = sbits(c, s);
    else
        set_sbits(c, s, c->r[rt]);
    return 0;
}

// MCRR and MRRC forms: two core registers and a double or two singles.
int exec_move_pair(GuestContext *c, uint32_t w) {
    uint32_t rt = (w >> 12) & 15, rt2 = (w >> 16) & 15;
    bool dbl = (w >> 8) & 1, to_core = (w >> 20) & 1;
    if ((w & 0xD0) != 0x10 || rt == 15 || rt2 == 15)
        return kRefuse;
    uint32_t s = dbl ? (w & 15) * 2 : sreg(w, 0, 5);
    if (s == 31)
        return kRefuse; // the second single would be s32
    if (to_core) {
        c->r[rt] = sbits(c, s);
        c->r[rt2] = sbits(c, s + 1);
    } else {
        set_sbits(c, s, c->r[rt]);
        set_sbits(c, s + 1, c->r[rt2]);
    }
    return 0;
}

// FLDS, FSTS, FLDD, FSTD, FLDM and FSTM (with their X forms).
int exec_load_store(GuestContext *c, uint32_t w, uint32_t pc) {
    bool p = (w >> 24) & 1, u = (w >> 23) & 1, wb = (w >> 21) & 1, load = (w >> 20) & 1;
    bool dbl = (w >> 8) & 1;
    uint32_t rn = (w >> 16) & 15, off = w & 0xFF;
    uint32_t first = dbl ? ((w >> 12) & 15) * 2 : sreg(w, 12, 22);
    uint32_t base = rn == 15 ? (pc + 8) & ~3u : c->r[rn];
    uint32_t words, addr;
    if (p && !wb) { // one register
        words = dbl ? 2 : 1;
        addr = u ? base + off * 4 : base - off * 4;
    } else if (p == !u) { // increment after, or decrement before with write-back
        words = dbl ? off & ~1u : off;
        if (words == 0 || first + words > 32 || (wb && rn == 15))
            return kRefuse;
        addr = u ? base : base - off * 4;
    } else {
        return kRefuse;
    }
    for (uint32_t i = 0; i < words; i++, addr += 4) { // u32: wraps past 2^32
        if (load)
            set_sbits(c, first + i, rd_load32(addr));
        else
            wr_store32(addr, sbits(c, first + i));
    }
    if (wb)
        c->r[rn] = u ? base + off * 4 : base - off * 4;
    return 0;
}

} // namespace

namespace interp_detail {

int exec_vfp(GuestContext *c, uint32_t w, uint32_t pc) {
    if (((w >> 25) & 7) == 6) {
        if ((w & 0x01E00000) == 0x00400000)
            return exec_move_pair(c, w);
        return exec_load_store(c, w, pc);
    }
    if (w & 0x10)
        return exec_move(c, w);
    return exec_data(c, w);
}

} // namespace interp_detail
