/*
 * Opens a recompiled module, checks its descriptor and files its shards into two structures: an
 * array with one slot per guest word for ARM entries and a hash map keyed by address for Thumb
 * entries. A lookup finds nothing while no module is accepted, lets interpreted ranges win over
 * native code, and consults the tables last. The state is process-wide and lookups read it without
 * a lock, so loading and removing must be over before guest threads run.
 */
#include "native/native_loader.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/kernel.h"
#include "kordyn_build.h"
#include "native/hooks.h"
#include "native/interp_ranges.h"

namespace {

// 2^20 pages of 4096 bytes cover the whole 32-bit guest address space.
constexpr size_t kGuestPages = 1u << 20;

// Set once on the main thread before any guest thread exists; deliberately
// leaked so that exit() during a failed start cannot race a destructor.
struct NativeLoaderState {
    const NativeModule *module = nullptr;
    const RegionSpan *spans = nullptr;
    uint32_t span_count = 0;
    size_t entry_count = 0;
    std::vector<NativeFn> arm_table;
    std::unordered_map<uint32_t, NativeFn> thumb_map;
    std::mutex page_table_lock;
    void **page_table = nullptr;
};

NativeLoaderState &loader() {
    static NativeLoaderState *state = new NativeLoaderState;
    return *state;
}

bool digest_matches(const char *digest) {
    char theirs[65];
    std::memcpy(theirs, digest, 64);
    theirs[64] = '\0';
    return std::strncmp(theirs, KD_BUILD_FINGERPRINT, 64) == 0;
}

bool descriptor_accepted(const NativeModule *m) {
    return m && m->abi_version == KD_ABI_VERSION && m->context_size == KD_GUEST_CONTEXT_SIZE &&
           digest_matches(m->tool_digest);
}

// A bare name would make dlopen search the system's library folders.
std::string dlopen_path(const char *path) {
    if (std::strchr(path, '/'))
        return path;
    return std::string("./") + path;
}

} // namespace

void **native_page_table() {
    NativeLoaderState &st = loader();
    std::lock_guard<std::mutex> guard(st.page_table_lock);
    // Before guest memory is reserved nothing is cached: the call returns null and a later one
    // builds the table.
    if (!st.page_table && guest_base) {
        auto **table = new void *[kGuestPages];
        for (size_t i = 0; i < kGuestPages; i++)
            table[i] = guest_base + i * 4096;
        st.page_table = table;
    }
    return st.page_table;
}

int native_load_module(const char *path) {
    NativeLoaderState &st = loader();
    void *lib = dlopen(dlopen_path(path).c_str(), RTLD_NOW);
    if (!lib) {
        const char *err = dlerror();
        std::fprintf(stderr, "native: cannot load %s (%s)\n", path, err ? err : "?");
        return -1;
    }
    auto module_fn = reinterpret_cast<KdAotModuleFn>(dlsym(lib, "kd_aot_module"));
    auto spans_fn = reinterpret_cast<KdAotRegionSpansFn>(dlsym(lib, "kd_aot_region_spans"));

    // The descriptor first: a module of another interface may give the spans
    // export another signature, and nothing of it may run.
    const NativeModule *m = module_fn ? module_fn() : nullptr;
    if (!descriptor_accepted(m)) {
        std::fprintf(stderr, "native: %s was built for another version of the recompiler\n", path);
        // An earlier accepted module is dropped here too, whereas a failed dlopen leaves it in
        // place.
        st.module = nullptr;
        return -1; // the library stays open
    }
    st.spans = nullptr;
    st.span_count = 0;
    if (spans_fn) {
        uint32_t count = 0;
        st.spans = spans_fn(&count);
        st.span_count = st.spans ? count : 0;
    }

    // The extra slot serves a size that is not a multiple of 4: with code_size 10, offset 8 lands
    // in slot 2, which 10 / 4 = 2 slots would not hold.
    st.arm_table.assign(m->code_size / 4 + 1, nullptr);
    st.thumb_map.clear();
    size_t entries = 0;
    for (uint32_t s = 0; s < m->shard_count; s++) {
        const NativeShard &shard = m->shards[s];
        uint32_t n = shard.count ? *shard.count : 0;
        for (uint32_t i = 0; i < n; i++) {
            const NativeEntry &e = shard.entries[i];
            // An address below code_base wraps to a large offset, so the one comparison with
            // code_size rejects both sides.
            uint32_t offset = e.guest_addr - m->code_base;
            if (!e.fn || offset >= m->code_size)
                continue;
            if (e.thumb) {
                st.thumb_map.emplace(e.guest_addr, e.fn); // the first one given stays
            } else {
                // Off the word grid it would shadow the aligned pc of its slot.
                if (offset % 4 != 0)
                    continue;
                st.arm_table[offset / 4] = e.fn;
            }
            entries++;
        }
    }
    native_page_table();

    // Set after the tables are filled, because a non-null module is what lets lookups index
    // arm_table.
    st.module = m;
    st.entry_count = entries;
    std::fprintf(stderr, "native: %zu entry points in %u shards from %s\n", entries, m->shard_count,
                 path);
    native_call_trace_register();
    return 0;
}

