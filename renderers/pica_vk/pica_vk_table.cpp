// The process-wide pipeline table and its compile threads. Lookups and
// insertions are made by the GX thread only (and by the preload set-up before
// the preload threads run); the compile and preload threads only claim
// entries that exist and write their pipeline and ready fields. A draw that
// cannot go on without an entry claims it too, or waits for its builder.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_disk_cache.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"

namespace {

EnvSwitch s_threads{"TRV_VK_PIPE_THREADS"};
EnvSwitch s_trace{"TRV_VK_PIPE_TRACE"};

constexpr uint32_t kRing = kPipelineEntriesMax + 1;
constexpr int kThreadsDefault = 3;
constexpr int kThreadsMax = 16;
// How long emptying the table waits for builds still running.
constexpr int kPipelinesQuietMs = 10000;
std::atomic<int> g_quiet_ms{kPipelinesQuietMs};

struct Table {
    PipelineEntry entries[kPipelineEntriesMax];
    uint32_t slots[kPipelineSlots]; // 0 empty, else entry index + 1
    std::atomic<int> count;
    uint64_t uses;
    int full_reported;
};

struct Queue {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable built; // an entry became ready
    uint32_t ring[kRing];
    uint32_t head, tail;
    std::atomic<int> pending; // queued or being built
    int started;
    std::atomic<int> running; // compile threads that started
};

struct Preload {
    const uint32_t *list;
    uint32_t length;
    std::atomic<uint32_t> cursor;
    std::atomic<int> running;
    std::atomic<int> leaving;
    int64_t start_ns;
    uint32_t vertex_shaders;
};

// Never destroyed: the compile threads are detached and live to the end.
Table &table() {
    static Table *t = new Table();
    return *t;
}
Queue &queue() {
    static Queue *q = new Queue();
    return *q;
}
Preload &preload() {
    static Preload *p = new Preload();
    return *p;
}

std::atomic<PicaVkPipelineBuilder> g_builder{nullptr};
std::atomic<int> g_thread_refusals{0};

VkPipeline build(const PipelineKey &key) {
    PicaVkPipelineBuilder fn = g_builder.load(std::memory_order_acquire);
    return fn ? fn(key) : pica_vk_build_pipeline(key);
}

void finish(PipelineEntry &e, VkPipeline p) {
    e.pipeline = p;
    e.ready.store(1, std::memory_order_release);
    if (!p)
        pica_vk_disk_cache_pipeline_failed(e.key);
    // The saver lists only ready entries: one still compiling at the last
    // list would otherwise never be saved. Preloaded ones are listed anyway.
    else if (!e.preload)
        pica_vk_caches_dirty();
}

// One builder per entry: a compile or preload thread, or the GX thread when
// a draw cannot go on without it.
bool claim(PipelineEntry &e) {
    int free = 0;
    return e.claimed.compare_exchange_strong(free, 1, std::memory_order_acq_rel);
}

// Wakes a draw waiting for this entry; the lock orders the ready flag before
// the waiter's test of it.
void finish_and_tell(PipelineEntry &e, VkPipeline p) {
    finish(e, p);
    Queue &q = queue();
    { std::lock_guard<std::mutex> lock(q.lock); }
    q.built.notify_all();
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A build the GX thread waits for: counted and timed as on the spot and as
// the open batch's work.
VkPipeline build_on_the_spot(const PipelineKey &key) {
    const char *prev = activity_set(1, "compiling a pipeline it needs at once");
    int64_t start = now_ns();
    VkPipeline p = build(key);
    int64_t ns = now_ns() - start;
    activity_set(1, prev);
    PicaVkPipelineStats &st = pica_vk_pipeline_stats();
    st.on_spot_count.fetch_add(1, std::memory_order_relaxed);
    st.on_spot_us.fetch_add(static_cast<uint64_t>(ns / 1000), std::memory_order_relaxed);
    pica_vk_batch_note(kWorkPipeline, ns);
    if (env_switch_set(s_trace)) {
        const PicaVkSurface *color = pica_vk_cache().color;
        std::fprintf(stderr, "vk: pipeline compiled on the spot for target %08x\n", color ? color->address : 0u);
    }
    return p;
}

void *compile_thread(void *) {
    Queue &q = queue();
    Table &t = table();
    for (;;) {
        uint32_t index;
        {
            std::unique_lock<std::mutex> lock(q.lock);
            q.wake.wait(lock, [&] { return q.head != q.tail; });
            index = q.ring[q.head];
            q.head = (q.head + 1) % kRing;
        }
        PipelineEntry &e = t.entries[index];
        // Taken already by a draw that could not wait for its turn.
        if (claim(e))
            finish_and_tell(e, build(e.key));
        q.pending.fetch_sub(1, std::memory_order_acq_rel);
    }
    return nullptr;
}

void start_threads(Queue &q) {
    int count = pica_vk_pipe_thread_count();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int refusals = g_thread_refusals.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        int rc = i < refusals ? EAGAIN : pthread_create(&thread, &attr, compile_thread, nullptr);
        if (rc != 0) {
            std::fprintf(stderr, "pica_vk: a pipeline compile thread could not start: %s\n", std::strerror(rc));
            continue;
        }
        q.running.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_attr_destroy(&attr);
    std::fprintf(stderr, "pica_vk: %d pipeline compile threads\n", count);
}

void enqueue(uint32_t index, int urgent) {
    Queue &q = queue();
    if (!q.started) {
        q.started = 1;
        start_threads(q);
    }
    PipelineEntry &e = table().entries[index];
    // With no thread to take it, a queued key would stay unbuilt for good,
    // and so would every draw waiting for it.
    if (q.running.load(std::memory_order_relaxed) == 0) {
        int64_t start = now_ns();
        claim(e);
        finish(e, build(e.key));
        pica_vk_batch_note(kWorkPipeline, now_ns() - start);
        return;
    }
    q.pending.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard<std::mutex> lock(q.lock);
        if (urgent) {
            q.head = (q.head + kRing - 1) % kRing;
            q.ring[q.head] = index;
        } else {
            q.ring[q.tail] = index;
            q.tail = (q.tail + 1) % kRing;
        }
    }
    q.wake.notify_one();
}

// A lookup counts as a use; the preload's set-up does not.
PipelineEntry *find(const PipelineKey &key, uint32_t *slot_out, bool use = true) {
    Table &t = table();
    uint32_t slot = pica_vk_key_hash(key) & (kPipelineSlots - 1);
    while (t.slots[slot]) {
        PipelineEntry &e = t.entries[t.slots[slot] - 1];
        if (std::memcmp(&e.key, &key, sizeof key) == 0) {
            if (use)
                e.last_use = ++t.uses;
            *slot_out = slot;
            return &e;
        }
        slot = (slot + 1) & (kPipelineSlots - 1);
    }
    *slot_out = slot;
    return nullptr;
}

} // namespace

