// Vulkan modules of the generated shaders: libshaderc opened at run time, the
// process-wide cache keyed by the shader key, and two compile threads that
// turn queued texts into modules while draws use the GPU interpreter.
#include <dlfcn.h>
#include <shaderc/shaderc.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_internal.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"

// Changed only with the cache mutex held, but through relaxed atomics, so a reader needs no lock.
// The counters are not a consistent snapshot of each other.
VsCompileCounts g_vs_compile_counts;

namespace {

constexpr int kCompileThreads = 2;
// Capacity of the first allocation; vsgen_cache_add doubles it from there, 64, 128, 256 and so on.
constexpr int kFirstCacheCapacity = 64;
constexpr const char *kPluginFile = "libkordyn_shaderc.so";
constexpr const char *kPluginPrefix = "kordyn_";
constexpr uint32_t kSpirvMagic = 0x07230203;

const char *const kLibraryNames[] = {"libshaderc.so.1", "libshaderc_shared.so.1", "libshaderc_shared.so",
                                     "libshaderc.so",   "shaderc_shared.dll",     "libshaderc_shared.dll"};

// start() looks these up one by one and writes the addresses straight into ShadercApi by position.
// A new entry must go in at the same place in both, because only the count is checked, not the
// order.
const char *const kEntryNames[] = {
    "shaderc_compiler_initialize",          "shaderc_compile_options_initialize",
    "shaderc_compile_options_set_optimization_level", "shaderc_compile_options_set_target_env",
    "shaderc_compile_into_spv",             "shaderc_result_get_length",
    "shaderc_result_get_bytes",             "shaderc_result_get_compilation_status",
    "shaderc_result_get_error_message",     "shaderc_result_release"};

// In the order of kEntryNames.
struct ShadercApi {
    shaderc_compiler_t (*compiler_initialize)();
    shaderc_compile_options_t (*options_initialize)();
    void (*set_optimization_level)(shaderc_compile_options_t, shaderc_optimization_level);
    void (*set_target_env)(shaderc_compile_options_t, shaderc_target_env, uint32_t);
    shaderc_compilation_result_t (*compile_into_spv)(const shaderc_compiler_t, const char *, size_t,
                                                     shaderc_shader_kind, const char *, const char *,
                                                     const shaderc_compile_options_t);
    size_t (*get_length)(const shaderc_compilation_result_t);
    const char *(*get_bytes)(const shaderc_compilation_result_t);
    shaderc_compilation_status (*get_status)(const shaderc_compilation_result_t);
    const char *(*get_error)(const shaderc_compilation_result_t);
    void (*release)(shaderc_compilation_result_t);
};
// start() treats the struct as an array of void pointers. With ten names and 8-byte pointers both
// sides are 80; a name without a member would make it write past the struct.
static_assert(sizeof(ShadercApi) == sizeof(kEntryNames) / sizeof(kEntryNames[0]) * sizeof(void *));

// What one compile needs; the drawing thread's copy and each compile thread's
// own, so no compiler object is shared between threads.
struct Compiler {
    ShadercApi api;
    shaderc_compiler_t compiler;
    shaderc_compile_options_t options;
};

// Owned by the queue while linked, then by the compile thread that unlinks it, which frees both
// the text and the job.
struct VsgenJob {
    uint64_t key;
    char *text; // private copy, at least one byte
    size_t size;
    VsgenJob *next;
};

// The drawing thread's part: the start, the memo and the main compiler.
struct VsgenVkState {
    int state = -1; // -1 not tried, 0 off, 1 on
    ShadercApi api{};
    Compiler main{};
    uint32_t target = shaderc_env_version_vulkan_1_3;
    int level = 0;
    // Set only from a finished cache entry, never from a pending one, so a draw with the same key
    // as the last skips the cache mutex. A failed shader is remembered too, as a null module.
    bool memo_valid = false;
    uint64_t memo_key = 0;
    VkShaderModule memo_module = VK_NULL_HANDLE;
    uint32_t memo_drops = 0; // the drop count when the memo was taken
    // Tests only.
    std::string plugin_override;
    // Kept apart from the string because an empty override has its own meaning: open_library then
    // skips the plugin and goes on to the library names.
    bool plugin_overridden = false;
    const char *const *names_override = nullptr;
    int names_override_count = 0;
    const char *text_override = nullptr;
};
VsgenVkState g_vk;
// Dropped entries so far: a memo taken before a drop is not trusted.
std::atomic<uint32_t> g_drops{0};

// The cache; its mutex guards the array, its count and the counters.
struct VsgenCache {
    std::mutex mutex;
    // Grown with realloc, so a pointer to an entry holds only while the mutex does. Entries are
    // never removed outside the test reset; dropped ones are just marked.
    VsgenCacheEntry *entries = nullptr;
    int count = 0;
    int capacity = 0;
};
// Compile threads are detached and may still touch these at exit: made
// once, never destroyed.
VsgenCache &cache() {
    static VsgenCache *c = new VsgenCache;
    return *c;
}

// The FIFO of jobs; its mutex guards the list, the started flag, the device
// and the test counters.
struct VsgenQueue {
    // No function here holds this mutex and the cache's at the same time; keep it so, or settle
    // one order for taking them.
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle; // tests: signalled when a job ends
    VsgenJob *head = nullptr;
    VsgenJob *tail = nullptr;
    bool started = false;
    // Set together with started by the first job; the compile threads use this device for the
    // later jobs as well.
    VkDevice device = VK_NULL_HANDLE;
    uint64_t queued = 0;
    // Jobs taken off the list but not yet finished. An empty list alone does not mean idle.
    int running = 0;
};
VsgenQueue &queue() {
    static VsgenQueue *q = new VsgenQueue;
    return *q;
}

// When set, start() leaves the state at 0 and no library is opened.
EnvSwitch s_no_vsgen{"TRV_VK_NO_VSGEN"};
// When set, the drawing thread compiles with its own compiler and waits for the result instead of
// queueing a job.
EnvSwitch s_sync{"TRV_VSGEN_SYNC"};
EnvSwitch s_vk_trace{"TRV_VK_TRACE"};

// Full path of the plugin beside the running executable, or an empty string when that path can't
// be read.
std::string plugin_path() {
    if (g_vk.plugin_overridden)
        return g_vk.plugin_override;
    char exe[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    // For /opt/app/run the last slash is at 8, so the first 9 characters, /opt/app/, are kept.
    // Without a slash, npos + 1 wraps to 0 and only the file name remains.
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + kPluginFile;
}

// The plugin by its full path first, then the library's own names.
void *open_library(bool *prefixed) {
    // prefixed tells start() which spelling of the entry names to look up: the plugin exports them
    // with a prefix, the system libraries without.
    std::string plugin = plugin_path();
    if (!plugin.empty()) {
        // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can be
        // tried, and not in the middle of a compile.
        if (void *h = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            *prefixed = true;
            return h;
        }
    }
    *prefixed = false;
    const char *const *names = g_vk.names_override ? g_vk.names_override : kLibraryNames;
    int count = g_vk.names_override ? g_vk.names_override_count
                                    : static_cast<int>(sizeof kLibraryNames / sizeof kLibraryNames[0]);
    for (int i = 0; i < count; i++)
        if (void *h = dlopen(names[i], RTLD_NOW | RTLD_LOCAL))
            return h;
    return nullptr;
}

// Null objects leave the compiler unusable.
bool make_compiler(const ShadercApi &api, uint32_t target, int level, Compiler *out) {
    out->api = api;
    out->compiler = api.compiler_initialize();
    out->options = api.options_initialize();
    if (!out->compiler || !out->options)
        return false;
    // The options object is set up once and then used for each compile made through this Compiler.
    api.set_target_env(out->options, shaderc_target_env_vulkan, target);
    api.set_optimization_level(out->options, static_cast<shaderc_optimization_level>(level));
    return true;
}

// Runs once, from the first vsgen_vk_shader call. The state goes to 0 before anything can fail, so
// each early return leaves the generator off and later draws don't search for the library again.
void start() {
    g_vk.state = 0;
    if (env_switch_set(s_no_vsgen))
        return;
    bool prefixed = false;
    void *lib = open_library(&prefixed);
    if (!lib) {
        fprintf(stderr, "vsgen: libshaderc not found; vertex shaders use the GPU interpreter\n");
        return;
    }
    // The library handle is not kept or closed: the function pointers stored here must stay valid
    // for the detached compile threads.
    void **slots = reinterpret_cast<void **>(&g_vk.api);
    for (size_t i = 0; i < sizeof kEntryNames / sizeof kEntryNames[0]; i++) {
        std::string name = std::string(prefixed ? kPluginPrefix : "") + kEntryNames[i];
        slots[i] = dlsym(lib, name.c_str());
        if (!slots[i]) {
            fprintf(stderr, "vsgen: libshaderc lacks %s\n", kEntryNames[i]);
            return;
        }
    }
    g_vk.target = pica_vk_vulkan11_mode() ? shaderc_env_version_vulkan_1_1 : shaderc_env_version_vulkan_1_3;
    g_vk.level = vsgen_opt_level();
    // Made even when compiling happens in the background, so a library that can't create a
    // compiler turns the generator off before a job is queued.
    if (!make_compiler(g_vk.api, g_vk.target, g_vk.level, &g_vk.main))
        return;
    g_vk.state = 1;
}

// One text into a module (0 on any failure) and, on success, a malloc'd copy
// of its SPIR-V when one could be made.
VkShaderModule compile(const Compiler &c, VkDevice device, const char *text, size_t size, uint8_t **spirv,
                       uint64_t *spirv_size) {
    *spirv = nullptr;
    *spirv_size = 0;
    // The text is passed with its size, so it needs no terminating zero; the job copies have none.
    shaderc_compilation_result_t result = c.api.compile_into_spv(c.compiler, text, size, shaderc_vertex_shader,
                                                                 "pica_vs_gen.vert", "main", c.options);
    const bool trace = env_switch_set(s_vk_trace);
    if (!result) {
        fprintf(stderr, "vsgen: compile failed: %s\n", "(no result)");
        if (trace)
            fprintf(stderr, "%.*s\n", static_cast<int>(size), text);
        return VK_NULL_HANDLE;
    }
    VkShaderModule module = VK_NULL_HANDLE;
    if (c.api.get_status(result) != shaderc_compilation_status_success) {
        // The error text belongs to the result, so it is printed before the release below.
        const char *why = c.api.get_error(result);
        fprintf(stderr, "vsgen: compile failed: %s\n", why ? why : "");
        if (trace)
            fprintf(stderr, "%.*s\n", static_cast<int>(size), text);
    } else {
        const size_t length = c.api.get_length(result);
        const char *bytes = c.api.get_bytes(result);
        VkShaderModuleCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
        info.codeSize = length;
        info.pCode = reinterpret_cast<const uint32_t *>(bytes);
        // A compile that succeeds but yields no bytes, or a module the driver refuses, ends as a
        // null module like a compile error.
        if (!bytes || length == 0 || vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS)
            module = VK_NULL_HANDLE;
        if (module != VK_NULL_HANDLE) {
            // The bytes belong to the result and go with it, so the caller gets a copy that it
            // must free. If malloc fails the module is still good; it only has no SPIR-V to hand
            // out.
            if (auto *copy = static_cast<uint8_t *>(malloc(length))) {
                memcpy(copy, bytes, length);
                *spirv = copy;
                *spirv_size = length;
            }
        }
    }
    // Both branches end here, after the last use of the error text and the bytes.
    c.api.release(result);
    return module;
}

int64_t micros_since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
}

// With the cache mutex held.
void count(VkShaderModule module, int64_t us) {
    // Failed compiles add their time as well, so compile_us divided by compiled is not the mean
    // time of a success.
    g_vs_compile_counts.compile_us.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
    if (module != VK_NULL_HANDLE)
        g_vs_compile_counts.compiled.fetch_add(1, std::memory_order_relaxed);
    else
        g_vs_compile_counts.failed.fetch_add(1, std::memory_order_relaxed);
}

// The cache mutex must be held for the call and for as long as the returned entry is used. Dropped
// entries are passed over, so a key can have a dropped entry and a newer live one behind it.
VsgenCacheEntry *find(uint64_t key) {
    VsgenCache &c = cache();
    for (int i = 0; i < c.count; i++)
        if (c.entries[i].key == key && c.entries[i].origin != kVsgenDropped)
            return &c.entries[i];
    return nullptr;
}

// The arguments are copies, so the thread never reads g_vk, which belongs to the drawing thread
// and has no lock.
void compile_thread(ShadercApi api, uint32_t target, int level) {
    thread_lower_priority();
    Compiler c{};
    if (!make_compiler(api, target, level, &c))
        return;
    VsgenQueue &q = queue();
    for (;;) {
        VsgenJob *job;
        VkDevice device;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            // Two threads share this condition and wake-ups can be spurious, so the list is
            // checked again under the lock before a job is taken.
            q.wake.wait(lock, [&] { return q.head != nullptr; });
            job = q.head;
            // Once the list is empty the tail must be cleared too; otherwise queue_job would link
            // the next job behind one that has been freed.
            q.head = job->next;
            if (!q.head)
                q.tail = nullptr;
            // Raised under the same lock that unlinks the job, so a waiter for idle can't see an
            // empty list and no running job while this one is still being compiled.
            q.running++;
            device = q.device;
        }
        const auto began = std::chrono::steady_clock::now();
        uint8_t *spirv;
        uint64_t size;
        // Compiled with no mutex held, so draws can go on using the cache and the queue meanwhile.
        VkShaderModule module = compile(c, device, job->text, job->size, &spirv, &size);
        const int64_t took_us = micros_since(began);
        if (vsgen_trace_on())
            fprintf(stderr, "vsgen: %016llx compiled in %.1f ms (background)\n",
                    static_cast<unsigned long long>(job->key), static_cast<double>(took_us) / 1000.0);
        {
            std::lock_guard<std::mutex> lock(cache().mutex);
            VsgenCache &cc = cache();
            // Searched again by key, since the array may have been moved by realloc while the
            // compile ran. Requiring pending avoids overwriting a finished or dropped entry with
            // the same key.
            VsgenCacheEntry *e = nullptr;
            for (int i = 0; i < cc.count && !e; i++)
                if (cc.entries[i].key == job->key && cc.entries[i].pending)
                    e = &cc.entries[i];
            if (e) {
                e->module = module;
                if (module != VK_NULL_HANDLE && spirv) {
                    e->spirv = spirv;
                    e->size = size;
                    // The entry owns the buffer now; cleared so that the free below does nothing.
                    // In the other cases that free releases it.
                    spirv = nullptr;
                }
                // Module and flag change under one lock, so the drawing thread sees either a
                // pending entry or the finished result. A failed compile also ends here, as a null
                // module that is not tried again.
                e->pending = 0;
            }
            count(module, took_us);
        }
        free(spirv);
        if (module != VK_NULL_HANDLE)
            pica_vk_caches_dirty();
        free(job->text);
        free(job);
        {
            // Lowered only after the cache entry is filled in, so whoever waits for idle finds the
            // results in place.
            std::lock_guard<std::mutex> lock(q.mutex);
            q.running--;
        }
        q.idle.notify_all();
    }
}

