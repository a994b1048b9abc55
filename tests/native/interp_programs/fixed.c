/* Fixed-point maths: 16.16 products, square roots by bits, a rotation by
 * CORDIC, saturating sums and 64-bit products. */
#include "rt.h"

typedef long long i64;

/* The product needs 64 bits before the shift: 1.5 * 2.0 is 98304 * 131072 >> 16 = 196608, or 3.0. */
static i32 fmul(i32 a, i32 b) { return (i32)(((i64)a * b) >> 16); }

/* Finds the root a bit at a time from the top, without multiplying. For v = 10, bit 4 leaves v = 6
   and r = 4, then bit 1 leaves v = 1 and r = 3. Zero returns 0. */
static u32 isqrt(u32 v) {
    u32 r = 0, bit = 1u << 30;
    while (bit > v)
        bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

/* atan(2^-i) in 16.16 radians: 51472 / 65536 is 0.7854. */
static const i32 atans[16] = {51472, 30386, 16055, 8150, 4091, 2047, 1024, 512,
                              256,   128,   64,    32,   16,   8,    4,    2};

static void cordic(i32 angle, i32 *c, i32 *s) {
    /* 39797 / 65536 is 0.60725, which cancels the gain of the sixteen rotations. */
    i32 x = 39797, y = 0, z = angle;
    for (int i = 0; i < 16; i++) {
        /* Both shifted values are taken before x changes, as y needs the old x. */
        i32 dx = x >> i, dy = y >> i;
        if (z >= 0) {
            x -= dy;
            y += dx;
            z -= atans[i];
        } else {
            x += dy;
            y -= dx;
            z += atans[i];
        }
    }
    *c = x;
    *s = y;
}

static i32 sat_add(i32 a, i32 b) {
    i64 r = (i64)a + b;
    if (r > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    if (r < -0x7FFFFFFF - 1)
        return -0x7FFFFFFF - 1;
    return (i32)r;
}

int main(void) {
    i32 acc = 0;
    u32 mix = 0;
    for (i32 i = -40; i < 40; i++) {
        i32 v = i * 9000;
        acc = sat_add(acc, fmul(v, v));
        i32 c, s;
        cordic(i * 1200, &c, &s);
        /* Rotating first makes mix depend on the order of the results. */
        mix = (mix << 5 | mix >> 27) ^ (u32)c ^ ((u32)s << 1) ^ isqrt((u32)(v * v));
    }
    u64 big = (u64)0xDEADBEEFu * 0xFEEDFACEu + ((u64)(u32)acc << 20);
    hex((u32)acc);
    hex(mix);
    hex((u32)(big >> 32));
    hex((u32)big);
    hex(isqrt(0xFFFFFFFFu));
    nl();
    return 0;
}
