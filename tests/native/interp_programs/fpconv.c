/* Float-to-integer and integer-to-float conversions and a division under
 * each rounding mode, the mode set with fmxr. Hard-float VFPv2 code. */
#include "rt.h"

/* Bits 22 and 23 hold the mode: 0 nearest, 1 towards plus infinity, 2 towards minus infinity, 3
   towards zero. The write replaces the whole register, so the flags gathered so far are cleared
   too. */
static void set_mode(u32 mode) { __asm__ volatile("vmsr fpscr, %0" : : "r"(mode << 22) : "memory"); }

static const u32 kFloats[] = {
    0x3F000000 /* 0.5 */, 0xBF000000,          0x3FC00000 /* 1.5 */, 0x40200000 /* 2.5 */,
    0xC0200000,           0xC0600000 /* -3.5 */, 0x3EFFFFFF /* just under 0.5 */,
    0x4EFFFFFF /* just under 2^31 */, 0x4F000000 /* 2^31 */, 0xCF000000, 0xCF000001,
    0x4F7FFFFF /* just under 2^32 */, 0x4F800000, 0x501502F9 /* 1e10 */, 0xD01502F9,
    0x7F800000 /* inf */, 0xFF800000, 0x7FC00000 /* NaN */, 0x00000001 /* denormal */,
    0x80000001, 0x00000000, 0x80000000, 0x3F7FFFFF, 0x4B7FFFFF};

/* 0x01000001 is 2^24 + 1, midway between two floats, so the mode decides which one it becomes. */
static const u32 kInts[] = {0x01000001, 0x7FFFFFFF, 0x80000001, 0xFFFFFFFF, 0x00FFFFFF,
                            0x01000003, 0x7FFFFFC1, 0xFFFFFF81};

int main(void) {
    for (u32 mode = 0; mode < 4; mode++) {
        set_mode(mode);
        for (u32 i = 0; i < sizeof kFloats / sizeof kFloats[0]; i++) {
            float v = ffrom(kFloats[i]), r;
            double d;
            /* vcvtr follows the mode and vcvt always cuts towards zero: 1.5 in mode 0 gives 2 and
               1. The integer lands in an S register, hence fbits. */
            __asm__ volatile("vcvtr.s32.f32 %0, %1" : "=t"(r) : "t"(v));
            hex(fbits(r));
            __asm__ volatile("vcvtr.u32.f32 %0, %1" : "=t"(r) : "t"(v));
            hex(fbits(r));
            __asm__ volatile("vcvt.s32.f32 %0, %1" : "=t"(r) : "t"(v));
            hex(fbits(r));
            __asm__ volatile("vcvt.u32.f32 %0, %1" : "=t"(r) : "t"(v));
            hex(fbits(r));
            __asm__ volatile("vcvt.f64.f32 %P0, %1" : "=w"(d) : "t"(v));
            /* Moves ties off centre: 0.5 becomes 0.50000005, which mode 0 rounds to 1 where the
               float gave 0. */
            d = d * 1.0000001;
            __asm__ volatile("vcvtr.s32.f64 %0, %P1" : "=t"(r) : "w"(d));
            hex(fbits(r));
            nl();
        }
        for (u32 i = 0; i < sizeof kInts / sizeof kInts[0]; i++) {
            float s, u, n = ffrom(kInts[i]);
            __asm__ volatile("vcvt.f32.s32 %0, %1" : "=t"(s) : "t"(n));
            __asm__ volatile("vcvt.f32.u32 %0, %1" : "=t"(u) : "t"(n));
            hex(fbits(s));
            hex(fbits(u));
            nl();
        }
        /* volatile keeps the compiler from folding the divisions, which must run under the current
           mode. */
        volatile float one = 1.0f, three = 3.0f;
        volatile double done = 1.0, dthree = 3.0;
        double q = done / dthree;
        float qs;
        __asm__ volatile("vcvt.f32.f64 %0, %P1" : "=t"(qs) : "w"(q));
        hex(fbits(one / three));
        hex(fbits(qs));
        nl();
    }
    set_mode(0);
    return 0;
}
