// The GPU worker pool: a fixed set of threads that CPU vertex shading, the
// software rasteriser and texture decoding spread large jobs over. Called
// only from the thread that runs command lists, one job at a time.
#pragma once

#include <cstdint>

// Slice `slice` of `slices`; slice 0 runs on the calling thread.
using GpuJob = void (*)(int slice, int slices);

// The pool's thread count, caller included (TRV_GPU_THREADS, 1-32, 4 when
// unset); the first call starts the pool.
int gpu_pool_threads();
// Runs the job on every thread of the pool and returns when all are done.
void gpu_pool_run(GpuJob job);
// The job generation: how many jobs the workers have been given (a pool of
// one thread gives them none). Tests and benchmarks read it to see where a
// user's work went.
uint32_t gpu_pool_generation();

// Tests: creating worker `number` or any later one fails, as if the host had
// no threads left. Takes effect only before the pool starts.
void gpu_pool_test_fail_creation_from(int number);
