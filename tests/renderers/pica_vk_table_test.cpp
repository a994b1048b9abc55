// The pipeline table and its compile threads with a builder that stands in
// for Vulkan: slots, the full table, the queue's order, the generic stand-in
// and the ready flag read while the threads store it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/activity.h"
#include "main/env_switch.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_surface.h"
#include "renderers/pica_vk_testing.h"

namespace {

PipelineKey key_with(uint64_t module, uint32_t word = 0) {
    PipelineKey k;
    std::memset(&k, 0, sizeof k);
    k.vertex_module = module;
    k.fs.w[kScSrc0] = word;
    if (word)
        k.fs.w[kScOn] = 1;
    return k;
}

// The builder records the keys it is handed, in order, and holds each build
// on another thread than the test's until a permit is given (a gate the
// test opens).
struct Builder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint64_t> seen;
    int permits = 1 << 30;
    // Builds on the test's own thread (the GX side): how many, and what its
    // activity slot said meanwhile.
    std::thread::id gx = std::this_thread::get_id();
    int gx_builds = 0;
    std::string gx_activity;
};
Builder *g_builder;

VkPipeline fake_build(const PipelineKey &key) {
    Builder &b = *g_builder;
    std::unique_lock<std::mutex> lock(b.lock);
    b.seen.push_back(key.vertex_module);
    if (std::this_thread::get_id() == b.gx) {
        ++b.gx_builds;
        const char *text = g_activity[1].text.load();
        b.gx_activity = text ? text : "";
    }
    b.changed.notify_all();
    if (std::this_thread::get_id() != b.gx) {
        b.changed.wait(lock, [&] { return b.permits > 0; });
        --b.permits;
    }
    // A handle that names its key; 0xBAD builds fail.
    return key.vertex_module == 0xBAD ? VK_NULL_HANDLE : reinterpret_cast<VkPipeline>(key.vertex_module + 0x1000);
}

struct PicaVkPipeTable : testing::Test {
    Builder builder;
    void SetUp() override {
        env_switch_test_clear();
        g_builder = &builder;
        pica_vk_test_set_pipeline_builder(fake_build);
        pica_vk_test_pipeline_table_reset();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(builder.lock);
            builder.permits = 1 << 30;
        }
        builder.changed.notify_all();
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_set_pipeline_builder(nullptr);
        g_builder = nullptr;
        env_switch_test_clear();
    }
    void wait_seen(size_t n) {
        std::unique_lock<std::mutex> lock(builder.lock);
        ASSERT_TRUE(builder.changed.wait_for(lock, std::chrono::seconds(10), [&] { return builder.seen.size() >= n; }))
            << "builds seen: " << builder.seen.size();
    }
};

TEST_F(PicaVkPipeTable, ThreadCountSwitch) {
    const struct {
        const char *value;
        int threads;
    } rows[] = {{nullptr, 3}, {"0", 3}, {"x", 3}, {"-2", 3}, {"1", 1}, {"16", 16}, {"40", 16}};
    for (const auto &row : rows) {
        env_switch_test_override("TRV_VK_PIPE_THREADS", row.value);
        EXPECT_EQ(pica_vk_pipe_thread_count(), row.threads) << (row.value ? row.value : "unset");
    }
}

