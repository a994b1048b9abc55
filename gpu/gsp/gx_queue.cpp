// The GX queues: popping commands in order, the GX thread that runs them, and
// the trigger that decides whether the game waits (and may run them itself).
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gsp_testing.h"
#include "kernel/kernel.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "main/text_number.h"
#include "video/video.h"

namespace {

// Largest list size, in bytes, for which a trigger waits or runs the queues itself. Zero in the
// switch turns both off, since gx_trigger then skips the scan and only wakes the GX thread.
constexpr uint32_t kSyncMaxDefault = 0x4000;
constexpr int64_t kSpinUsDefault = 300;
// 400 passes of 5 ms bound the wait at about 2 s. A notify also uses up a pass, so the real limit
// can be shorter.
constexpr int kSyncWaitPasses = 400;
constexpr auto kSyncWaitStep = std::chrono::milliseconds(5);
constexpr int kGxActivitySlot = 1;
constexpr const char *kTriggerActivity = "running its GPU commands (TriggerCmdReqQueue)";

EnvSwitch s_spin_us{"TRV_GX_SPIN_US"};
EnvSwitch s_sync_max{"TRV_GX_SYNC_MAX"};
EnvSwitch s_no_inline{"TRV_GX_NO_INLINE"};
EnvSwitch s_listlog{"TRV_PICA_LISTLOG"};
EnvSwitch s_timeline{"TRV_GX_TIMELINE"};

std::atomic<void (*)(const GxCommand &, const uint8_t *)> g_observer{nullptr};

// The observer goes first because gx_run_command takes ownership of the copy and frees it.
void run_one(const GxCommand &cmd, uint8_t *copy, int32_t irq[2]) {
    gx_observe(cmd, copy);
    gx_run_command(cmd, copy, irq);
}

// Holds the GSP mutex except while sleeping, yielding or running a command. During a command
// gx_busy stands in for the mutex and keeps other threads from popping.
void gx_thread_main() {
    kernel_helper_thread_begin();
    GspState &s = gsp_state();
    int64_t spin_us = env_switch_int(s_spin_us, kSpinUsDefault);
    std::unique_lock<std::mutex> lock(s.mutex);
    s.spin_ns = spin_us * 1000;
    // It looks at the queues only when woken, while spinning after a command,
    // or straight after one: a stale or spurious wake must not take commands
    // that a trigger is about to run itself.
    enum { kSleep, kSpin, kLookAgain } next = kSleep;
    for (;;) {
        if (next == kSleep) {
            s.pending_cond.wait(lock, [&] { return s.gx_pending != 0; });
        } else if (next == kSpin) {
            // The mutex is let go for the yield so that a trigger or a reset can get in between
            // two looks.
            lock.unlock();
            sched_yield();
            lock.lock();
            // A reset while it yielded ends the spin.
            if (s.spin_deadline == 0 && !s.gx_pending) {
                next = kSleep;
                continue;
            }
        }
        // Cleared under the same hold of the mutex as the pop below, so a wake that comes later
        // sets it again and is not lost.
        s.gx_pending = 0;
        GxCommand cmd;
        GxSlot where;
        // run_inline keeps gx_busy set while it has the mutex released; popping then would run two
        // commands at once and out of order.
        if (s.gx_busy || !gx_queue_pop(s, &cmd, &where)) {
            // With the default of 300 us the thread keeps looking for 300000 ns after a command
            // ends. Once that has passed the deadline becomes 0 and only gx_pending wakes it.
            if (s.spin_deadline != 0 && mono_now_ns() < s.spin_deadline) {
                next = kSpin;
            } else {
                s.spin_deadline = 0;
                next = kSleep;
            }
            continue;
        }
        next = kLookAgain;
        s.gx_busy = 1;
        int64_t start = mono_now_ns();
        // Measures the delay from a trigger to the first command started; zeroing the time keeps
        // later commands of the same batch out of the figure.
        if (s.trigger_time != 0) {
            s.trigger_start_count++;
            s.trigger_start_ns += start - s.trigger_time;
            s.trigger_time = 0;
        }
        // Taken under the same hold of the mutex as the pop. The slot is already free for the
        // game, and the enqueue hook needs this mutex to store a new copy there.
        uint8_t *copy = gx_take_snapshot(s, cmd, where);
        uint32_t id = gx_command_id(cmd);
        lock.unlock();
        activity_set(kGxActivitySlot, id == kGxList ? "running a PICA command list"
                                                    : "running a GX command (copy, fill, transfer)");
        int32_t irq[2] = {-1, -1};
        run_one(cmd, copy, irq);
        activity_set(kGxActivitySlot, nullptr);
        lock.lock();
        // The waiters are notified here but can't go on until the mutex is released, so they see
        // the statistics and interrupts of gx_command_done already handled.
        s.gx_busy = 0;
        s.done_cond.notify_all();
        gx_command_done(s, id, start, irq);
        s.end_time = mono_now_ns();
        // In power saving the deadline is 0: the thread looks at the queues once more and then
        // sleeps without spinning.
        s.spin_deadline = kernel_get_power_saving() ? 0 : s.end_time + s.spin_ns;
    }
}

// Called with the mutex held, which guards thread_started. The new thread blocks on that mutex
// until the trigger releases it.
void start_thread(GspState &s) {
    if (s.thread_started)
        return;
    s.thread_started = true;
    std::thread(gx_thread_main).detach();
}

void log_queued_lists(GspState &s) {
    uint32_t base = gsp_block_address(s);
    if (base == 0)
        return;
    int caller = kernel_current_thread_index();
    for (int i = 0; i < s.thread_count; i++) {
        uint32_t h = gsp_load32(base + gx_queue_offset(i));
        uint32_t first = h & 0xFF, count = (h >> 8) & 0xFF;
        // The count is a byte from guest memory and may be as high as 255; the second bound stops
        // the walk from reading a slot twice.
        for (uint32_t j = 0; j < count && j < kGxQueueSlots; j++) {
            uint32_t slot = (first + j) % kGxQueueSlots;
            GxCommand c;
            guest_copy_from(&c, base + gx_slot_offset(i, slot), sizeof c);
            if (gx_command_id(c) == kGxList)
                std::fprintf(stderr, "gsp: queued list va %08x size %x (queue %d, slot %u/%u, thread %d)\n", c.w[1],
                             c.w[2], i, j, count, caller);
        }
    }
}

// The commands waiting and the largest list among them.
void scan_queues(GspState &s, uint32_t *total, uint32_t *largest) {
    *total = 0;
    *largest = 0;
    uint32_t base = gsp_block_address(s);
    if (base == 0)
        return;
    for (int i = 0; i < s.thread_count; i++) {
        uint32_t h = gsp_load32(base + gx_queue_offset(i));
        uint32_t first = h & 0xFF, count = (h >> 8) & 0xFF;
        *total += count;
        // Only peeks: the header stays as it is. The total above takes the raw count, while this
        // loop is limited to the slots that exist.
        for (uint32_t j = 0; j < count && j < kGxQueueSlots; j++) {
            GxCommand c;
            guest_copy_from(&c, base + gx_slot_offset(i, (first + j) % kGxQueueSlots), sizeof c);
            if (gx_command_id(c) == kGxList && c.w[2] > *largest)
                *largest = c.w[2];
        }
    }
}

// Needs the mutex held. The flag is what counts: a thread that is not waiting yet misses the
// notify but still finds gx_pending set.
void wake_gx(GspState &s) {
    s.gx_pending = 1;
    s.pending_cond.notify_one();
}

// Leaves the run token with the GX mutex released, then takes the mutex back.
void leave_token(std::unique_lock<std::mutex> &lock) {
    // The state may change while the mutex is free, so a caller must test gx_busy again
    // afterwards.
    lock.unlock();
    kernel_token_leave(kTriggerActivity);
    lock.lock();
}

// The caller must hold the mutex and have seen gx_busy at 0. The flag stays set over the whole
// loop, also between commands, so the GX thread can't take one from the middle of the batch.
void run_inline(GspState &s, std::unique_lock<std::mutex> &lock) {
    s.gx_busy = 1;
    GxCommand cmd;
    GxSlot where;
    while (gx_queue_pop(s, &cmd, &where)) {
        int64_t start = mono_now_ns();
        uint8_t *copy = gx_take_snapshot(s, cmd, where);
        lock.unlock();
        int32_t irq[2] = {-1, -1};
        run_one(cmd, copy, irq);
        lock.lock();
        s.done_cond.notify_all();
        gx_command_done(s, gx_command_id(cmd), start, irq);
    }
    s.gx_busy = 0;
    s.done_cond.notify_all();
    // A wake that is still pending is passed on, so that the GX thread looks at the queues now
    // that gx_busy is clear.
    if (s.gx_pending)
        s.pending_cond.notify_one();
    s.end_time = mono_now_ns();
}

// Empty means three things at once: no command running, no wake unanswered and no command queued.
// It also returns when the passes run out, so callers can't rely on the queues being empty.
void wait_until_empty(GspState &s, std::unique_lock<std::mutex> &lock) {
    for (int pass = 0; pass < kSyncWaitPasses; pass++) {
        if (!s.gx_busy && !s.gx_pending && gx_queued_total(s) == 0)
            return;
        // A steady-clock wait: a wall-clock step must not cut or stretch it.
        s.done_cond.wait_for(lock, kSyncWaitStep);
    }
}

} // namespace

