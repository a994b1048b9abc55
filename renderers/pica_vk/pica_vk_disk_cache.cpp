// The shader and pipeline disk caches: their two file formats, the reading
// at start with the preload, and the saver thread that the list end wakes.
// The saver's list, flag and start are guarded by the saver mutex (a leaf);
// the two changed flags are exchanged atomically.
#include "renderers/pica_vk/pica_vk_disk_cache.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gpu/pica_vsgen/vsgen.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/file_io.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_dump.h"

namespace {

EnvSwitch s_no_preload{"TRV_NO_PRELOAD"};
EnvSwitch s_hitch{"TRV_HITCH"};

const char kShaderFile[] = "trv_shaders.bin";
const char kPipelineFile[] = "trv_pipelines.bin";
constexpr double kSaveEveryMs = 5000;
// Far above any real file; a bigger one is read as far as this.
constexpr size_t kShaderFileReadMax = size_t{1} << 30;
constexpr size_t kPipelineFileMax = size_t{256} << 20;

// Behind the saver mutex, except the two flags.
struct SaverState {
    PicaVkSaverItem *list;
    uint32_t length;
    int save_pipeline_cache;
    // Taken on the GX thread with the request: the saver reads no renderer
    // state of its own.
    char tag[kShaderFileTag];
    VkDevice device;
    VkPipelineCache pipeline_cache;
    int started;
    int requested;
    double last_request_ms;
    std::atomic<int> caches_changed;
};

// Never destroyed: the saver thread is detached.
SaverState &saver_state() {
    static SaverState *s = new SaverState();
    return *s;
}

// The preload list outlives the start: the preload threads read it.
uint32_t g_preload_list[kPipelineEntriesMax];
std::atomic<int> g_fake_cpus{0};
std::atomic<int> g_saves{1};

struct CacheShaders final : PicaVkShaderSource {
    int count() override { return vsgen_cache_count(); }
    int get(int index, uint64_t *key, const uint8_t **spirv, uint64_t *size) override {
        return vsgen_cache_get(index, key, spirv, size);
    }
};

double ms_now() { return static_cast<double>(mono_now_ns()) / 1e6; }

// The file is replaced only when every shader counted was written.
void save_shaders(PicaVkSaverItem *list, uint32_t length, const char *tag) {
    std::qsort(list, length, sizeof *list, pica_vk_cache_order);
    if (length > kSaverItemsMax)
        length = kSaverItemsMax;
    CacheShaders shaders;
    std::vector<uint8_t> bytes;
    if (pica_vk_shader_file_bytes(tag, shaders, list, length, &bytes))
        video_write_file_replacing(kShaderFile, bytes.data(), bytes.size());
}

void save_pipeline_cache(VkDevice device, VkPipelineCache cache) {
    if (!device || !cache)
        return;
    size_t size = 0;
    if (vkGetPipelineCacheData(device, cache, &size, nullptr) != VK_SUCCESS || size == 0)
        return;
    std::vector<uint8_t> data(size);
    VkResult r = vkGetPipelineCacheData(device, cache, &size, data.data());
    // VK_INCOMPLETE: the cache grew between the two calls; the old file is
    // kept rather than one without the newest pipelines.
    if (r != VK_SUCCESS || size == 0)
        return;
    video_write_file_replacing(kPipelineFile, data.data(), size);
}

void *saver_thread(void *) {
    thread_lower_priority();
    PicaVkSaver &sv = pica_vk_saver();
    SaverState &st = saver_state();
    for (;;) {
        PicaVkSaverItem *list;
        uint32_t length;
        int pipelines;
        char tag[kShaderFileTag];
        VkDevice device;
        VkPipelineCache cache;
        {
            std::unique_lock<std::mutex> lock(sv.lock);
            sv.done.wait(lock, [&] { return sv.busy != 0; });
            list = st.list;
            length = st.length;
            pipelines = st.save_pipeline_cache;
            std::memcpy(tag, st.tag, sizeof tag);
            device = st.device;
            cache = st.pipeline_cache;
            st.list = nullptr;
            st.length = 0;
            st.save_pipeline_cache = 0;
        }
        double began = ms_now();
        if (list)
            save_shaders(list, length, tag);
        std::free(list);
        double shaders_done = ms_now();
        if (pipelines)
            save_pipeline_cache(device, cache);
        if (env_switch_set(s_hitch))
            std::fprintf(stderr, "saver: shader seed %.1f ms, pipeline cache %.1f ms (at %.0f ms)\n",
                         shaders_done - began, ms_now() - shaders_done, began);
        {
            std::lock_guard<std::mutex> lock(sv.lock);
            sv.busy = 0;
        }
        sv.done.notify_all();
    }
    return nullptr;
}

// The translated modules' keys, looked up by module: one copy of the
// generator's cache, sorted, instead of a search of it per table entry.
struct ModuleKeys {
    std::vector<VsgenModuleKey> pairs;
    ModuleKeys() {
        int want = vsgen_cache_count();
        for (;;) {
            pairs.resize(static_cast<size_t>(want > 0 ? want : 0));
            int have = vsgen_cache_module_keys(pairs.data(), want);
            if (have <= want) {
                pairs.resize(static_cast<size_t>(have));
                break;
            }
            // Shaders were added meanwhile; take the new count.
            want = have;
        }
        std::sort(pairs.begin(), pairs.end(), [](const VsgenModuleKey &a, const VsgenModuleKey &b) {
            return reinterpret_cast<uintptr_t>(a.module) < reinterpret_cast<uintptr_t>(b.module);
        });
    }
    bool find(uint64_t module, uint64_t *key) const {
        auto at = std::lower_bound(pairs.begin(), pairs.end(), module, [](const VsgenModuleKey &p, uint64_t m) {
            return reinterpret_cast<uintptr_t>(p.module) < m;
        });
        if (at == pairs.end() || reinterpret_cast<uint64_t>(at->module) != module)
            return false;
        *key = at->key;
        return true;
    }
};

// The table's ready pipelines and preloaded entries; null when none could
// be listed (an empty list is still a list). Takes no lock but the
// generator's, once.
PicaVkSaverItem *saver_list(uint32_t *length) {
    const PicaVkState &s = pica_vk_state();
    int entries = pica_vk_pipeline_entries();
    auto *list = static_cast<PicaVkSaverItem *>(std::calloc(entries > 0 ? static_cast<size_t>(entries) : 1,
                                                            sizeof(PicaVkSaverItem)));
    if (!list)
        return nullptr;
    const ModuleKeys translated;
    uint32_t n = 0;
    for (int i = 0; i < entries; ++i) {
        const PipelineEntry *e = pica_vk_pipeline_entry(i);
        bool built = e->ready.load(std::memory_order_acquire) && e->pipeline;
        if (!built && !e->preload)
            continue;
        PicaVkSaverItem &item = list[n];
        uint64_t module = e->key.vertex_module;
        item.vertex_key = 0;
        if (module && module == reinterpret_cast<uint64_t>(s.vs_pass))
            item.kind = kVertexPass;
        else if (module && module == reinterpret_cast<uint64_t>(s.vs_interp))
            item.kind = kVertexInterp;
        else if (module && translated.find(module, &item.vertex_key))
            item.kind = kVertexTranslated;
        else
            continue;
        item.key = e->key;
        item.key.vertex_module = 0;
        item.last_use = e->last_use;
        item.index = static_cast<uint32_t>(i);
        ++n;
    }
    *length = n;
    return list;
}

bool list_wanted() { return pica_vk_preload() && !env_switch_set(s_no_preload); }

// Hands the saved records to the generator's cache and the table.
struct PreloadSink final : PicaVkShaderFileSink {
    PicaVkState &s;
    uint32_t made = 0, listed = 0;
    explicit PreloadSink(PicaVkState &state) : s(state) {}
    void shader(uint64_t key, const uint8_t *spirv, uint32_t size) override {
        if (vsgen_cache_module(s.device, key, spirv, size))
            ++made;
    }
    void pipeline(uint32_t kind, uint64_t vertex_key, const PipelineKey &stored) override {
        VkShaderModule module = kind == kVertexPass     ? s.vs_pass
                                : kind == kVertexInterp ? s.vs_interp
                                                        : vsgen_cache_module(s.device, vertex_key, nullptr, 0);
        if (!module)
            return;
        PipelineKey key = stored;
        key.vertex_module = reinterpret_cast<uint64_t>(module);
        int index = pica_vk_pipeline_preload_add(key);
        if (index >= 0 && listed < kPipelineEntriesMax)
            g_preload_list[listed++] = static_cast<uint32_t>(index);
    }
};

} // namespace

