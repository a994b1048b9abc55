/* A freestanding runtime for the interpreter's whole-program tests: Linux
 * write and exit through svc 0, our own memcpy and memset, and output in
 * hexadecimal so that no division is needed (the host libgcc is not ARMv6). */
#ifndef KD_PROGRAM_RT_H
#define KD_PROGRAM_RT_H

typedef unsigned int u32;
typedef unsigned long long u64;
typedef int i32;

static inline i32 sys3(u32 nr, u32 a, u32 b, u32 c) {
    register u32 r0 __asm__("r0") = a;
    register u32 r1 __asm__("r1") = b;
    register u32 r2 __asm__("r2") = c;
    register u32 r7 __asm__("r7") = nr;
    __asm__ volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
    return (i32)r0;
}

static void out(const char *s, u32 n) { sys3(4, 1, (u32)s, n); }

static u32 slen(const char *s) {
    u32 n = 0;
    while (s[n])
        n++;
    return n;
}

static void puts_(const char *s) { out(s, slen(s)); }

static void hex(u32 v) {
    char b[9];
    for (int i = 7; i >= 0; i--) {
        u32 d = v & 15;
        b[i] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v >>= 4;
    }
    b[8] = ' ';
    out(b, 9);
}

static void nl(void) { out("\n", 1); }

/* A float's bits and back, for printing and for exact inputs. */
__attribute__((unused)) static u32 fbits(float f) {
    union {
        float f;
        u32 u;
    } x;
    x.f = f;
    return x.u;
}

__attribute__((unused)) static float ffrom(u32 u) {
    union {
        float f;
        u32 u;
    } x;
    x.u = u;
    return x.f;
}

void *memcpy(void *d, const void *s, unsigned int n) {
    unsigned char *dd = d;
    const unsigned char *ss = s;
    while (n--)
        *dd++ = *ss++;
    return d;
}

void *memset(void *d, int c, unsigned int n) {
    unsigned char *dd = d;
    while (n--)
        *dd++ = (unsigned char)c;
    return d;
}

int main(void);

__attribute__((noreturn, used)) void start_c(void) {
    int rc = main();
    sys3(1, (u32)rc, 0, 0);
    for (;;) {
    }
}

/* The stack pointer comes from the loader (Linux or the test harness). As a
 * function symbol, _start carries bit 0 in a Thumb build's entry. */
__asm__(".global _start\n.type _start, %function\n_start:\n  bl start_c\n");

#endif