// Gives the fallback when the switch is unset or its text is no number; v is set again after a
// failed read in case the reader changed it.
uint32_t gx_switch_u32(EnvSwitch &sw, uint32_t fallback) {
    uint32_t v = fallback;
    if (const char *text = env_switch_text(sw))
        if (!read_u32_any_base(text, &v))
            v = fallback;
    return v;
}

bool gx_timeline_on() { return env_switch_set(s_timeline); }
bool gx_listlog_on() { return env_switch_set(s_listlog); }
double gx_timeline_seconds() { return static_cast<double>(kernel_tick()) / static_cast<double>(kGuestTickHz); }

void gx_test_set_observer(void (*observer)(const GxCommand &, const uint8_t *)) { g_observer.store(observer); }

// The pointer is loaded once, so clearing the observer from another thread can't put a null
// between the test and the call.
void gx_observe(const GxCommand &cmd, const uint8_t *copy) {
    if (auto *fn = g_observer.load())
        fn(cmd, copy);
}

// Takes the oldest command of the first queue that has one, so lower thread indexes go first. The
// game changes the headers without this mutex, hence the compare-and-swap; after a failed one the
// loop goes on with the value that gsp_cas32 left in h.
bool gx_queue_pop(GspState &s, GxCommand *out, GxSlot *where) {
    uint32_t base = gsp_block_address(s);
    if (base == 0)
        return false;
    for (int t = 0; t < s.thread_count; t++) {
        uint32_t header_at = base + gx_queue_offset(t);
        uint32_t h = gsp_load32(header_at);
        for (;;) {
            uint32_t count = (h >> 8) & 0xFF;
            if (count == 0)
                break;
            uint32_t first = h & 0xFF;
            uint32_t slot = first % kGxQueueSlots;
            // Copied before the header moves: once the swap succeeds the game may write a new
            // command into this slot.
            guest_copy_from(out, base + gx_slot_offset(t, slot), sizeof *out);
            // The low byte is the first slot, the next one the count, and the upper half is kept.
            // A header of 0x00000302 (first 2, count 3) becomes 0x00000203.
            uint32_t next = (h & 0xFFFF0000u) | ((count - 1) << 8) | ((first + 1) % kGxQueueSlots);
            if (gsp_cas32(header_at, &h, next)) {
                *where = {t, slot};
                return true;
            }
        }
    }
    return false;
}