int pica_vk_disk_cache_make_pipeline_cache(PicaVkState &s) {
    std::string stored;
    bool have = read_small_file(kPipelineFile, kPipelineFileMax, true, &stored) == FileRead::ok;
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(s.physical, &props);
    int check = have ? pica_vk_pipeline_data_check(reinterpret_cast<const uint8_t *>(stored.data()), stored.size(),
                                                   props.vendorID, props.deviceID, props.pipelineCacheUUID)
                     : kPipelineDataNone;
    if (check == kPipelineDataOther)
        std::fprintf(stderr,
                     "pica_vk: trv_pipelines.bin is another GPU's or driver's: its pipelines are compiled again\n");
    VkPipelineCacheCreateInfo pc{};
    pc.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    if (check == kPipelineDataUse) {
        pc.initialDataSize = stored.size();
        pc.pInitialData = stored.data();
        if (vkCreatePipelineCache(s.device, &pc, nullptr, &s.pipeline_cache) == VK_SUCCESS)
            return 0;
        pc.initialDataSize = 0;
        pc.pInitialData = nullptr;
    }
    if (vkCreatePipelineCache(s.device, &pc, nullptr, &s.pipeline_cache) != VK_SUCCESS) {
        s.pipeline_cache = VK_NULL_HANDLE;
        return -1;
    }
    return 0;
}