TEST_F(PicaVkPipeTable, CollidingKeysAreBothFoundTheSecondOneFurther) {
    PipelineKey a = key_with(1);
    uint32_t slot = pica_vk_key_hash(a) & 0x7FFF;
    PipelineKey b{};
    bool found = false;
    for (uint64_t m = 2; m < 4000000 && !found; ++m) {
        b = key_with(m);
        found = (pica_vk_key_hash(b) & 0x7FFF) == slot;
    }
    ASSERT_TRUE(found);
    PipelineEntry *ea = pica_vk_pipeline_get(a, 1, 0);
    PipelineEntry *eb = pica_vk_pipeline_get(b, 1, 0);
    ASSERT_NE(ea, nullptr);
    ASSERT_NE(eb, nullptr);
    EXPECT_NE(ea, eb);
    EXPECT_EQ(pica_vk_test_pipeline_slot(a), static_cast<int>(slot));
    EXPECT_EQ(pica_vk_test_pipeline_slot(b), static_cast<int>((slot + 1) & 0x7FFF));
    EXPECT_EQ(pica_vk_pipeline_get(a, 0, 0), ea);
    EXPECT_EQ(pica_vk_pipeline_get(b, 0, 0), eb);
    EXPECT_EQ(eb->pipeline, reinterpret_cast<VkPipeline>(b.vertex_module + 0x1000));
    EXPECT_GT(eb->last_use, ea->last_use);
    EXPECT_EQ(pica_vk_pipeline_entries(), 2);
}

// The key is hashed a word at a time: a change in any one of its bytes, in
// either half of a word, still moves the key, and materials that differ in
// one combiner word spread over the table as random slots would.
TEST(PicaVkKeyHash, EveryByteCountsAndMaterialsSpread) {
    PipelineKey base = key_with(0x1234, 0x0E0F0E0F);
    std::vector<uint32_t> hashes{pica_vk_key_hash(base)};
    for (size_t i = 0; i < sizeof base; ++i)
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
            PipelineKey k = base;
            reinterpret_cast<uint8_t *>(&k)[i] ^= bit;
            hashes.push_back(pica_vk_key_hash(k));
        }
    std::vector<uint32_t> sorted = hashes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "two one-bit changes share a hash";

    // 4096 keys into 32768 slots: random placement fills about 3850.
    std::vector<bool> used(0x8000);
    int slots = 0;
    for (uint32_t m = 0; m < 4096; ++m) {
        PipelineKey k = base;
        k.fs.w[kScCmb0] = m;
        uint32_t s = pica_vk_key_hash(k) & 0x7FFF;
        slots += used[s] ? 0 : 1;
        used[s] = true;
    }
    EXPECT_GT(slots, 3700);
}

TEST_F(PicaVkPipeTable, TheFullTableSaysSoOnceAndStillFindsItsKeys) {
    for (uint32_t i = 0; i < kPipelineEntriesMax; ++i)
        ASSERT_NE(pica_vk_pipeline_get(key_with(i + 1), 1, 0), nullptr) << i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_pipeline_get(key_with(0x100000), 1, 0), nullptr);
    EXPECT_EQ(pica_vk_pipeline_get(key_with(0x100001), 1, 0), nullptr);
    PipelineEntry *old = pica_vk_pipeline_get(key_with(77), 0, 0);
    std::string text = testing::internal::GetCapturedStderr();
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->key.vertex_module, 77u);
    EXPECT_EQ(text, "pica_vk: the pipeline table is full (16384): new effects draw with their generic pipeline\n");
    EXPECT_EQ(pica_vk_pipeline_entries(), 16384);
}