uint32_t gx_queued_total(GspState &s) {
    uint32_t base = gsp_block_address(s);
    if (base == 0)
        return 0;
    uint32_t total = 0;
    for (int t = 0; t < s.thread_count; t++)
        total += (gsp_load32(base + gx_queue_offset(t)) >> 8) & 0xFF;
    return total;
}

// Needs the mutex held. snapshot_count equals the number of entries with a copy, so an empty entry
// must leave it alone.
void gx_free_snapshot(GspState &s, GxListSnapshot &e) {
    if (!e.copy)
        return;
    std::free(e.copy);
    e = {};
    s.snapshot_count--;
}

// Hands the copy over to the caller, who must see it freed; the entry is emptied without freeing.
// Null means that the list runs from guest memory.
uint8_t *gx_take_snapshot(GspState &s, const GxCommand &cmd, GxSlot where) {
    if (gx_command_id(cmd) != kGxList || where.thread < 0 || where.thread >= kGspMaxThreads ||
        where.slot >= kGxQueueSlots)
        return nullptr;
    GxListSnapshot &e = s.snapshots[where.thread][where.slot];
    if (!e.copy)
        return nullptr;
    // A copy left from an earlier command in this slot does not belong to this list, so it is
    // thrown away.
    if (e.address != cmd.w[1] || e.size != cmd.w[2]) {
        gx_free_snapshot(s, e);
        return nullptr;
    }
    uint8_t *copy = e.copy;
    e = {};
    s.snapshot_count--;
    return copy;
}

