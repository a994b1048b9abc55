#include "native/interp/memwatch.h"

#include <cstdio>
#include <mutex>

#include "main/env_switch.h"
#include "main/text_number.h"

MemWatchState g_memwatch;
thread_local uint32_t t_memwatch_pc __attribute__((tls_model("initial-exec"))) = 0;

namespace {

EnvSwitch s_watch_env{"TRV_WATCH"};

// The reported keys; the lock is taken only for an access on the range.
struct WatchKeys {
    std::mutex lock;
    uint32_t count = 0;
    uint32_t keys[256] = {};
};

WatchKeys &watch_keys() {
    static WatchKeys *k = new WatchKeys; // leaked: detached threads may still report
    return *k;
}

// One base-16 number as strtoul reads it (leading blanks, a sign, an optional
// 0x), without its locale; the low 32 bits of what it reads, as strtoul's
// result stored in a u32.
const char *parse_hex(const char *p, uint32_t *out) {
    const char *start = p;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    uint64_t v = 0;
    if (!read_hex_u64(p, &v)) {
        *out = 0;
        return start; // nothing read
    }
    if (negative && v != UINT64_MAX)
        v = 0 - v;
    *out = static_cast<uint32_t>(v);
    return p;
}

} // namespace

void memwatch_parse(const char *text, uint32_t *low, uint32_t *high) {
    const char *p = parse_hex(text, low);
    if (*p == '-')
        parse_hex(p + 1, high);
    else
        *high = *low + 4;
}

void interp_set_watch(uint32_t low, uint32_t high) {
    g_memwatch.low.store(low, std::memory_order_relaxed);
    g_memwatch.high.store(high, std::memory_order_relaxed);
    g_memwatch.state.store(1, std::memory_order_release);
}

void memwatch_check_slow(WatchKind kind, uint32_t addr, uint32_t size, uint32_t value) {
    int state = g_memwatch.state.load(std::memory_order_acquire);
    if (state < 0) {
        const char *text = env_switch_text(s_watch_env);
        if (!text) {
            state = 0;
        } else {
            uint32_t low = 0, high = 0;
            memwatch_parse(text, &low, &high);
            g_memwatch.low.store(low, std::memory_order_relaxed);
            g_memwatch.high.store(high, std::memory_order_relaxed);
            state = 1;
        }
        // interp_set_watch from another thread meanwhile wins.
        int expected = -1;
        if (!g_memwatch.state.compare_exchange_strong(expected, state, std::memory_order_acq_rel))
            state = expected;
    }
    if (state == 0)
        return;
    uint32_t low = g_memwatch.low.load(std::memory_order_relaxed);
    uint32_t high = g_memwatch.high.load(std::memory_order_relaxed);
    // The guest's own 32-bit arithmetic, wrap included.
    if (!(low < addr + size && addr < high))
        return;
    uint32_t pc = t_memwatch_pc;
    uint32_t key = kind == WatchKind::Write ? (pc | 1u) : pc;
    WatchKeys &k = watch_keys();
    {
        std::lock_guard<std::mutex> guard(k.lock);
        for (uint32_t i = 0; i < k.count; i++)
            if (k.keys[i] == key)
                return;
        if (k.count < 256)
            k.keys[k.count++] = key;
    }
    std::fprintf(stderr, "watch: pc %08x %s %08x = %08x\n", pc,
                 kind == WatchKind::Write ? "writes" : "reads", addr, value);
}

void memwatch_test_reset() {
    g_memwatch.state.store(-1, std::memory_order_relaxed);
    g_memwatch.low.store(0, std::memory_order_relaxed);
    g_memwatch.high.store(0, std::memory_order_relaxed);
    t_memwatch_pc = 0;
    WatchKeys &k = watch_keys();
    std::lock_guard<std::mutex> guard(k.lock);
    k.count = 0;
}