void pica_vk_generic_key(const PipelineKey &key, PipelineKey *out) {
    std::memcpy(out, &key, sizeof key);
    std::memset(&out->fs, 0, sizeof out->fs);
}

int pica_vk_pipe_thread_count() {
    long long n = env_switch_int(s_threads, kThreadsDefault);
    return n < 1 ? kThreadsDefault : n > kThreadsMax ? kThreadsMax : static_cast<int>(n);
}

uint32_t pica_vk_fnv1a(const uint8_t *bytes, size_t length, uint32_t seed) {
    uint32_t h = seed;
    for (size_t i = 0; i < length; ++i) {
        h ^= bytes[i];
        h *= 0x01000193u;
    }
    return h;
}

uint32_t pica_vk_key_hash(const PipelineKey &key) {
    // Word by word, in two lanes with no dependency between them: every draw
    // looks its key up. The value only places entries in this process's
    // table; the cache files store keys, never their hash.
    constexpr size_t kWords = sizeof(PipelineKey) / 8;
    static_assert(sizeof(PipelineKey) % 16 == 0);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&key);
    uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full;
    for (size_t i = 0; i < kWords; i += 2) {
        uint64_t x, y;
        std::memcpy(&x, p + 8 * i, 8);
        std::memcpy(&y, p + 8 * i + 8, 8);
        a = (a ^ x) * 0x100000001B3ull;
        b = (b ^ y) * 0x100000001B3ull;
        a ^= a >> 29;
        b ^= b >> 29;
    }
    // The slot is the low bits: fold the high ones down.
    uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ull);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