// With the queue mutex held.
void start_threads() {
    // The new threads block on the queue mutex until queue_job has linked the first job and let go
    // of it.
    for (int i = 0; i < kCompileThreads; i++) {
        try {
            std::thread(compile_thread, g_vk.api, g_vk.target, g_vk.level).detach();
        } catch (const std::system_error &e) {
            // Without any thread every shader would stay pending silently.
            fprintf(stderr, "vsgen: a compile thread could not start: %s\n", e.what());
        }
    }
}

// The cache must already hold a pending entry for the key, since that is where the compile thread
// puts the result.
void queue_job(VkDevice device, uint64_t key, const char *text, size_t size) {
    auto *job = static_cast<VsgenJob *>(malloc(sizeof(VsgenJob)));
    // malloc(0) may return null, which would look like a failed allocation; hence at least one
    // byte.
    char *copy = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (!job || !copy) {
        // The entry stays pending for good; its draws keep the interpreter.
        free(job);
        free(copy);
        return;
    }
    // The job outlives this call, so it can't point at the caller's text.
    memcpy(copy, text, size);
    *job = VsgenJob{key, copy, size, nullptr};
    VsgenQueue &q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        // The threads start with the first job, so a run that queues nothing has none.
        if (!q.started) {
            q.started = true;
            q.device = device;
            start_threads();
        }
        if (q.tail)
            q.tail->next = job;
        else
            q.head = job;
        q.tail = job;
        q.queued++;
    }
    // One job needs one thread. If both are busy the signal is lost without harm, because each
    // checks the list before it waits.
    q.wake.notify_one();
}

