/*
 * Decides which guest addresses leave native code for the interpreter, in two ways. Range queries
 * compare an address with a small table that is filled from TRV_INTERP on first use and can be
 * extended at run time. Changed instruction words instead go through the module's function spans:
 * each function whose span holds such a word is looked up and its entry points are removed. Tables
 * are filled slot first, count second with release order, so a reader that loads the count with
 * acquire sees finished slots without locking.
 */
#include "native/interp_ranges.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "main/env_switch.h"
#include "main/text_number.h"
#include "native/native_loader.h"
#include "native/native_run.h"

namespace {

struct Range {
    std::atomic<uint32_t> low;
    std::atomic<uint32_t> high;
};

// Read by guest threads without a lock; slots not written yet hold zeros and
// match nothing. Trivially destructible.
struct InterpRangesState {
    std::mutex read_lock; // only the first read of TRV_INTERP
    // -1 until TRV_INTERP has been read, then the number of filled slots in ranges.
    std::atomic<int> count{-1};
    Range ranges[kMaxInterpRanges];
    Range quiet;
    // Rewritten spans are added at start, before any guest thread runs.
    std::atomic<size_t> span_count{0};
    Range spans[4096];
};

InterpRangesState g_ranges;

EnvSwitch s_interp{"TRV_INTERP"};
EnvSwitch s_code_mod_trace{"TRV_CODE_MOD_TRACE"};

bool in(const Range &r, uint32_t a) {
    return r.low.load(std::memory_order_relaxed) <= a && a < r.high.load(std::memory_order_relaxed);
}

void store_range(int index, uint32_t low, uint32_t high) {
    g_ranges.ranges[index].low.store(low, std::memory_order_relaxed);
    g_ranges.ranges[index].high.store(high, std::memory_order_relaxed);
}

// Checks the count once without the lock and again under it, so threads racing on the first query
// parse the text once and later queries skip the mutex.
void read_trv_interp() {
    if (g_ranges.count.load(std::memory_order_acquire) >= 0)
        return;
    std::lock_guard<std::mutex> guard(g_ranges.read_lock);
    if (g_ranges.count.load(std::memory_order_acquire) >= 0)
        return;
    const char *text = env_switch_text(s_interp);
    int n = 0;
    if (text) {
        // The loop below stops at once on "all", so this one range is the whole result.
        if (std::strcmp(text, "all") == 0)
            store_range(n++, 0, 0xFFFFFFFFu);
        const char *p = text;
        // With "100-200,300-400" the first pass stores [0x100, 0x200) and steps over the comma,
        // the second stores [0x300, 0x400), and n ends at 2.
        while (*p && n < kMaxInterpRanges && std::strcmp(p, "all") != 0) {
            // An unreadable number counts as 0 and leaves the position.
            uint32_t low = 0;
            read_hex_u32(p, &low);
            uint32_t high = low;
            if (*p == '-') {
                p++;
                high = 0;
                read_hex_u32(p, &high);
            }
            store_range(n++, low, high);
            // Skips one separator, whatever character it is. It also guarantees progress: an
            // unreadable character would otherwise be parsed again until the table was full.
            if (*p)
                p++;
        }
    }
    // Must follow the slot writes, since a non-negative count lets other threads read the slots
    // without the lock.
    g_ranges.count.store(n, std::memory_order_release);
    if (text)
        std::fprintf(stderr, "dispatch: %d address range(s) interpreted (TRV_INTERP)\n", n);
}

// Expects one writer at a time, as the count is loaded and stored separately. Once the table is
// full, further spans are dropped.
void add_rewritten_span(uint32_t low, uint32_t high) {
    size_t n = g_ranges.span_count.load(std::memory_order_relaxed);
    if (n >= sizeof g_ranges.spans / sizeof g_ranges.spans[0])
        return;
    g_ranges.spans[n].low.store(low, std::memory_order_relaxed);
    g_ranges.spans[n].high.store(high, std::memory_order_relaxed);
    g_ranges.span_count.store(n + 1, std::memory_order_release);
}

// The offset is 64 bits wide, so adding 4 cannot wrap for offsets made from 32-bit addresses. A
// word outside the image reads as 0, and only *inside tells it from a real zero.
uint32_t word_at(const uint8_t *image, size_t len, uint64_t offset, bool *inside) {
    *inside = offset + 4 <= len;
    if (!*inside)
        return 0;
    uint32_t w;
    std::memcpy(&w, image + offset, 4);
    return w;
}

} // namespace

bool native_interp_range_test(uint32_t address) {
    read_trv_interp();
    int n = g_ranges.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
        if (in(g_ranges.ranges[i], address))
            return true;
    return false;
}

// Where ranges overlap, the lowest slot wins. On false, *low and *high are left untouched.
bool native_interp_range_find(uint32_t address, uint32_t *low, uint32_t *high) {
    read_trv_interp();
    int n = g_ranges.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const Range &r = g_ranges.ranges[i];
        uint32_t lo = r.low.load(std::memory_order_relaxed), hi = r.high.load(std::memory_order_relaxed);
        if (lo <= address && address < hi) {
            *low = lo;
            *high = hi;
            return true;
        }
    }
    return false;
}

void native_interpret_all() {
    // Needed before the append: an unread count of -1 would be used as the slot index.
    read_trv_interp();
    int n = g_ranges.count.load(std::memory_order_acquire);
    if (n >= kMaxInterpRanges)
        return;
    store_range(n, 0, 0xFFFFFFFFu);
    g_ranges.count.store(n + 1, std::memory_order_release);
}

