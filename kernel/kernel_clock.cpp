/*
 * Keeps kernel time as the monotonic clock minus a stored base, and derives the guest tick from
 * kernel time plus an offset. Base, offset and frozen time are separate atomics, readable without
 * a lock but not as one consistent set. A frozen time replaces kernel time and so the tick, while
 * kernel_mono_deadline still works from the base.
 */
#include "kernel/kernel_clock.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>

namespace {
constexpr int64_t kNotFrozen = std::numeric_limits<int64_t>::min();

std::atomic<bool> g_power_saving{false};
std::atomic<int64_t> g_clock_base{0};
std::atomic<int64_t> g_clock_offset{0};
std::atomic<int64_t> g_frozen{kNotFrozen};
} // namespace

int cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void sleep_ns(int64_t ns) {
    if (ns <= 0)
        return;
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // nanosleep stores the time left back into ts, so a sleep cut short by a signal goes on with
    // the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void kernel_set_power_saving(bool on) { g_power_saving.store(on); }
bool kernel_get_power_saving() { return g_power_saving.load(); }

int thread_lower_priority() {
    // On Linux the nice value is per thread when given the thread's own id.
    id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, 5);
}

void kernel_helper_thread_begin() {}

int64_t mono_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void kernel_clock_start() { g_clock_base.store(mono_now_ns()); }

int64_t kernel_time_ns() {
    int64_t frozen = g_frozen.load(std::memory_order_relaxed);
    if (frozen != kNotFrozen)
        return frozen;
    return mono_now_ns() - g_clock_base.load(std::memory_order_relaxed);
}

int64_t kernel_clock_base_ns() { return g_clock_base.load(); }

int64_t kernel_mono_deadline(int64_t deadline) {
    int64_t m;
    // A sum overflows only when both terms have the same sign, so the deadline's sign tells which
    // end to saturate at.
    if (__builtin_add_overflow(kernel_clock_base_ns(), deadline, &m))
        return deadline < 0 ? 0 : std::numeric_limits<int64_t>::max();
    return m < 0 ? 0 : m;
}
void kernel_clock_set_base_ns(int64_t base) { g_clock_base.store(base); }

void kernel_clock_set_offset_ns(int64_t offset) { g_clock_offset.store(offset); }
int64_t kernel_clock_offset_ns() { return g_clock_offset.load(std::memory_order_relaxed); }

uint64_t kernel_tick_from_ns(int64_t game_ns) {
    if (game_ns <= 0)
        return 0;
    // In 64 bits the product would overflow after about 68.8 seconds of game time.
    unsigned __int128 p = static_cast<unsigned __int128>(game_ns) * kGuestTickHz;
    return static_cast<uint64_t>(p / 1000000000u);
}

uint64_t kernel_tick() {
    int64_t t = kernel_time_ns();
    int64_t off = kernel_clock_offset_ns();
    int64_t sum;
    // Overflow saturates by the offset's sign; the low end becomes 0, which is also the tick for a
    // negative time.
    if (__builtin_add_overflow(t, off, &sum))
        sum = off > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return kernel_tick_from_ns(sum);
}

void kernel_clock_test_freeze(int64_t ns) { g_frozen.store(ns); }