// Filters by shape only: at least the five-word SPIR-V header, whole 32-bit words, at most 1 GiB
// and the right magic number. A 22-byte buffer fails because 22 % 4 is 2.
bool spirv_plausible(const uint8_t *spirv, uint64_t size) {
    if (!spirv || size < 20 || size % 4 != 0 || size > (1ull << 30))
        return false;
    uint32_t magic;
    // Copied because the bytes may not be aligned. The comparison is in host byte order, so a
    // module of the other byte order is refused.
    memcpy(&magic, spirv, 4);
    return magic == kSpirvMagic;
}

} // namespace

// The caller holds the cache mutex and has checked that the key has no live entry; nothing here
// looks for duplicates. The SPIR-V is copied, so the caller keeps its buffer. If the array can't
// grow, nothing is added, and only an unchanged count shows it.
void vsgen_cache_add(uint64_t key, VkShaderModule module, const uint8_t *spirv, uint64_t size, int pending) {
    VsgenCache &c = cache();
    if (c.count == c.capacity) {
        int capacity = c.capacity ? c.capacity * 2 : kFirstCacheCapacity;
        auto *grown = static_cast<VsgenCacheEntry *>(realloc(c.entries, sizeof(VsgenCacheEntry) * capacity));
        if (!grown)
            return;
        c.entries = grown;
        c.capacity = capacity;
    }
    VsgenCacheEntry e{key, module, nullptr, 0, pending, kVsgenTranslated};
    if (spirv && size && module != VK_NULL_HANDLE) {
        if (auto *copy = static_cast<uint8_t *>(malloc(size))) {
            memcpy(copy, spirv, size);
            e.spirv = copy;
            e.size = size;
        }
    }
    c.entries[c.count++] = e;
}