TEST_F(PicaVkPipeTable, UrgentKeysGoFirstAndFailedBuildsStayReadyWithoutAPipeline) {
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    // The threads (started here if no test did yet) each take one key and
    // wait at the gate; the rest stay queued.
    int threads = 0;
    std::vector<PipelineEntry *> olds;
    olds.push_back(pica_vk_pipeline_get(key_with(100), 0, 0));
    threads = pica_vk_test_compile_threads();
    ASSERT_GE(threads, 1);
    for (int i = 1; i < threads + 3; ++i)
        olds.push_back(pica_vk_pipeline_get(key_with(100 + i), 0, 0));
    wait_seen(static_cast<size_t>(threads));
    PipelineEntry *urgent = pica_vk_pipeline_get(key_with(0xBAD), 0, 1);
    ASSERT_NE(urgent, nullptr);
    EXPECT_EQ(urgent->ready.load(), 0);
    // One permit: the thread it frees takes the front of the queue next.
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 1;
    }
    builder.changed.notify_all();
    wait_seen(static_cast<size_t>(threads) + 1);
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        EXPECT_EQ(builder.seen[static_cast<size_t>(threads)], 0xBADu);
        builder.permits = 1 << 30;
    }
    builder.changed.notify_all();
    pica_vk_test_pipeline_wait();
    EXPECT_EQ(urgent->ready.load(), 1);
    EXPECT_EQ(urgent->pipeline, VK_NULL_HANDLE);
    for (PipelineEntry *e : olds) {
        EXPECT_EQ(e->ready.load(), 1);
        EXPECT_EQ(e->pipeline, reinterpret_cast<VkPipeline>(e->key.vertex_module + 0x1000));
    }
    // Not retried: asking again builds nothing.
    size_t builds = builder.seen.size();
    EXPECT_EQ(pica_vk_pipeline_get(key_with(0xBAD), 0, 0), urgent);
    pica_vk_test_pipeline_wait();
    EXPECT_EQ(builder.seen.size(), builds);
}

// Emptying the table waits a bounded time for a build still running (one
// a hung driver never ends) and then leaves the entries it writes into.
TEST_F(PicaVkPipeTable, EmptyingTheTableWaitsForARunningBuildABoundedTime) {
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    PipelineEntry *held = pica_vk_pipeline_get(key_with(300), 0, 0);
    ASSERT_NE(held, nullptr);
    if (pica_vk_test_compile_threads() == 0)
        GTEST_SKIP() << "no compile thread";
    wait_seen(1);
    pica_vk_test_set_pipelines_quiet_ms(5);
    testing::internal::CaptureStderr();
    pica_vk_pipelines_destroy();
    std::string text = testing::internal::GetCapturedStderr();
    pica_vk_test_set_pipelines_quiet_ms(0);
    EXPECT_EQ(text, "pica_vk: pipeline builds still running after 0.0 s (a driver hang?): the pipeline table is left "
                    "as it is\n");
    EXPECT_EQ(pica_vk_pipeline_entries(), 1);
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 1 << 30;
    }
    builder.changed.notify_all();
    pica_vk_test_pipeline_wait();
    EXPECT_EQ(held->ready.load(), 1);
    testing::internal::CaptureStderr();
    pica_vk_pipelines_destroy();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(pica_vk_pipeline_entries(), 0);
}

TEST_F(PicaVkPipeTable, ASpecialisedKeyIsReadyThroughItsGenericStandIn) {
    PipelineKey special = key_with(5, 0x1234);
    special.static_word = 0x80000004;
    EXPECT_EQ(special.fs.w[kScOn], 1u);
    // Nothing built yet: both queued, the generic one urgently. Builds are
    // held meanwhile, or a compile thread could finish the special key
    // before its ready flag is read and the stand-in would never be asked.
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    EXPECT_EQ(pica_vk_pipeline_ready(special), 0);
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 1 << 30;
    }
    builder.changed.notify_all();
    pica_vk_test_pipeline_wait();
    PipelineKey generic = special;
    std::memset(&generic.fs, 0, sizeof generic.fs);
    EXPECT_GE(pica_vk_test_pipeline_slot(generic), 0);
    EXPECT_EQ(pica_vk_pipeline_ready(special), 1);
    EXPECT_EQ(pica_vk_pipeline_entries(), 2);
    // A generic key that is not ready has no stand-in.
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    PipelineKey other = key_with(6);
    EXPECT_EQ(pica_vk_pipeline_ready(other), 0);
    EXPECT_EQ(pica_vk_pipeline_entries(), 3);
}

