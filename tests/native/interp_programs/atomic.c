/* A counter through LDREX/STREX loops of every size, with compare-and-swap
 * and the results of failed attempts. */
#include "rt.h"

static volatile u32 word;
static volatile unsigned short half;
static volatile unsigned char byte;
static volatile u64 dword;

int main(void) {
    for (u32 i = 0; i < 3000; i++) {
        __atomic_fetch_add(&word, i, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&half, 3, __ATOMIC_SEQ_CST);
        __atomic_fetch_xor(&byte, (unsigned char)i, __ATOMIC_SEQ_CST);
        /* The shift carries the sum into the high word: 4498500 << 20 leaves 1098 there. */
        __atomic_fetch_add(&dword, (u64)i << 20, __ATOMIC_SEQ_CST);
    }
    u32 expected = 5, fails = 0;
    for (u32 i = 0; i < 100; i++) {
        /* Odd rounds expect the current value and succeed. Even ones expect 12345, which word, at
           4498500 and rising, never equals, so fails ends at 50. */
        u32 want = i & 1 ? word : 12345;
        u32 seen = want;
        if (!__atomic_compare_exchange_n(&word, &seen, want + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            fails++;
        /* A failed exchange puts the value it found into seen. */
        expected += seen & 1;
    }
    hex(word);
    hex(half);
    hex(byte);
    hex((u32)(dword >> 32));
    hex((u32)dword);
    hex(fails);
    hex(expected);
    nl();
    return 0;
}
