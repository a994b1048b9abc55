#include "kernel/kernel_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace {
std::atomic<bool> g_power_saving{false};
}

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