namespace {

bool table_full(Table &t, int count) {
    if (count < static_cast<int>(kPipelineEntriesMax))
        return false;
    if (!t.full_reported) {
        t.full_reported = 1;
        std::fprintf(stderr, "pica_vk: the pipeline table is full (%d): new effects draw with their generic pipeline\n",
                     static_cast<int>(kPipelineEntriesMax));
    }
    return true;
}

PipelineEntry &add_entry(Table &t, int count, uint32_t slot, const PipelineKey &key, uint64_t last_use, int preload) {
    PipelineEntry &e = t.entries[count];
    std::memcpy(&e.key, &key, sizeof key);
    e.last_use = last_use;
    e.pipeline = VK_NULL_HANDLE;
    e.on_the_spot = VK_NULL_HANDLE;
    e.on_the_spot_tried = 0;
    e.preload = preload;
    e.ready.store(0, std::memory_order_relaxed);
    e.claimed.store(0, std::memory_order_relaxed);
    t.count.store(count + 1, std::memory_order_relaxed);
    t.slots[slot] = static_cast<uint32_t>(count + 1);
    return e;
}

} // namespace

PipelineEntry *pica_vk_pipeline_get(const PipelineKey &key, int build_now, int urgent) {
    Table &t = table();
    uint32_t slot;
    if (PipelineEntry *e = find(key, &slot))
        return e;
    int count = t.count.load(std::memory_order_relaxed);
    if (table_full(t, count))
        return nullptr;
    PipelineEntry &e = add_entry(t, count, slot, key, ++t.uses, 0);
    pica_vk_caches_dirty();
    if (build_now) {
        claim(e);
        finish(e, build_on_the_spot(key));
        return &e;
    }
    enqueue(static_cast<uint32_t>(count), urgent);
    return &e;
}

VkPipeline pica_vk_pipeline_on_the_spot(PipelineEntry *entry) {
    if (!entry->on_the_spot_tried) {
        entry->on_the_spot_tried = 1;
        entry->on_the_spot = build_on_the_spot(entry->key);
    }
    return entry->on_the_spot;
}

VkPipeline pica_vk_pipeline_wait(PipelineEntry *entry) {
    if (entry->ready.load(std::memory_order_acquire))
        return entry->pipeline;
    if (claim(*entry)) {
        finish_and_tell(*entry, build_on_the_spot(entry->key));
        return entry->pipeline;
    }
    // A compile or preload thread builds it now; its build ends.
    const char *prev = activity_set(1, "compiling a pipeline it needs at once");
    {
        Queue &q = queue();
        std::unique_lock<std::mutex> lock(q.lock);
        q.built.wait(lock, [&] { return entry->ready.load(std::memory_order_acquire) != 0; });
    }
    activity_set(1, prev);
    return entry->pipeline;
}

namespace {

// Ready when the key's own pipeline is or, for a specialised key, its
// generic variant; `lookup(key, generic)` gives the entry of either.
template <typename Lookup> int ready_or_generic(const PipelineKey &key, Lookup lookup) {
    const PipelineEntry *e = lookup(key, 0);
    if (e && e->ready.load(std::memory_order_acquire))
        return 1;
    if (key.fs.w[kScOn] != 1)
        return 0;
    PipelineKey generic;
    pica_vk_generic_key(key, &generic);
    const PipelineEntry *g = lookup(generic, 1);
    return g && g->ready.load(std::memory_order_acquire) ? 1 : 0;
}

} // namespace

int pica_vk_pipeline_ready(const PipelineKey &key) {
    return ready_or_generic(key, [](const PipelineKey &k, int generic) { return pica_vk_pipeline_get(k, 0, generic); });
}

int pica_vk_pipeline_ready_now(const PipelineKey &key) {
    return ready_or_generic(key, [](const PipelineKey &k, int) {
        uint32_t slot;
        return static_cast<const PipelineEntry *>(find(k, &slot, false));
    });
}

int pica_vk_pipeline_preload_add(const PipelineKey &key) {
    Table &t = table();
    uint32_t slot;
    if (find(key, &slot, false))
        return -1;
    int count = t.count.load(std::memory_order_relaxed);
    if (table_full(t, count))
        return -1;
    add_entry(t, count, slot, key, 0, 1);
    return count;
}

const PipelineEntry *pica_vk_pipeline_entry(int index) {
    Table &t = table();
    return index >= 0 && index < t.count.load(std::memory_order_relaxed) ? &t.entries[index] : nullptr;
}

int pica_vk_pipeline_entries() { return table().count.load(std::memory_order_relaxed); }

PicaVkPipelineStats &pica_vk_pipeline_stats() {
    static PicaVkPipelineStats *s = new PicaVkPipelineStats();
    return *s;
}

void pica_vk_preload_set(const uint32_t *list, uint32_t length, uint32_t vertex_shaders, int64_t start_ns) {
    Preload &p = preload();
    p.list = list;
    p.length = length;
    p.vertex_shaders = vertex_shaders;
    p.cursor.store(0, std::memory_order_relaxed);
    p.start_ns = start_ns;
}

