// Memory watch: reports on stderr which interpreted instructions read or write
// a watched range of guest memory, each instruction once. Native code is not
// watched. The range comes from TRV_WATCH or from interp_set_watch.
#pragma once

#include <atomic>
#include <cstdint>

enum class WatchKind : uint32_t { Read = 0, Write = 1 };

// Process-wide. The range and state are atomics; the reported keys are
// behind the watch's own lock, taken only on a hit. Trivially destructible:
// detached threads may still step.
struct MemWatchState {
    std::atomic<int> state{-1}; // -1 TRV_WATCH not read yet, 0 off, 1 on
    std::atomic<uint32_t> low{0};
    std::atomic<uint32_t> high{0};
};

extern MemWatchState g_memwatch;

// The instruction the calling thread is running (bit 0 set in Thumb state),
// per thread because more than one host thread may interpret. Initial-exec:
// the runtime is linked into the program, and the position-independent
// default would call into the loader on every instruction with the watch on.
extern thread_local uint32_t t_memwatch_pc __attribute__((tls_model("initial-exec")));

// Sets the range [low, high) and turns the watch on; TRV_WATCH is not read
// any more.
void interp_set_watch(uint32_t low, uint32_t high);

void memwatch_check_slow(WatchKind kind, uint32_t addr, uint32_t size, uint32_t value);

// Stored only while the watch may be on, so that the off case costs a load.
inline void memwatch_set_pc(uint32_t pc) {
    if (__builtin_expect(g_memwatch.state.load(std::memory_order_relaxed) != 0, 0))
        t_memwatch_pc = pc;
}

// The check of one access of `size` bytes (1, 2 or 4); `value` is the loaded
// value zero-extended, or the whole source register of a store.
inline void memwatch_check(WatchKind kind, uint32_t addr, uint32_t size, uint32_t value) {
    if (__builtin_expect(g_memwatch.state.load(std::memory_order_relaxed) != 0, 0))
        memwatch_check_slow(kind, addr, size, value);
}

// Parses TRV_WATCH text: hexadecimal low, optionally '-' and hexadecimal
// high (exclusive); without the high part the range is the 4 bytes from low.
// Reads as far as it can, like strtoul with base 16.
void memwatch_parse(const char *text, uint32_t *low, uint32_t *high);

// Tests only: back to "TRV_WATCH not read yet", with no keys reported.
void memwatch_test_reset();