// For the drawing thread, the only user of the memo. Looks in the memo, then the cache, and
// generates a text only for a key with no live entry. A null module means the draw uses the GPU
// interpreter: the generator is off, the shader failed or it is still compiling.
VkShaderModule vsgen_vk_shader(VkDevice device) {
    if (g_vk.state < 0)
        start();
    if (g_vk.state != 1)
        return VK_NULL_HANDLE;
    const uint64_t key = vsgen_shader_key();
    // Read before the cache lookup. If a drop falls between the two, the memo is stored with the
    // older count, fails the comparison on the next draw and is looked up again.
    uint32_t drops = g_drops.load(std::memory_order_acquire);
    if (g_vk.memo_valid && g_vk.memo_key == key && g_vk.memo_drops == drops)
        return g_vk.memo_module;
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        if (const VsgenCacheEntry *e = find(key)) {
            // Returned without touching the memo, so the next draw looks again and picks up the
            // module once it is finished.
            if (e->pending)
                return VK_NULL_HANDLE;
            g_vk.memo_valid = true;
            g_vk.memo_key = key;
            g_vk.memo_module = e->module;
            g_vk.memo_drops = drops;
            return e->module;
        }
    }
    vsgen_set_clip_z(nullptr);
    int generated;
    const char *reason = vsgen_generate(&generated);
    if (vsgen_trace_on())
        fprintf(stderr, "vsgen: %016llx %s\n", static_cast<unsigned long long>(key), reason);
    const char *text = g_vk.text_override ? g_vk.text_override : vsgen_text();
    const size_t size = g_vk.text_override ? strlen(g_vk.text_override) : vsgen_text_size();
    if (generated < 0) {
        std::lock_guard<std::mutex> lock(cache().mutex);
        g_vs_compile_counts.failed.fetch_add(1, std::memory_order_relaxed);
        // A failure is cached as a finished entry with no module, so the key is not generated
        // again on each draw.
        vsgen_cache_add(key, VK_NULL_HANDLE, nullptr, 0, 0);
        return VK_NULL_HANDLE;
    }
    if (env_switch_set(s_sync)) {
        uint8_t *spirv;
        uint64_t spirv_size;
        const auto began = std::chrono::steady_clock::now();
        VkShaderModule module = compile(g_vk.main, device, text, size, &spirv, &spirv_size);
        const int64_t took_us = micros_since(began);
        {
            std::lock_guard<std::mutex> lock(cache().mutex);
            // No pending entry was made on this path; the finished one goes in directly. It copies
            // the SPIR-V, so the local buffer is freed below.
            vsgen_cache_add(key, module, spirv, spirv_size, 0);
            count(module, took_us);
        }
        free(spirv);
        if (module != VK_NULL_HANDLE)
            pica_vk_caches_dirty();
        return module;
    }
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        // Must come before the job is queued: a fast compile thread that found no pending entry
        // would have nowhere to put its module. It also keeps the next draw from queueing the same
        // key again.
        vsgen_cache_add(key, VK_NULL_HANDLE, nullptr, 0, 1);
    }
    queue_job(device, key, text, size);
    return VK_NULL_HANDLE;
}

