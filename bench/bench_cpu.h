// The whole process's CPU time per iteration of a benchmark, for renderers
// that draw on the CPU's threads (lavapipe, llvmpipe): a busy machine
// disturbs it less than the wall time.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

inline double bench_process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Made before the timed loop, gone after it: the counter cpu_ms. finish, when
// given, waits for the device's work first, so that it is counted.
struct BenchCpuCounter {
    benchmark::State &state;
    void (*finish)() = nullptr;
    double start = bench_process_cpu_ms();
    ~BenchCpuCounter() {
        if (finish)
            finish();
        state.counters["cpu_ms"] =
            benchmark::Counter((bench_process_cpu_ms() - start) / static_cast<double>(state.iterations()));
    }
};
