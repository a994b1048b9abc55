// The GPU worker pool: many tiny jobs with every slice run once and seen by
// the caller, the thread count from TRV_GPU_THREADS, and a pool whose thread
// creation fails part way. The count is fixed for a process, so the sizes
// are tried in children.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gpu/pica/gpu_pool.h"
#include "main/env_switch.h"

namespace {

constexpr int kSlicesMax = 32;

// Plain per-slice words: each slice writes only its own, and the caller reads
// them after gpu_pool_run returns, which the pool must order.
int g_runs[kSlicesMax];
int g_slices_seen;
std::thread::id g_slice_thread[kSlicesMax];

void count_slice(int slice, int slices) {
    g_runs[slice]++;
    g_slice_thread[slice] = std::this_thread::get_id();
    if (slice == 0)
        g_slices_seen = slices;
}

// Runs `jobs` jobs; an empty text when every slice of every job ran once.
std::string run_jobs(int jobs) {
    int n = gpu_pool_threads();
    for (int j = 0; j < jobs; j++) {
        for (int s = 0; s < n; s++)
            g_runs[s] = 0;
        gpu_pool_run(count_slice);
        if (g_slices_seen != n)
            return "job " + std::to_string(j) + " had " + std::to_string(g_slices_seen) + " slices";
        for (int s = 0; s < n; s++)
            if (g_runs[s] != 1)
                return "job " + std::to_string(j) + " ran slice " + std::to_string(s) + " " +
                       std::to_string(g_runs[s]) + " times";
    }
    return "";
}

TEST(GpuPoolThreads, ManyTinyJobsAllFinish) {
    EXPECT_EQ(run_jobs(100000), "");
    EXPECT_EQ(g_slice_thread[0], std::this_thread::get_id());
}

[[noreturn]] void sized_child(const char *value, int want) {
    env_switch_test_override("TRV_GPU_THREADS", value);
    int n = gpu_pool_threads();
    std::string problem = n == want ? run_jobs(100) : "pool of " + std::to_string(n);
    if (problem.empty() && want == 1 && g_slice_thread[0] != std::this_thread::get_id())
        problem = "the only slice ran elsewhere";
    std::fprintf(stderr, "%s\n", problem.empty() ? "pool ok" : problem.c_str());
    std::fflush(stderr);
    std::_Exit(problem.empty() ? 0 : 1);
}

TEST(GpuPoolThreads, TheSwitchSetsTheCountOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *value;
        int want;
    } cases[] = {{nullptr, 4}, {"0", 1}, {"1", 1}, {"-5", 1}, {"3", 3}, {"64", 32}, {"many", 4}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value ? k.value : "unset");
        EXPECT_EXIT(sized_child(k.value, k.want), testing::ExitedWithCode(0), "pool ok");
    }
}

[[noreturn]] void failing_child() {
    env_switch_test_override("TRV_GPU_THREADS", "6");
    gpu_pool_test_fail_creation_from(3);
    int n = gpu_pool_threads();
    std::string problem = n == 3 ? run_jobs(1000) : "pool of " + std::to_string(n);
    std::fprintf(stderr, "%s\n", problem.empty() ? "jobs ok" : problem.c_str());
    std::fflush(stderr);
    std::_Exit(problem.empty() ? 0 : 1);
}

TEST(GpuPoolThreads, AFailedThreadShrinksThePool) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failing_child(), testing::ExitedWithCode(0),
                "pica: 3 of 6 GPU worker threads started\njobs ok");
}

} // namespace