// Counts pending, failed and dropped entries too: it is the upper bound for the indexes of
// vsgen_cache_get, not the number of usable shaders.
int vsgen_cache_count() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    return cache().count;
}

// Returns 0 for an index with nothing to store, so callers walk all indexes and skip those. The
// pointer stays usable after the lock is released, because growing the array does not move the
// SPIR-V buffers; only the test reset frees them.
int vsgen_cache_get(int index, uint64_t *key, const uint8_t **spirv, uint64_t *size) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    VsgenCache &c = cache();
    if (index < 0 || index >= c.count || !c.entries[index].spirv || c.entries[index].origin == kVsgenDropped)
        return 0;
    *key = c.entries[index].key;
    *spirv = c.entries[index].spirv;
    *size = c.entries[index].size;
    return 1;
}

// Takes SPIR-V saved earlier and gives back its module, unless the key already has a live entry.
// That entry wins, even when it is pending or failed and the answer is null.
VkShaderModule vsgen_cache_module(VkDevice device, uint64_t key, const uint8_t *spirv, uint64_t size) {
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        if (const VsgenCacheEntry *e = find(key))
            return e->pending ? VK_NULL_HANDLE : e->module;
    }
    // Stored SPIR-V comes from a file: what is plainly not SPIR-V never
    // reaches the driver.
    if (!spirv_plausible(spirv, size))
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = size;
    info.pCode = reinterpret_cast<const uint32_t *>(spirv);
    VkShaderModule module = VK_NULL_HANDLE;
    // The driver call runs without the cache mutex, which is why the key is looked up a second
    // time below.
    if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS || module == VK_NULL_HANDLE)
        return VK_NULL_HANDLE;
    std::lock_guard<std::mutex> lock(cache().mutex);
    if (const VsgenCacheEntry *e = find(key)) {
        // Another thread got there first; its entry stands.
        vkDestroyShaderModule(device, module, nullptr);
        return e->pending ? VK_NULL_HANDLE : e->module;
    }
    VsgenCache &c = cache();
    // A successful add puts the new entry at this index. The count is compared because an add that
    // failed leaves no entry there to mark.
    int before = c.count;
    vsgen_cache_add(key, module, spirv, size, 0);
    if (c.count > before)
        c.entries[before].origin = kVsgenStored;
    return module;
}