void pica_vk_preload_begin_thread() { preload().running.fetch_add(1, std::memory_order_relaxed); }
void pica_vk_preload_cancel_thread() { preload().running.fetch_sub(1, std::memory_order_relaxed); }

void *pica_vk_preload_thread(void *) {
    Preload &p = preload();
    Table &t = table();
    thread_lower_priority();
    for (;;) {
        uint32_t i = p.cursor.fetch_add(1, std::memory_order_relaxed);
        if (i >= p.length)
            break;
        PipelineEntry &e = t.entries[p.list[i]];
        if (claim(e))
            finish_and_tell(e, build(e.key));
    }
    // Counted as leaving until its line is out, so that a wait for the end
    // sees the line too.
    p.leaving.fetch_add(1);
    if (p.running.fetch_sub(1) == 1)
        std::fprintf(stderr,
                     "pica_vk: preloaded %u vertex shaders and %d pipelines in %.0f ms (built while the game went on)\n",
                     p.vertex_shaders, static_cast<int>(p.length), static_cast<double>(now_ns() - p.start_ns) / 1e6);
    p.leaving.fetch_sub(1);
    return nullptr;
}

void *pica_vk_pipeline_thread(void *arg) { return compile_thread(arg); }

// ---- Tests ----

void pica_vk_test_set_pipeline_builder(PicaVkPipelineBuilder fn) { g_builder.store(fn, std::memory_order_release); }

void pica_vk_test_refuse_compile_threads(int count) { g_thread_refusals.store(count, std::memory_order_relaxed); }

int pica_vk_test_preload_running() {
    Preload &p = preload();
    int running = p.running.load();
    return running + p.leaving.load();
}

int pica_vk_test_compile_threads() { return queue().running.load(std::memory_order_relaxed); }

void pica_vk_test_set_pipelines_quiet_ms(int ms) {
    g_quiet_ms.store(ms > 0 ? ms : kPipelinesQuietMs, std::memory_order_relaxed);
}

void pica_vk_test_pipeline_wait() {
    while (queue().pending.load(std::memory_order_acquire) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int pica_vk_test_pipeline_slot(const PipelineKey &key) {
    uint32_t slot;
    Table &t = table();
    uint64_t uses = t.uses;
    PipelineEntry *e = find(key, &slot);
    t.uses = uses;
    return e ? static_cast<int>(slot) : -1;
}

namespace {

// 0 once no build is queued or running and no preload thread is left,
// within about ms; else -1.
int pipelines_quiet(int ms) {
    Preload &p = preload();
    for (int waited = 0;; ++waited) {
        if (queue().pending.load(std::memory_order_acquire) == 0 && p.running.load() + p.leaving.load() == 0)
            return 0;
        if (waited >= ms)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

void pica_vk_pipelines_destroy() {
    // A build still running writes into the entries emptied below: one that
    // never ends (a driver hung in it) leaves them as they are.
    int quiet_ms = g_quiet_ms.load(std::memory_order_relaxed);
    if (pipelines_quiet(quiet_ms) != 0) {
        std::fprintf(stderr, "pica_vk: pipeline builds still running after %.1f s (a driver hang?): the pipeline "
                             "table is left as it is\n",
                     quiet_ms / 1000.0);
        return;
    }
    Table &t = table();
    std::memset(t.slots, 0, sizeof t.slots);
    VkDevice d = pica_vk_state().device;
    bool real = g_builder.load(std::memory_order_acquire) == nullptr && d;
    for (int i = 0; i < t.count.load(std::memory_order_relaxed); ++i) {
        if (real && t.entries[i].pipeline)
            vkDestroyPipeline(d, t.entries[i].pipeline, nullptr);
        if (real && t.entries[i].on_the_spot)
            vkDestroyPipeline(d, t.entries[i].on_the_spot, nullptr);
        t.entries[i].ready.store(0, std::memory_order_relaxed);
        t.entries[i].claimed.store(0, std::memory_order_relaxed);
        t.entries[i].pipeline = VK_NULL_HANDLE;
        t.entries[i].on_the_spot = VK_NULL_HANDLE;
        t.entries[i].on_the_spot_tried = 0;
    }
    t.count.store(0, std::memory_order_relaxed);
    t.uses = 0;
    t.full_reported = 0;
    if (real)
        pica_vk_pipeline_parts_destroy();
}

void pica_vk_test_pipeline_table_reset() { pica_vk_pipelines_destroy(); }