// Called with the mutex held. An irq entry below 0 means no interrupt; a fill can raise two. Ids
// above 7 share a statistics bucket through the mask.
void gx_command_done(GspState &s, uint32_t id, int64_t start_ns, const int32_t irq[2]) {
    int64_t d = mono_now_ns() - start_ns;
    s.kind_ns[id & 7] += d;
    s.kind_count[id & 7] += 1;
    s.frame.gx_command_ns.fetch_add(static_cast<uint64_t>(d), std::memory_order_relaxed);
    s.commands_run += 1;
    for (int i = 0; i < 2; i++)
        if (irq[i] >= 0)
            gsp_raise_interrupt(static_cast<uint32_t>(irq[i]));
    if (!s.vblank_held)
        return;
    // The VBlank held while the GX thread lagged goes out once it has caught up.
    if (gx_queued_total(s) <= 1) {
        if (gx_timeline_on())
            std::fprintf(stderr, "gxt: %.4f vblank (held, delivered)\n", gx_timeline_seconds());
        gx_vblank_signal(s);
        s.vblanks_late++;
    }
}

// Entered and left with the mutex held, though it is released on the way when the trigger waits or
// runs commands. The run token is then left too, and taken back before the reply.
void gx_trigger(GspState &s, std::unique_lock<std::mutex> &lock, uint32_t *cmd) {
    start_thread(s);
    if (gx_listlog_on())
        log_queued_lists(s);
    if (gx_timeline_on())
        std::fprintf(stderr, "gxt: %.4f trigger by k%d\n", gx_timeline_seconds(), kernel_current_thread_index());
    int64_t now = mono_now_ns();
    if (s.end_time != 0) {
        s.irq_trigger_count++;
        s.irq_trigger_ns += now - s.end_time;
        s.end_time = 0;
    }
    // Set only when no command is running, so the start delay does not include the rest of an
    // earlier command.
    if (s.gx_busy == 0)
        s.trigger_time = now;

    uint32_t limit = gx_switch_u32(s_sync_max, kSyncMaxDefault);
    uint32_t total = 0, largest = 0;
    if (limit != 0)
        scan_queues(s, &total, &largest);
    // Below 0 means not decided yet; the answer is then kept. OpenGL rules out running here,
    // because a context is current on one thread only.
    if (s.inline_permission < 0)
        s.inline_permission = env_switch_set(s_no_inline) ? 0 : !video_is_opengl();

    // At once, after waiting for the queues to empty, or after running them here.
    enum { kReply, kWait, kRanInline } how = kReply;
    // With a limit of 0x4000, a largest list of 0x5000 gets an immediate reply. One of 0x2000 is
    // waited for if a command is running, and otherwise the queues are run on this thread.
    if (s.inline_permission && limit != 0) {
        if (total == 0) {
            wake_gx(s);
        } else if (largest > limit || s.gx_busy) {
            wake_gx(s);
            if (largest <= limit) {
                // A counter and not a flag, because several triggers may be waiting at once with
                // the mutex released.
                s.irq_hold += 1;
                leave_token(lock);
                how = kWait;
            }
        } else {
            s.irq_hold += 1;
            s.trigger_time = 0;
            leave_token(lock);
            // leave_token released the mutex, so the GX thread or another trigger may have started
            // a command since the first test.
            if (s.gx_busy) {
                wake_gx(s);
                how = kWait;
            } else {
                run_inline(s, lock);
                how = kRanInline;
            }
        }
    } else {
        wake_gx(s);
        if (total != 0 && limit != 0 && largest <= limit) {
            s.irq_hold += 1;
            leave_token(lock);
            how = kWait;
        }
    }
    if (how != kReply) {
        if (how == kWait)
            wait_until_empty(s, lock);
        // Only the last trigger to finish delivers what was held, and it does so before going back
        // for the run token.
        s.irq_hold -= 1;
        if (s.irq_hold <= 0)
            gsp_deliver_held(s);
        // The mutex must be free while waiting for the token: pace takes this mutex with the token
        // held, and the two threads would block each other.
        lock.unlock();
        kernel_token_reenter();
        lock.lock();
    }
    // The reply is the same for all three ways, also when the wait ran out of passes.
    cmd[0] = 0x000C0040;
    cmd[1] = 0;
}
