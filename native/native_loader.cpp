#include "native/native_loader.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/guest_memory.h"
#include "kordyn_build.h"

namespace {

constexpr size_t kGuestPages = 1u << 20;

// Set once on the main thread before any guest thread exists; deliberately
// leaked so that exit() during a failed start cannot race a destructor.
struct NativeLoaderState {
    const NativeModule *module = nullptr;
    const RegionSpan *spans = nullptr;
    uint32_t span_count = 0;
    std::vector<NativeFn> arm_table;
    std::unordered_map<uint32_t, NativeFn> thumb_map;
    std::vector<void *> page_table;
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

// A bare name would make dlopen search the system's library folders.
std::string dlopen_path(const char *path) {
    if (std::strchr(path, '/'))
        return path;
    return std::string("./") + path;
}

} // namespace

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
    if (spans_fn) {
        uint32_t count = 0;
        st.spans = spans_fn(&count);
        st.span_count = st.spans ? count : 0;
    }

    const NativeModule *m = module_fn ? module_fn() : nullptr;
    if (!m || m->abi_version != KD_ABI_VERSION || m->context_size != KD_GUEST_CONTEXT_SIZE ||
        !digest_matches(m->tool_digest)) {
        std::fprintf(stderr, "native: %s was built for another version of the recompiler\n", path);
        st.module = nullptr;
        return -1; // the library stays open
    }

    st.arm_table.assign(m->code_size / 4 + 1, nullptr);
    size_t entries = 0;
    for (uint32_t s = 0; s < m->shard_count; s++) {
        const NativeShard &shard = m->shards[s];
        uint32_t n = shard.count ? *shard.count : 0;
        for (uint32_t i = 0; i < n; i++) {
            const NativeEntry &e = shard.entries[i];
            if (!e.fn || e.guest_addr - m->code_base >= m->code_size)
                continue;
            if (e.thumb)
                st.thumb_map.emplace(e.guest_addr, e.fn); // the first one given stays
            else
                st.arm_table[(e.guest_addr - m->code_base) / 4] = e.fn;
            entries++;
        }
    }

    st.page_table.resize(kGuestPages);
    for (size_t i = 0; i < kGuestPages; i++)
        st.page_table[i] = guest_base ? guest_base + i * 4096 : nullptr;

    st.module = m;
    std::fprintf(stderr, "native: %zu entry points in %u shards from %s\n", entries, m->shard_count,
                 path);
    return 0;
}

NativeFn native_lookup(uint32_t pc, uint32_t thumb) {
    const NativeLoaderState &st = loader();
    const NativeModule *m = st.module;
    if (!m || pc - m->code_base >= m->code_size)
        return nullptr;
    if (thumb) {
        auto it = st.thumb_map.find(pc);
        return it == st.thumb_map.end() ? nullptr : it->second;
    }
    if (pc % 4 != 0)
        return nullptr;
    return st.arm_table[(pc - m->code_base) / 4];
}

bool native_has_entry(uint32_t address) {
    const NativeLoaderState &st = loader();
    const NativeModule *m = st.module;
    if (!m)
        return false;
    uint32_t a = address & ~1u;
    if (a - m->code_base >= m->code_size)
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

void **native_page_table() { return loader().page_table.data(); }