void pica_vk_disk_cache_preload(PicaVkState &s) {
    if (!list_wanted())
        return;
    int64_t started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    char tag[kShaderFileTag];
    pica_vk_shader_file_tag(tag, vsgen_build_tag(), pica_vk_vulkan11_mode(), s.static_ds);
    // The header first: a file whose counts cannot fit its size is not
    // read whole.
    std::string bytes;
    struct stat st {};
    if (read_small_file(kShaderFile, kShaderFileHeader, false, &bytes) != FileRead::ok || stat(kShaderFile, &st) != 0)
        return;
    int head = pica_vk_shader_file_header(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                          static_cast<uint64_t>(st.st_size), tag);
    if (head == kShaderFileRead &&
        read_small_file(kShaderFile, kShaderFileReadMax, false, &bytes) != FileRead::ok)
        return;
    PreloadSink sink(s);
    if (head == kShaderFileRead)
        head = pica_vk_shader_file_parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), tag,
                                         s.light_spec, sink);
    if (head == kShaderFileOtherBuild) {
        std::fprintf(stderr,
                     "pica_vk: trv_shaders.bin is from another build: shaders are built when needed and saved again\n");
        return;
    }
    if (head == kShaderFileDamaged) {
        std::fprintf(stderr, "pica_vk: trv_shaders.bin failed its checks (its counts do not fit its %lld bytes): "
                             "shaders are built when needed and saved again\n",
                     static_cast<long long>(st.st_size));
        return;
    }
    pica_vk_preload_set(g_preload_list, sink.listed, sink.made, started);
    int fake = g_fake_cpus.load(std::memory_order_relaxed);
    int threads = pica_vk_preload_thread_count(sink.listed, fake > 0 ? fake : cpu_count());
    std::fprintf(stderr,
                 "pica_vk: %u vertex shaders made; %d pipelines from earlier sessions being built on %d threads "
                 "while the game goes on\n",
                 sink.made, static_cast<int>(sink.listed), threads);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int i = 0; i < threads; ++i) {
        pica_vk_preload_begin_thread();
        pthread_t thread;
        if (pthread_create(&thread, &attr, pica_vk_preload_thread, nullptr) != 0)
            pica_vk_preload_cancel_thread();
    }
    pthread_attr_destroy(&attr);
}

