/* 4x4 single-precision matrix products, repeated and renormalised, with
 * every element printed as its bits. Hard-float VFPv2 code. */
#include "rt.h"

static float a[16], b[16], c[16];

/* out must not overlap l or r, since later elements still read the inputs after earlier ones are
   written. */
static void product(float *out, const float *l, const float *r) {
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++)
                s += l[4 * i + k] * r[4 * k + j];
            out[4 * i + j] = s;
        }
}

int main(void) {
    u32 x = 2463534242u;
    for (int i = 0; i < 16; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        /* x >> 8 is below 2^24, so it converts exactly and a[i] lies from 0 up to 4; b[i] lies
           from -0.5 up to 0.5. */
        a[i] = (float)(i32)(x >> 8) / 4194304.0f;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = (float)(x >> 12) / 1048576.0f - 0.5f;
    }
    for (int round = 0; round < 200; round++) {
        product(c, a, b);
        /* Dividing by the largest magnitude keeps every element within 1.0625, so the values do
           not grow over the rounds. */
        float m = 0.0f;
        for (int i = 0; i < 16; i++) {
            float v = c[i] < 0.0f ? -c[i] : c[i];
            if (v > m)
                m = v;
        }
        for (int i = 0; i < 16; i++)
            a[i] = c[i] / m + b[i] * 0.125f;
        /* True in rounds 49, 99, 149 and 199. */
        if (round % 50 == 49) {
            for (int i = 0; i < 16; i++)
                hex(fbits(a[i]));
            nl();
        }
    }
    return 0;
}