// Failed and pending entries hold a null module, so a null argument is turned away first; it would
// match one of them.
int vsgen_cache_key_of(VkShaderModule module, uint64_t *key) {
    if (module == VK_NULL_HANDLE)
        return 0;
    std::lock_guard<std::mutex> lock(cache().mutex);
    VsgenCache &c = cache();
    for (int i = 0; i < c.count; i++) {
        if (c.entries[i].module == module && c.entries[i].origin != kVsgenDropped) {
            *key = c.entries[i].key;
            return 1;
        }
    }
    return 0;
}

// Only entries made from stored SPIR-V can be dropped; for a module translated in this process the
// result is 0. The module is not destroyed and the entry keeps its index, but lookups pass over
// it, so the next draw with that key generates the shader anew.
int vsgen_cache_drop_stored(VkShaderModule module) {
    if (module == VK_NULL_HANDLE)
        return 0;
    std::lock_guard<std::mutex> lock(cache().mutex);
    VsgenCache &c = cache();
    for (int i = 0; i < c.count; i++) {
        if (c.entries[i].module == module && c.entries[i].origin == kVsgenStored) {
            c.entries[i].origin = kVsgenDropped;
            // Makes the drawing thread's memo stale, which could otherwise go on returning the
            // dropped module without a lookup.
            g_drops.fetch_add(1, std::memory_order_release);
            return 1;
        }
    }
    return 0;
}

