/* Binary interface between the runtime and a native module built outside it.
 * Plain C so the outside build tool can include it as it is. Every offset here
 * is fixed: changing any of them needs KD_ABI_VERSION raised. */
#ifndef KORDYN_NATIVE_KD_ABI_H
#define KORDYN_NATIVE_KD_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KD_ABI_VERSION 1u
#define KD_GUEST_CONTEXT_SIZE 360u

/* A guest function called by the host gets this lr; the run loop stops there. */
#define KD_RETURN_TO_HOST 0xFFFFFFF0u

/* Initial FPSCR: default NaN and flush-to-zero, rounding toward zero. */
#define KD_FPSCR_INITIAL 0x03C00000u

typedef enum NativeExitReason {
    NATIVE_EXIT_BUDGET = 0,    /* budget used up, or a yield was asked for */
    NATIVE_EXIT_SVC = 1,       /* svc ran; number in svc_number, r15 past it */
    NATIVE_EXIT_INTERPRET = 2, /* run the one instruction at r15 on the host */
    NATIVE_EXIT_PATCHED = 3    /* the word at r15 is a patched word */
} NativeExitReason;

struct GuestContext;

typedef uint32_t (*GuestRead8Fn)(struct GuestContext *, uint32_t addr);
typedef uint32_t (*GuestRead16Fn)(struct GuestContext *, uint32_t addr);
typedef uint32_t (*GuestRead32Fn)(struct GuestContext *, uint32_t addr);
typedef void (*GuestWrite8Fn)(struct GuestContext *, uint32_t addr, uint32_t value);
typedef void (*GuestWrite16Fn)(struct GuestContext *, uint32_t addr, uint32_t value);
typedef void (*GuestWrite32Fn)(struct GuestContext *, uint32_t addr, uint32_t value);
typedef int (*GuestCmpxchg32Fn)(struct GuestContext *, uint32_t addr, uint32_t desired,
                                uint32_t expected);
typedef int (*GuestCmpxchg64Fn)(struct GuestContext *, uint32_t addr, uint64_t desired,
                                uint64_t expected);

typedef struct GuestContext {
    uint32_t r[16]; /* r13 sp, r14 lr, r15 the next instruction to run */
    uint32_t n, z, c, v, q;
    uint32_t ge;    /* GE flags in bits 0..3 */
    uint32_t mode;  /* 16 (user) for every guest thread */
    uint32_t thumb;
    float s[32];    /* dN is s(2N) low word, s(2N+1) high word */
    uint32_t fpscr;
    uint32_t tpidruro;
    uint32_t tpidrurw;
    uint32_t reserved0;
    uint64_t executed;
    uint64_t budget;
    uint32_t exit_reason;
    uint32_t svc_number;
    uint32_t exclusive_open;
    uint32_t exclusive_addr;
    uint64_t exclusive_value;
    void **page_table; /* 1,048,576 host pointers, one per 4 KiB guest page */
    uint8_t reserved1[8];
    GuestRead8Fn read8;
    GuestRead16Fn read16;
    GuestRead32Fn read32;
    GuestWrite8Fn write8;
    GuestWrite16Fn write16;
    GuestWrite32Fn write32;
    GuestCmpxchg32Fn cmpxchg32;
    GuestCmpxchg64Fn cmpxchg64;
} GuestContext;

typedef void (*NativeFn)(GuestContext *);

typedef struct NativeEntry {
    uint32_t guest_addr;
    uint32_t thumb;
    NativeFn fn; /* null: no code for this entry */
} NativeEntry;

typedef struct NativeShard {
    const NativeEntry *entries;
    const uint32_t *count;
} NativeShard;

typedef struct NativeModule {
    uint32_t abi_version;
    uint32_t context_size;
    char tool_digest[64]; /* 64 hexadecimal characters, not NUL-terminated */
    uint8_t tool_private0[8];
    const NativeShard *shards;
    uint32_t shard_count;
    uint8_t tool_private1[12];
    uint32_t code_base;
    uint32_t code_size;
} NativeModule;

typedef struct RegionSpan {
    uint32_t entry;
    uint32_t thumb;
    uint32_t begin; /* [begin, end) is the code the function covers */
    uint32_t end;
} RegionSpan;

/* The two exports, looked up by name. */
typedef const NativeModule *(*KdAotModuleFn)(void);
typedef const RegionSpan *(*KdAotRegionSpansFn)(uint32_t *count);