void pica_vk_disk_cache_list_end(double now_ms) {
    if (!g_saves.load(std::memory_order_relaxed))
        return;
    SaverState &st = saver_state();
    if (st.requested && now_ms - st.last_request_ms < kSaveEveryMs)
        return;
    bool caches = st.caches_changed.load(std::memory_order_acquire) != 0;
    if (!caches && !pica_vk_pipeline_cache_changed())
        return;
    bool with_list = caches && list_wanted();
    PicaVkSaver &sv = pica_vk_saver();
    {
        std::lock_guard<std::mutex> lock(sv.lock);
        if (sv.busy)
            return;
        if (!st.started) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            int rc = pthread_create(&thread, &attr, saver_thread, nullptr);
            pthread_attr_destroy(&attr);
            if (rc != 0)
                return;
            st.started = 1;
        }
    }
    // Built outside the saver mutex: the generator's is taken alone. Only
    // this thread sets busy, so the saver stays idle meanwhile. The mark is
    // cleared first, so that a shader made during the listing marks again.
    PicaVkSaverItem *list = nullptr;
    uint32_t length = 0;
    if (with_list) {
        st.caches_changed.store(0, std::memory_order_release);
        list = saver_list(&length);
        // Without memory for the list the shaders wait for the next try.
        if (!list)
            st.caches_changed.store(1, std::memory_order_release);
    } else {
        // With the shader file not written (preload off) a kept mark would
        // rewrite the pipeline file every 5 s for the rest of the run.
        st.caches_changed.store(0, std::memory_order_release);
    }
    pica_vk_pipeline_cache_take_changed();
    const PicaVkState &s = pica_vk_state();
    {
        std::lock_guard<std::mutex> lock(sv.lock);
        st.list = list;
        st.length = length;
        st.save_pipeline_cache = 1;
        pica_vk_shader_file_tag(st.tag, vsgen_build_tag(), pica_vk_vulkan11_mode(), s.static_ds);
        st.device = s.device;
        st.pipeline_cache = s.pipeline_cache;
        sv.busy = 1;
        st.requested = 1;
        st.last_request_ms = now_ms;
    }
    sv.done.notify_all();
}

void pica_vk_disk_cache_pipeline_failed(const PipelineKey &key) {
    const PicaVkState &s = pica_vk_state();
    auto module = reinterpret_cast<VkShaderModule>(key.vertex_module);
    if (!module || module == s.vs_pass || module == s.vs_interp || !vsgen_cache_drop_stored(module))
        return;
    std::fprintf(stderr, "pica_vk: a pipeline failed with a vertex shader from trv_shaders.bin: the shader is "
                         "translated again and not saved\n");
}

int pica_vk_caches_dirty() { return saver_state().caches_changed.exchange(1, std::memory_order_acq_rel); }

// ---- Tests ----

void pica_vk_test_set_cpu_count(int cpus) { g_fake_cpus.store(cpus, std::memory_order_relaxed); }

void pica_vk_test_allow_saves(int on) { g_saves.store(on ? 1 : 0, std::memory_order_relaxed); }

void pica_vk_test_reset_disk_caches() {
    pica_vk_saver_wait();
    SaverState &st = saver_state();
    std::lock_guard<std::mutex> lock(pica_vk_saver().lock);
    st.requested = 0;
    st.last_request_ms = 0;
    st.caches_changed.store(0, std::memory_order_relaxed);
    pica_vk_pipeline_cache_take_changed();
}