// Asked without adding: nothing enters the table or the queue, and the
// answer is the one the adding form gives once the entries exist.
TEST_F(PicaVkPipeTable, ReadyNowAddsNothing) {
    PipelineKey special = key_with(7, 0x4321);
    PipelineKey generic;
    pica_vk_generic_key(special, &generic);
    EXPECT_EQ(generic.vertex_module, 7u);
    EXPECT_EQ(generic.fs.w[kScOn], 0u);
    EXPECT_EQ(pica_vk_pipeline_ready_now(special), 0);
    EXPECT_EQ(pica_vk_pipeline_entries(), 0);
    EXPECT_TRUE(builder.seen.empty());
    ASSERT_NE(pica_vk_pipeline_get(generic, 1, 0), nullptr);
    EXPECT_EQ(pica_vk_pipeline_ready_now(special), 1) << "through its stand-in";
    EXPECT_EQ(pica_vk_pipeline_entries(), 1);
    EXPECT_EQ(pica_vk_test_pipeline_slot(special), -1);
}

TEST_F(PicaVkPipeTable, ReadersOfReadySeeThePipelineTheThreadsStored) {
    // Run under ThreadSanitizer: the GX side reads ready and then the
    // pipeline while three compile threads store them.
    env_switch_test_override("TRV_VK_PIPE_THREADS", "3");
    std::vector<PipelineEntry *> entries;
    for (uint64_t i = 0; i < 300; ++i)
        entries.push_back(pica_vk_pipeline_get(key_with(i + 10, static_cast<uint32_t>(i)), 0, (i % 7) == 0));
    size_t done = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done < entries.size() && std::chrono::steady_clock::now() < give_up) {
        done = 0;
        for (PipelineEntry *e : entries)
            if (e->ready.load(std::memory_order_acquire)) {
                ++done;
                ASSERT_EQ(e->pipeline, reinterpret_cast<VkPipeline>(e->key.vertex_module + 0x1000));
            }
    }
    EXPECT_EQ(done, entries.size());
}

// A draw that may not wait for the queued build gets a second pipeline of
// the key built on its own thread: once, counted as the batch's work, under
// its activity text, with its trace line; a failed one is not tried again.
TEST_F(PicaVkPipeTable, OnTheSpotPipelinesAreBuiltOnceOnTheDrawingThread) {
    env_switch_test_override("TRV_VK_PIPE_TRACE", "1");
    PicaVkSurface *color = pica_vk_cache().color;
    pica_vk_cache().color = nullptr;
    const char *before = activity_set(1, "drawing");
    struct Row {
        uint64_t module;
        VkPipeline pipeline;
    } rows[] = {{0x77, reinterpret_cast<VkPipeline>(0x77 + 0x1000)}, {0xBAD, VK_NULL_HANDLE}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.module);
        PipelineEntry *e = pica_vk_pipeline_get(key_with(r.module), 0, 0);
        ASSERT_NE(e, nullptr);
        {
            // Without compile threads the queued build was made here.
            std::lock_guard<std::mutex> lock(builder.lock);
            builder.gx_builds = 0;
        }
        uint64_t spot = pica_vk_pipeline_stats().on_spot_count.load();
        uint32_t work = pica_vk_state().work.pipelines;
        testing::internal::CaptureStderr();
        EXPECT_EQ(pica_vk_pipeline_on_the_spot(e), r.pipeline);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "vk: pipeline compiled on the spot for target 00000000\n");
        {
            std::lock_guard<std::mutex> lock(builder.lock);
            EXPECT_EQ(builder.gx_builds, 1);
            EXPECT_EQ(builder.gx_activity, "compiling a pipeline it needs at once");
        }
        EXPECT_STREQ(g_activity[1].text.load(), "drawing");
        EXPECT_EQ(pica_vk_pipeline_stats().on_spot_count.load(), spot + 1);
        EXPECT_EQ(pica_vk_state().work.pipelines, work + 1);
        // Asked again: the same answer, nothing built.
        testing::internal::CaptureStderr();
        EXPECT_EQ(pica_vk_pipeline_on_the_spot(e), r.pipeline);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        pica_vk_test_pipeline_wait();
        std::lock_guard<std::mutex> lock(builder.lock);
        EXPECT_EQ(builder.gx_builds, 1);
        builder.gx_builds = 0;
    }
    activity_set(1, before);
    pica_vk_cache().color = color;
}

