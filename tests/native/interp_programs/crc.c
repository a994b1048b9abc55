/* CRC-32 and FNV-1a over generated data, table-driven and bitwise. */
#include "rt.h"

static u32 table[256];
static unsigned char data[4096];

int main(void) {
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        /* Eight steps give one byte's effect on the CRC register: 0 stays 0, and 128 ends as
           0xEDB88320. */
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    u32 x = 12345;
    for (u32 i = 0; i < sizeof data; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = (unsigned char)(x >> 16);
    }
    for (int round = 0; round < 4; round++) {
        u32 crc = 0xFFFFFFFFu, fnv = 2166136261u, bit = 0xFFFFFFFFu;
        for (u32 i = 0; i < sizeof data; i++) {
            crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
            fnv = (fnv ^ data[i]) * 16777619u;
        }
        for (u32 i = 0; i < 256; i++) {
            bit ^= data[i];
            /* 0 - (bit & 1) is all ones or zero, which applies the polynomial without a branch. */
            for (int k = 0; k < 8; k++)
                bit = (bit >> 1) ^ (0xEDB88320u & (0u - (bit & 1)));
        }
        hex(~crc);
        hex(fnv);
        hex(~bit);
        nl();
        /* Flips bits in bytes 0, 7, 14 and 21 in turn, all within the first 256, so the bitwise
           CRC changes along with the other two. */
        data[round * 7] ^= 0x5A;
    }
    return 0;
}
