#include "kernel/kernel_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {
std::atomic<bool> g_power_saving{false};
std::atomic<int64_t> g_clock_base{0};
} // namespace

int cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void sleep_ns(int64_t ns) {
    if (ns <= 0)
        return;
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void kernel_set_power_saving(bool on) { g_power_saving.store(on); }
bool kernel_get_power_saving() { return g_power_saving.load(); }

int64_t mono_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void kernel_clock_start() { g_clock_base.store(mono_now_ns()); }
int64_t kernel_time_ns() { return mono_now_ns() - g_clock_base.load(std::memory_order_relaxed); }
int64_t kernel_clock_base_ns() { return g_clock_base.load(); }
void kernel_clock_set_base_ns(int64_t base) { g_clock_base.store(base); }