// A draw that cannot go on without an entry: one still in the queue is
// built on the drawing thread and skipped by the compile thread that takes
// it later; one a compile thread has begun is waited for. Either way the
// key is built once, and the activity text says why the draw stands still.
TEST_F(PicaVkPipeTable, AnEntryADrawWaitsForIsBuiltOnce) {
    const char *before = activity_set(1, "drawing");
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    // Every compile thread held on a build of its own.
    pica_vk_pipeline_get(key_with(200), 0, 0);
    int threads = pica_vk_test_compile_threads();
    ASSERT_GE(threads, 1);
    for (int i = 1; i < threads; ++i)
        pica_vk_pipeline_get(key_with(200 + static_cast<uint64_t>(i)), 0, 0);
    wait_seen(static_cast<size_t>(threads));

    // Still queued: built here, at once.
    PipelineEntry *queued = pica_vk_pipeline_get(key_with(0x51), 0, 1);
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(pica_vk_pipeline_wait(queued), reinterpret_cast<VkPipeline>(0x51 + 0x1000));
    EXPECT_EQ(queued->ready.load(), 1);
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        EXPECT_EQ(builder.gx_builds, 1);
        EXPECT_EQ(builder.gx_activity, "compiling a pipeline it needs at once");
        builder.permits = 1 << 30;
    }
    builder.changed.notify_all();
    pica_vk_test_pipeline_wait();
    EXPECT_STREQ(g_activity[1].text.load(), "drawing");

    // Begun by a compile thread: waited for until that build is done.
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    size_t seen = builder.seen.size();
    PipelineEntry *begun = pica_vk_pipeline_get(key_with(0x52), 0, 1);
    ASSERT_NE(begun, nullptr);
    wait_seen(seen + 1);
    ASSERT_EQ(begun->claimed.load(), 1);
    std::thread opener([&] {
        // The gate opens once the waiting side says what it waits for.
        for (int i = 0; i < 20000; ++i) {
            const char *t = g_activity[1].text.load();
            if (t && std::string(t) == "compiling a pipeline it needs at once")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> lock(builder.lock);
            builder.permits = 1 << 30;
        }
        builder.changed.notify_all();
    });
    EXPECT_EQ(pica_vk_pipeline_wait(begun), reinterpret_cast<VkPipeline>(0x52 + 0x1000));
    opener.join();
    EXPECT_STREQ(g_activity[1].text.load(), "drawing");
    pica_vk_test_pipeline_wait();
    std::lock_guard<std::mutex> lock(builder.lock);
    EXPECT_EQ(builder.gx_builds, 1) << "nothing more built on this thread";
    EXPECT_EQ(std::count(builder.seen.begin(), builder.seen.end(), 0x51u), 1);
    EXPECT_EQ(std::count(builder.seen.begin(), builder.seen.end(), 0x52u), 1);
    activity_set(1, before);
}

TEST_F(PicaVkPipeTable, WithoutCompileThreadsQueuedKeysAreBuiltAtOnce) {
    // Only meaningful before any test started the threads of this process.
    if (pica_vk_test_compile_threads() > 0)
        GTEST_SKIP() << "compile threads already run in this process";
    pica_vk_test_refuse_compile_threads(16);
    testing::internal::CaptureStderr();
    PipelineEntry *e = pica_vk_pipeline_get(key_with(9), 0, 0);
    std::string text = testing::internal::GetCapturedStderr();
    pica_vk_test_refuse_compile_threads(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ready.load(), 1);
    EXPECT_NE(text.find("pica_vk: a pipeline compile thread could not start: "), std::string::npos) << text;
    EXPECT_NE(text.find("pica_vk: 3 pipeline compile threads\n"), std::string::npos) << text;
}


