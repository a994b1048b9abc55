#include "native/interp/memwatch.h"

#include <cstdio>

#include "main/env_switch.h"

MemWatchState g_memwatch;

namespace {

EnvSwitch s_watch_env{"TRV_WATCH"};

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// One base-16 number as strtoul reads it (leading blanks, a sign, an optional
// 0x), without its locale; an overflowing value saturates as strtoul's does.
const char *parse_hex(const char *p, uint32_t *out) {
    const char *start = p;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0)
        p += 2;
    if (hex_digit(*p) < 0) {
        *out = 0;
        return start; // nothing read
    }
    uint64_t v = 0;
    bool over = false;
    for (int d; (d = hex_digit(*p)) >= 0; p++) {
        if (v > (UINT64_MAX >> 4))
            over = true;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    if (over)
        v = UINT64_MAX;
    else if (negative)
        v = 0 - v;
    *out = static_cast<uint32_t>(v);
    return p;
}

bool seen_key(uint32_t key) {
    for (uint32_t i = 0; i < g_memwatch.key_count; i++)
        if (g_memwatch.keys[i] == key)
            return true;
    return false;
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
    uint32_t key = kind == WatchKind::Write ? (g_memwatch.pc | 1u) : g_memwatch.pc;
    if (seen_key(key))
        return;
    if (g_memwatch.key_count < 256)
        g_memwatch.keys[g_memwatch.key_count++] = key;
    std::fprintf(stderr, "watch: pc %08x %s %08x = %08x\n", g_memwatch.pc,
                 kind == WatchKind::Write ? "writes" : "reads", addr, value);
}

void memwatch_test_reset() {
    g_memwatch.state.store(-1, std::memory_order_relaxed);
    g_memwatch.low.store(0, std::memory_order_relaxed);
    g_memwatch.high.store(0, std::memory_order_relaxed);
    g_memwatch.pc = 0;
    g_memwatch.key_count = 0;
}