#define KD_ABI_CHECK(cond, msg) _Static_assert(cond, msg)
#ifdef __cplusplus
#undef KD_ABI_CHECK
#define KD_ABI_CHECK(cond, msg) static_assert(cond, msg)
#endif

KD_ABI_CHECK(sizeof(GuestContext) == KD_GUEST_CONTEXT_SIZE, "GuestContext size");
KD_ABI_CHECK(offsetof(GuestContext, r) == 0, "r0");
KD_ABI_CHECK(offsetof(GuestContext, r) + 13 * 4 == 52, "sp");
KD_ABI_CHECK(offsetof(GuestContext, n) == 64, "N");
KD_ABI_CHECK(offsetof(GuestContext, z) == 68, "Z");
KD_ABI_CHECK(offsetof(GuestContext, c) == 72, "C");
KD_ABI_CHECK(offsetof(GuestContext, v) == 76, "V");
KD_ABI_CHECK(offsetof(GuestContext, q) == 80, "Q");
KD_ABI_CHECK(offsetof(GuestContext, ge) == 84, "GE");
KD_ABI_CHECK(offsetof(GuestContext, mode) == 88, "mode");
KD_ABI_CHECK(offsetof(GuestContext, thumb) == 92, "Thumb");
KD_ABI_CHECK(offsetof(GuestContext, s) == 96, "s0");
KD_ABI_CHECK(offsetof(GuestContext, fpscr) == 224, "FPSCR");
KD_ABI_CHECK(offsetof(GuestContext, tpidruro) == 228, "TPIDRURO");
KD_ABI_CHECK(offsetof(GuestContext, tpidrurw) == 232, "TPIDRURW");
KD_ABI_CHECK(offsetof(GuestContext, reserved0) == 236, "reserved");
KD_ABI_CHECK(offsetof(GuestContext, executed) == 240, "executed");
KD_ABI_CHECK(offsetof(GuestContext, budget) == 248, "budget");
KD_ABI_CHECK(offsetof(GuestContext, exit_reason) == 256, "exit reason");
KD_ABI_CHECK(offsetof(GuestContext, svc_number) == 260, "svc number");
KD_ABI_CHECK(offsetof(GuestContext, exclusive_open) == 264, "exclusive open");
KD_ABI_CHECK(offsetof(GuestContext, exclusive_addr) == 268, "exclusive address");
KD_ABI_CHECK(offsetof(GuestContext, exclusive_value) == 272, "exclusive value");
KD_ABI_CHECK(offsetof(GuestContext, page_table) == 280, "page table");
KD_ABI_CHECK(offsetof(GuestContext, reserved1) == 288, "reserved");
KD_ABI_CHECK(offsetof(GuestContext, read8) == 296, "read8");
KD_ABI_CHECK(offsetof(GuestContext, read16) == 304, "read16");
KD_ABI_CHECK(offsetof(GuestContext, read32) == 312, "read32");
KD_ABI_CHECK(offsetof(GuestContext, write8) == 320, "write8");
KD_ABI_CHECK(offsetof(GuestContext, write16) == 328, "write16");
KD_ABI_CHECK(offsetof(GuestContext, write32) == 336, "write32");
KD_ABI_CHECK(offsetof(GuestContext, cmpxchg32) == 344, "cmpxchg32");
KD_ABI_CHECK(offsetof(GuestContext, cmpxchg64) == 352, "cmpxchg64");

KD_ABI_CHECK(sizeof(NativeEntry) == 16, "NativeEntry size");
KD_ABI_CHECK(offsetof(NativeEntry, fn) == 8, "NativeEntry fn");
KD_ABI_CHECK(sizeof(NativeShard) == 16, "NativeShard size");
KD_ABI_CHECK(sizeof(RegionSpan) == 16, "RegionSpan size");
KD_ABI_CHECK(offsetof(NativeModule, tool_digest) == 8, "digest");
KD_ABI_CHECK(offsetof(NativeModule, shards) == 80, "shards");
KD_ABI_CHECK(offsetof(NativeModule, shard_count) == 88, "shard count");
KD_ABI_CHECK(offsetof(NativeModule, code_base) == 104, "code base");
KD_ABI_CHECK(offsetof(NativeModule, code_size) == 108, "code size");

#undef KD_ABI_CHECK

#ifdef __cplusplus
}
#endif

#endif