NativeFn native_lookup(uint32_t pc, uint32_t thumb) {
    const NativeLoaderState &st = loader();
    const NativeModule *m = st.module;
    if (!m || native_interp_range_test(pc) || pc - m->code_base >= m->code_size)
        return nullptr;
    if (thumb) {
        auto it = st.thumb_map.find(pc);
        return it == st.thumb_map.end() ? nullptr : it->second;
    }
    // Dividing would round a misaligned pc down to its neighbour: offset 6 would give slot 1, the
    // entry of offset 4.
    if (pc % 4 != 0)
        return nullptr;
    return st.arm_table[(pc - m->code_base) / 4];
}

NativeFn native_lookup_span(uint32_t pc, uint32_t thumb, uint32_t *low, uint32_t *high) {
    const NativeModule *m = loader().module;
    if (!m) {
        *low = 0;
        *high = 0xFFFFFFFFu;
        return nullptr;
    }
    if (native_interp_range_find(pc, low, high))
        return nullptr;
    // Summed in 64 bits, so code reaching the top of the address space does not wrap to an end of
    // 0.
    uint64_t code_end = static_cast<uint64_t>(m->code_base) + m->code_size;
    if (pc < m->code_base) {
        *low = 0;
        *high = m->code_base;
        return nullptr;
    }
    if (pc >= code_end) {
        *low = static_cast<uint32_t>(code_end);
        *high = 0xFFFFFFFFu;
        return nullptr;
    }
    *low = *high = pc;
    // Inside the code a miss proves nothing about the next address or the other state, so the span
    // is empty and the run loop asks again at each step.
    return native_lookup(pc, thumb);
}

bool native_has_entry(uint32_t address) {
    const NativeLoaderState &st = loader();
    const NativeModule *m = st.module;
    if (!m)
        return false;
    uint32_t a = address & ~1u;
    if (native_interp_range_test(a) || a - m->code_base >= m->code_size)
        return false;
    if (address & 1) {
        auto it = st.thumb_map.find(a);
        return it != st.thumb_map.end() && it->second;
    }
    if (a & 2)
        return false;
    return st.arm_table[(a - m->code_base) / 4] != nullptr;
}

const NativeModule *native_module() { return loader().module; }

const RegionSpan *native_spans(uint32_t *count) {
    const NativeLoaderState &st = loader();
    // A rejected load clears only module, so spans left from an earlier one are masked here.
    if (count)
        *count = st.module ? st.span_count : 0;
    return st.module ? st.spans : nullptr;
}

size_t native_entry_count() { return loader().entry_count; }

size_t native_remove_functions(const std::unordered_set<NativeFn> &functions) {
    NativeLoaderState &st = loader();
    size_t removed = 0;
    // Several addresses may share one function, so both tables are searched to the end; a cleared
    // slot reads as a miss and the run loop interprets there.
    for (NativeFn &slot : st.arm_table) {
        if (slot && functions.count(slot)) {
            slot = nullptr;
            removed++;
        }
    }
    for (auto it = st.thumb_map.begin(); it != st.thumb_map.end();) {
        if (functions.count(it->second)) {
            it = st.thumb_map.erase(it);
            removed++;
        } else {
            ++it;
        }
    }
    return removed;
}

// The page table is kept, as it depends on guest_base and not on the module.
void native_loader_test_reset() {
    NativeLoaderState &st = loader();
    st.module = nullptr;
    st.spans = nullptr;
    st.span_count = 0;
    st.entry_count = 0;
    st.arm_table.clear();
    st.thumb_map.clear();
}