// The preload threads build saved keys' entries while the GX side looks the
// same keys up, binds the ready ones, builds some on the spot and adds keys
// of its own: run under ThreadSanitizer.
struct PicaVkPreloadThreads : PicaVkPipeTable {
    static uint32_t list[200]; // read by the threads until they leave
    void TearDown() override {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pica_vk_test_preload_running() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PicaVkPipeTable::TearDown();
    }
};
uint32_t PicaVkPreloadThreads::list[200];

TEST_F(PicaVkPreloadThreads, TheGxSideReadsEntriesTheThreadsBuild) {
    PicaVkSurface *color = pica_vk_cache().color;
    pica_vk_cache().color = nullptr;
    constexpr uint32_t kSaved = 200;
    for (uint32_t i = 0; i < kSaved; ++i) {
        int index = pica_vk_pipeline_preload_add(key_with(i + 10, i + 1));
        ASSERT_EQ(index, static_cast<int>(i));
        list[i] = static_cast<uint32_t>(index);
    }
    {
        // Held until every thread has started, so that they overlap.
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 0;
    }
    pica_vk_preload_set(list, kSaved, 7, 0);
    testing::internal::CaptureStderr();
    constexpr int kThreads = 3;
    for (int i = 0; i < kThreads; ++i) {
        pica_vk_preload_begin_thread();
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &attr, pica_vk_preload_thread, nullptr) != 0)
            pica_vk_preload_cancel_thread();
        pthread_attr_destroy(&attr);
    }
    wait_seen(kThreads);
    {
        std::lock_guard<std::mutex> lock(builder.lock);
        builder.permits = 1 << 30;
    }
    builder.changed.notify_all();
    uint32_t done = 0, spot = 0, added = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done < kSaved && std::chrono::steady_clock::now() < give_up) {
        done = 0;
        for (uint32_t i = 0; i < kSaved; ++i) {
            PipelineKey k = key_with(i + 10, i + 1);
            PipelineEntry *e = pica_vk_pipeline_get(k, 0, 0);
            ASSERT_EQ(e, pica_vk_pipeline_entry(static_cast<int>(i))) << "the preloaded entry, not a new one";
            if (e->ready.load(std::memory_order_acquire)) {
                ++done;
                ASSERT_EQ(e->pipeline, reinterpret_cast<VkPipeline>(e->key.vertex_module + 0x1000));
            } else if (i % 10 == 0 && !e->on_the_spot_tried) {
                // A small target's draw that may not wait.
                EXPECT_EQ(pica_vk_pipeline_on_the_spot(e), reinterpret_cast<VkPipeline>(i + 10 + 0x1000));
                ++spot;
            }
        }
        if (added < 50) {
            // A new key of the game's, built at once on this side.
            PipelineEntry *e = pica_vk_pipeline_get(key_with(0x5000 + added, 1), 1, 0);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->pipeline, reinterpret_cast<VkPipeline>(0x5000 + added + 0x1000));
            ++added;
        }
    }
    EXPECT_EQ(done, kSaved);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pica_vk_test_preload_running() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pica_vk_test_preload_running(), 0);
    const std::string line = "pica_vk: preloaded 7 vertex shaders and 200 pipelines in ";
    ASSERT_EQ(err.rfind(line, 0), 0u) << err;
    EXPECT_EQ(err.find(line, 1), std::string::npos) << "one line, from the last thread to leave: " << err;
    EXPECT_NE(err.find(" ms (built while the game went on)\n"), std::string::npos) << err;
    std::lock_guard<std::mutex> lock(builder.lock);
    // Every saved key built once by the threads, plus what this side built.
    EXPECT_EQ(builder.seen.size(), kSaved + spot + added);
    EXPECT_EQ(static_cast<uint32_t>(builder.gx_builds), spot + added);
    pica_vk_cache().color = color;
}

} // namespace