// Returns the full number even when it exceeds max: with five modules and max 3, three are written
// and 5 is returned, so the caller can tell that its array was too small.
int vsgen_cache_module_keys(VsgenModuleKey *out, int max) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    VsgenCache &c = cache();
    int n = 0;
    for (int i = 0; i < c.count; i++) {
        if (c.entries[i].module == VK_NULL_HANDLE || c.entries[i].origin == kVsgenDropped)
            continue;
        if (n < max)
            out[n] = {c.entries[i].module, c.entries[i].key};
        ++n;
    }
    return n;
}

// The library override, the queue's threads and its job count survive a reset; a test must restore
// the override itself.
void vsgen_vk_test_reset(VkDevice device) {
    VsgenQueue &q = queue();
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        // Waits for the jobs first, since a compile thread could otherwise add a module to the
        // emptied cache's counters or look for an entry that is gone.
        q.idle.wait(lock, [&] { return q.head == nullptr && q.running == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        VsgenCache &c = cache();
        for (int i = 0; i < c.count; i++) {
            if (device != VK_NULL_HANDLE && c.entries[i].module != VK_NULL_HANDLE)
                vkDestroyShaderModule(device, c.entries[i].module, nullptr);
            free(c.entries[i].spirv);
        }
        // The array and its capacity are kept for the next entries.
        c.count = 0;
        g_vs_compile_counts.compiled.store(0, std::memory_order_relaxed);
        g_vs_compile_counts.failed.store(0, std::memory_order_relaxed);
        g_vs_compile_counts.compile_us.store(0, std::memory_order_relaxed);
    }
    // The library's entries we take can free no compiler, so the next start's
    // would orphan this one: it stays reachable for the process's life.
    static std::vector<Compiler> *retired = new std::vector<Compiler>();
    if (g_vk.main.compiler || g_vk.main.options)
        retired->push_back(g_vk.main);
    g_vk.main = {};
    // Makes the next vsgen_vk_shader call run start() again, with the overrides then in force.
    g_vk.state = -1;
    g_vk.memo_valid = false;
    g_vk.text_override = nullptr;
}

// Takes effect at the next start(), so a running state needs a reset as well. The plugin path is
// copied, but the names are kept by pointer and must live until that start.
void vsgen_vk_test_set_library(const char *plugin, const char *const *names, int count) {
    g_vk.plugin_overridden = plugin != nullptr;
    g_vk.plugin_override = plugin ? plugin : "";
    g_vk.names_override = names;
    g_vk.names_override_count = count;
}

// Kept by pointer, so the text must live as long as it is in use; null goes back to the generated
// text. It is still cached under the current shader's key.
void vsgen_vk_test_set_text(const char *text) { g_vk.text_override = text; }

int vsgen_vk_test_state() { return g_vk.state; }

// Counts since the process began, so tests should compare two readings.
uint64_t vsgen_vk_test_jobs_queued() {
    std::lock_guard<std::mutex> lock(queue().mutex);
    return queue().queued;
}

void vsgen_vk_test_wait_idle() {
    VsgenQueue &q = queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    q.idle.wait(lock, [&] { return q.head == nullptr && q.running == 0; });
}
