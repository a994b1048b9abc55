/* Quicksort and insertion sort of signed and unsigned keys, with checks. */
#include "rt.h"

static i32 a[600];
static u32 b[600];

static void quick(i32 *v, int lo, int hi) {
    /* Recurses into the smaller part and loops on the larger, which holds the depth to about log2
       of the count. */
    while (lo < hi) {
        i32 p = v[lo + ((hi - lo) >> 1)];
        int i = lo, j = hi;
        while (i <= j) {
            /* The strict comparisons stop both scans at a key equal to p, so the first pass cannot
               leave the range. */
            while (v[i] < p)
                i++;
            while (v[j] > p)
                j--;
            if (i <= j) {
                i32 t = v[i];
                v[i++] = v[j];
                v[j--] = t;
            }
        }
        if (j - lo < hi - i) {
            quick(v, lo, j);
            lo = i;
        } else {
            quick(v, i, hi);
            hi = j;
        }
    }
}

static void insertion(u32 *v, int n) {
    for (int i = 1; i < n; i++) {
        u32 k = v[i];
        int j = i - 1;
        /* j is tested first, so v[-1] is never read; a new smallest key ends with j = -1 and goes
           to v[0]. */
        while (j >= 0 && v[j] > k) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = k;
    }
}

int main(void) {
    u32 x = 99;
    for (int i = 0; i < 600; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        a[i] = (i32)x;
        /* An odd multiplier keeps distinct values distinct while changing their order. */
        b[i] = x * 2654435761u;
    }
    quick(a, 0, 599);
    insertion(b, 600);
    u32 ok = 1, sum = 0;
    for (int i = 1; i < 600; i++) {
        /* One pair out of order clears ok for good. */
        ok &= a[i - 1] <= a[i];
        ok &= b[i - 1] <= b[i];
        sum = (sum << 3 | sum >> 29) ^ (u32)a[i] ^ b[i];
    }
    hex(ok);
    hex(sum);
    hex((u32)a[0]);
    hex((u32)a[599]);
    hex(b[0]);
    hex(b[599]);
    nl();
    return 0;
}