void native_set_quiet_range(uint32_t low, uint32_t high) {
    g_ranges.quiet.low.store(low, std::memory_order_relaxed);
    g_ranges.quiet.high.store(high, std::memory_order_release);
}

bool native_in_quiet_range(uint32_t address) { return in(g_ranges.quiet, address); }

bool native_in_rewritten_span(uint32_t address) {
    size_t n = g_ranges.span_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++)
        if (in(g_ranges.spans[i], address))
            return true;
    return false;
}

InterpretCounts native_interpret_spans(const std::vector<uint32_t> &changed, bool add_spans) {
    InterpretCounts counts;
    uint32_t span_count = 0;
    const RegionSpan *spans = native_spans(&span_count);
    std::unordered_set<NativeFn> doomed;
    for (uint32_t i = 0; i < span_count; i++) {
        const RegionSpan &s = spans[i];
        // The changed words are word addresses, but a Thumb function may begin in mid-word. One
        // beginning at 0x1002 must also match a change at 0x1000.
        uint32_t begin = s.begin & ~3u;
        // The first changed word at or after begin settles it: if that one is not below s.end, no
        // later one is. This relies on the ascending order.
        auto it = std::lower_bound(changed.begin(), changed.end(), begin);
        if (it == changed.end() || *it >= s.end)
            continue;
        if (env_switch_set(s_code_mod_trace))
            std::fprintf(stderr, "native: %08x in function %08x [%08x, %08x) runs on the interpreter\n",
                         *it, s.entry, s.begin, s.end);
        if (add_spans)
            add_rewritten_span(begin, s.end);
        // Spans that resolve to the same native function are counted and removed once, because
        // doomed is a set.
        if (NativeFn fn = native_lookup(s.entry, s.thumb))
            doomed.insert(fn);
    }
    counts.functions = doomed.size();
    counts.entries = native_remove_functions(doomed);
    return counts;
}

void native_interpret_extras(const uint32_t *addresses, size_t count) {
    if (!native_module() || count == 0)
        return;
    uint32_t span_count = 0;
    if (!native_spans(&span_count)) {
        std::fprintf(stderr,
                     "native: this native code was built before 2026-11-02: %u of the extras' "
                     "instructions do not change the game until it is rebuilt (launcher, Native "
                     "code)\n",
                     static_cast<unsigned>(count));
        return;
    }
    // The binary search needs ascending order and the caller's array is const, so a copy is
    // sorted.
    std::vector<uint32_t> sorted(addresses, addresses + count);
    std::sort(sorted.begin(), sorted.end());
    InterpretCounts c = native_interpret_spans(sorted, true);
    std::fprintf(stderr,
                 "native: %u of the extras' instructions: %zu functions (%zu entry points) run on "
                 "the interpreter\n",
                 static_cast<unsigned>(count), c.functions, c.entries);
}

void native_interpret_mod_code(uint32_t code_start, const uint8_t *original, size_t original_len,
                               const uint8_t *changed, size_t changed_len) {
    const NativeModule *m = native_module();
    if (!m)
        return;
    native_reports_disable();
    std::vector<uint32_t> differ;
    uint64_t base = m->code_base, end = uint64_t{m->code_base} + m->code_size;
    // A 64-bit counter lets the loop end even when the code reaches up to 2^32.
    for (uint64_t a = base; a + 4 <= end; a += 4) {
        // Words below the images have no offset in them; the subtraction would wrap.
        if (a < code_start)
            continue;
        uint64_t offset = a - code_start;
        bool in_original, in_changed;
        uint32_t w0 = word_at(original, original_len, offset, &in_original);
        uint32_t w1 = word_at(changed, changed_len, offset, &in_changed);
        // A word inside just one image is still compared, with 0 standing for the other side. If
        // the changed image is 4 bytes longer, a nonzero last word counts as a difference.
        if (!in_original && !in_changed)
            continue;
        if (w0 != w1)
            differ.push_back(static_cast<uint32_t>(a));
    }
    if (differ.empty()) {
        std::fprintf(stderr, "native: the game mods add code but change none of the recompiled code\n");
        return;
    }
    uint32_t span_count = 0;
    if (native_spans(&span_count)) {
        // The list was built in ascending order, so it needs no sort. These spans are not
        // recorded, so native_in_rewritten_span does not report them.
        InterpretCounts c = native_interpret_spans(differ, false);
        std::fprintf(stderr,
                     "native: a game mod changes %zu words of the game's code: %zu functions (%zu "
                     "entry points) run on the interpreter\n",
                     differ.size(), c.functions, c.entries);
        return;
    }
    std::fprintf(stderr,
                 "native: a game mod changes %zu words of the game's code, but this native code was "
                 "built before game mods could change it: rebuild it in the launcher (Native code). "
                 "Until then the recompiled code runs the game's own code there.\n",
                 differ.size());
}

void native_interp_ranges_test_reset() {
    std::lock_guard<std::mutex> guard(g_ranges.read_lock);
    for (auto &r : g_ranges.ranges)
        r.low = r.high = 0;
    g_ranges.quiet.low = g_ranges.quiet.high = 0;
    g_ranges.span_count = 0;
    // Back to the unread state, so the next range query parses the text again and refills the
    // slots from 0.
    g_ranges.count.store(-1);
}
