// Colour targets drawn in the last seconds, asked by texture copies and by
// the texture-pack dumper from other threads, hence a lock of its own.
#include <atomic>
#include <mutex>
#include <type_traits>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_testing.h"
#include "main/clock.h"

namespace {

constexpr int kTargets = 64;
constexpr double kRecentSeconds = 10.0;

struct RecentTarget {
    uint32_t start, end;
    double time; // 0: empty
};

// Trivially destructible: the GX thread may still note targets at exit.
struct TargetTable {
    std::mutex lock; // a leaf
    RecentTarget entries[kTargets];
    std::atomic<double (*)()> clock;
};

TargetTable g_targets{{}, {}, nullptr};
static_assert(std::is_trivially_destructible_v<TargetTable>);

double targets_now() {
    double (*clock)() = g_targets.clock.load(std::memory_order_acquire);
    return clock ? clock() : mono_seconds();
}

} // namespace

void pica_target_note(uint32_t start, uint32_t end, double time) {
    std::lock_guard<std::mutex> guard(g_targets.lock);
    RecentTarget *victim = nullptr;
    for (RecentTarget &e : g_targets.entries) {
        if (e.time != 0 && e.start == start) {
            if (end > e.end)
                e.end = end;
            e.time = time;
            return;
        }
        // Empty ones have time 0 and so go first; strict < keeps the lowest index.
        if (!victim || e.time < victim->time)
            victim = &e;
    }
    *victim = {start, end, time};
}

void pica_target_mark(uint32_t start, uint32_t end) {
    if (start < end)
        pica_target_note(start, end, targets_now());
}

bool pica_target_recent(uint32_t start, uint32_t end) {
    double now = targets_now();
    std::lock_guard<std::mutex> guard(g_targets.lock);
    for (const RecentTarget &e : g_targets.entries)
        if (e.time != 0 && now - e.time < kRecentSeconds && e.start < end && start < e.end)
            return true;
    return false;
}

void pica_targets_test_set_clock(double (*clock)()) { g_targets.clock.store(clock, std::memory_order_release); }

void pica_targets_test_reset() {
    std::lock_guard<std::mutex> guard(g_targets.lock);
    for (RecentTarget &e : g_targets.entries)
        e = {};
}
