// Benchmarks of work on the GPU worker pool: the pool's size is fixed for a
// process, so each size runs in a child of its own, one after the other.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

// Runs child(threads, argc, argv) in a child for 1, 2, 4 and 8 threads;
// nonzero when one of them failed.
inline int bench_run_pool_sizes(int (*child)(int threads, int argc, char **argv), int argc, char **argv) {
    for (int threads : {1, 2, 4, 8}) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0)
            _exit(child(threads, argc, argv));
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench: the %d-thread run failed\n", threads);
            return 1;
        }
    }
    return 0;
}
