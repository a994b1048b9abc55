/*
 * Saves, checks and restores the kernel's part of a save state: clock, heap tops, memory regions,
 * handles, guest threads and timers. kernel_state_save writes them in a fixed order, which
 * kernel_state_parse reads back into a StagedKernel without changing the live kernel;
 * kernel_state_apply then puts that copy in place under the kernel lock. Objects travel as indices
 * into the state's object list, so the list must hold the state's objects before the copy is
 * applied. kernel_stop_threads halts the guest threads, and kernel_resume_threads sets them going
 * again, starting a host thread for each unfinished record the restore had to replace.
 */
#include "kernel/state_kernel.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel/arbiter.h"
#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_records.h"
#include "kernel/kernel_threads.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_timers.h"
#include "kernel/memory_regions.h"
#include "kernel/state_io.h"
#include "kernel/state_objects.h"
#include "kernel/svc.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "main/game_start.h"
#include "native/context.h"

namespace {

EnvSwitch s_clock_offset{"TRV_STATE_CLOCK_OFS"};

constexpr uint32_t kSvcExitProcess = 0x03;
constexpr uint32_t kSvcBreak = 0x3C;

void put_u32(StateWriter *w, uint32_t v) { state_write(w, &v, 4); }
void put_u64(StateWriter *w, uint64_t v) { state_write(w, &v, 8); }
uint32_t get_u32(StateReader *r) {
    uint32_t v;
    state_read(r, &v, 4);
    return v;
}
uint64_t get_u64(StateReader *r) {
    uint64_t v;
    state_read(r, &v, 8);
    return v;
}

// The result points into `buf`, so two values in one fprintf need two buffers.
const char *seconds(int64_t ns, FixedText &buf) {
    buf = fixed_text(static_cast<double>(ns) / 1e9, 1);
    return buf.s;
}

// A thread caught inside a service call is saved as if it had not made the call yet: its six input
// registers are put back and the call is noted as pending. The changes go to a copy of the
// context, so the running thread keeps its own registers.
void write_thread(StateWriter *w, GuestThread *t) {
    uint8_t rec[kStateThreadRecordBytes] = {};
    GuestContext ctx = t->ctx;
    uint32_t pending = t->pending_svc;
    if (!t->finished.load() && t->in_svc.load()) {
        if (t->svc_number == kSvcArbitrateAddress && t->arbiter_waiter && t->arbiter_waiter->woken) {
            // The arbitration has completed; it returns 0.
            ctx.r[0] = 0;
            pending = 0;
        } else {
            // Stored as number + 1 so that 0 can mean no pending call, even though 0 could be a
            // number.
            pending = t->svc_number + 1;
            for (int i = 0; i < 6; i++)
                ctx.r[i] = t->svc_inputs[i];
        }
    }
    // The record's head, which record_word reads by byte offset: index 0, handle 4, thread object
    // 8, finished 12, priority 16, pending call 20. The context follows at 24, so a change here
    // must be matched in restore_thread and kernel_state_parse.
    uint32_t head[6] = {static_cast<uint32_t>(t->index), t->handle, state_object_index(t->thread_object),
                        t->finished.load(), static_cast<uint32_t>(t->priority.load()), pending};
    std::memcpy(rec, head, sizeof head);
    std::memcpy(rec + 24, &ctx, kStateContextBytes);
    state_write(w, rec, sizeof rec);
}

uint32_t record_word(const StagedThread &rec, int at) {
    uint32_t v;
    std::memcpy(&v, rec.bytes + at, 4);
    return v;
}

// A pending call that may run again after a load: a known svc other than
// Break and ExitProcess.
bool pending_ok(uint32_t pending) {
    // With the number stored plus one, 4 stands for ExitProcess (0x03) and 0x3D for Break (0x3C);
    // both are refused.
    if (!pending)
        return true;
    uint32_t number = pending - 1;
    return svc_known(number) && number != kSvcBreak && number != kSvcExitProcess;
}

bool names_type(const StateNames &names, uint32_t index, uint32_t type) {
    StateObjectInfo o = names.at(names.context, index);
    return o.exists && o.type == type;
}

// Kernel lock held: the host thread of `old` ends (or, parked inside host
// work, sleeps for good); the stop stays requested so that a thread that had
// not stopped in time stops at its next boundary.
void abandon(GuestThread *old) {
    old->exit_requested.store(1);
    old->stop_requested.store(1);
    kernel_thread_signal(old);
}

// Kernel lock held: puts the saved record into slot i. False when a value
// in it was impossible (and replaced).
bool restore_thread(KernelSched &s, int i, const StagedThread &rec) {
    bool ok = true;
    GuestThread *old = s.threads[i].load();
    uint32_t finished = record_word(rec, 12) != 0;
    // The live record is kept only when it agrees with the saved one on being finished and is not
    // parked inside a call. Otherwise a fresh record takes the slot, and `recreate` tells
    // kernel_resume_threads to start a host thread for it, unless the saved thread had finished.
    GuestThread *t = nullptr;
    // A record parked inside a service call never returns into it.
    if (old && old->finished.load() == finished && old->parked != 2) {
        t = old;
    } else {
        if (old && !old->finished.load())
            abandon(old);
        t = kernel_records_new_thread();
        t->index = i;
        t->recreate = finished ? 0 : 1;
    }
    s.threads[i].store(t);
    t->handle = record_word(rec, 4);
    KernelObject *o = state_object_at(record_word(rec, 8));
    // An index that names no thread object gets a new one, so that the slot never holds a thread
    // without its object.
    if (!o || o->type != kObjThread) {
        ok = false;
        o = kernel_object_new(kObjThread);
    }
    t->thread_object = o;
    uint32_t pending = record_word(rec, 20);
    if (!pending_ok(pending)) {
        ok = false;
        pending = 0;
    }
    t->pending_svc = pending;
    t->finished.store(finished);
    t->priority.store(static_cast<int32_t>(record_word(rec, 16)));
    // Waits are not restored: the thread starts out waiting for nothing, and a call it was blocked
    // in is kept as `pending_svc`.
    t->ready.store(0);
    t->in_svc.store(0);
    t->yield_request.store(0);
    t->arbiter_waiter = nullptr;
    t->arbiter_wait.store(0);
    t->run_depth.store(0);
    uint32_t pc = record_word(rec, 24 + 60), thumb = record_word(rec, 24 + 92);
    // The init must come before the copy, which overwrites only the first kStateContextBytes and
    // would otherwise be undone. Bit 0 of the entry address carries the Thumb state: pc 0x100200
    // with the flag set gives 0x100201.
    native_context_init(&t->ctx, (pc & ~1u) | (thumb ? 1u : 0u));
    std::memcpy(&t->ctx, rec.bytes + 24, kStateContextBytes);
    o->thread = t;
    s.waiting[i] = 0;
    s.wait_list[i] = nullptr;
    s.wait_count[i] = 0;
    return ok;
}

} // namespace

void kernel_state_save(StateWriter *w) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    // The list is emptied first, so that the indices handed out below belong to this save alone.
    state_objects_clear();
    int64_t now = kernel_time_ns();
    int64_t game;
    // The sum is held between 0 and the largest int64, the range kernel_state_parse accepts.
    if (__builtin_add_overflow(now, kernel_clock_offset_ns(), &game))
        game = std::numeric_limits<int64_t>::max();
    if (game < 0)
        game = 0;
    put_u64(w, static_cast<uint64_t>(game));
    FixedText a, b;
    std::fprintf(stderr, "state: the game's clock at the save %s s (this session's %s s)\n", seconds(game, a),
                 seconds(now, b));

    KernelHeapTops tops = kernel_heap_tops_locked();
    put_u32(w, tops.heap_top);
    put_u32(w, tops.linear_top);
    put_u32(w, static_cast<uint32_t>(g_game_start.main_thread_priority));
    uint32_t regions = static_cast<uint32_t>(kernel_region_count_locked());
    put_u32(w, regions);
    // The regions go out as raw structs, so the layout of MemoryRegion is part of the file format.
    state_write(w, kernel_regions_locked(), sizeof(MemoryRegion) * uint64_t{regions});

    // Counted first and written in a second pass, because the reader needs the number ahead of the
    // pairs. Both passes run under the one lock and so agree. Slot 0 is left out, and the parse
    // refuses it.
    uint32_t used = 0;
    for (uint32_t slot = 1; slot < kHandleSlots; slot++)
        used += kernel_handle_get(kHandleBase + slot) != nullptr;
    put_u32(w, used);
    for (uint32_t slot = 1; slot < kHandleSlots; slot++) {
        if (KernelObject *o = kernel_handle_get(kHandleBase + slot)) {
            put_u32(w, slot);
            put_u32(w, state_object_index(o));
        }
    }

    KernelSched &s = kernel_sched();
    uint32_t threads = 0;
    for (const auto &slot : s.threads)
        threads += slot.load() != nullptr;
    put_u32(w, threads);
    for (const auto &slot : s.threads)
        if (GuestThread *t = slot.load())
            write_thread(w, t);

    const TimerSlot *timers = kernel_timer_slots_locked();
    uint32_t used_timers = 0;
    for (int i = 0; i < kTimerSlots; i++)
        used_timers += timers[i].timer != nullptr;
    put_u32(w, used_timers);
    uint64_t unow = now < 0 ? 0 : static_cast<uint64_t>(now);
    for (int i = 0; i < kTimerSlots; i++) {
        const TimerSlot &t = timers[i];
        if (!t.timer)
            continue;
        put_u32(w, state_object_index(t.timer));
        // Stored as time left, not as a due time, since the clock may read differently at the
        // load: due at 5 s with the clock at 3 s gives 2 s, and an overdue timer gives 0.
        put_u64(w, t.due > unow ? t.due - unow : 0);
        put_u64(w, t.interval);
        put_u32(w, t.active);
    }
}

// Reads in exactly the order kernel_state_save writes. An impossible value clears `ok` and reading
// goes on, while a short buffer or an impossible region or handle count sets `damaged`, which ends
// the record loops. Either way the result is false.
bool kernel_state_parse(StateReader *r, const StateNames &names, StagedKernel *out) {
    *out = StagedKernel{};
    bool ok = true;
    uint64_t saved = get_u64(r);
    // The clock is rebased on an i64; a later value cannot be a save's.
    if (saved > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        saved = 0;
        ok = false;
    }
    out->clock = saved;
    // Tells kernel_state_apply whether the clock was really in the data or is just the zeros of a
    // short read.
    out->clock_read = !r->damaged;
    out->heap_top = get_u32(r);
    out->linear_top = get_u32(r);
    out->priority = get_u32(r);

    uint32_t regions = get_u32(r);
    // The count is checked before it sets the length of the copy into `out->regions`.
    if (regions > kMaxMemoryRegions) {
        r->damaged = 1;
    } else {
        state_read(r, out->regions, sizeof(MemoryRegion) * uint64_t{regions});
        out->region_count = regions;
        // The list's regions lie inside the guest space.
        for (uint32_t i = 0; i < regions; i++)
            if (uint64_t{out->regions[i].address} + out->regions[i].size > kGuestSpaceBytes)
                ok = false;
    }

    uint32_t handles = get_u32(r);
    // Each pair takes 8 bytes, so a count the remaining data cannot hold is refused before it
    // reaches reserve(). The product is taken in 64 bits: 0x20000000 * 8 would be 0 in 32.
    if (uint64_t{handles} * 8 > r->size - r->position) {
        r->damaged = 1;
        handles = 0;
    }
    out->handles.reserve(handles);
    for (uint32_t i = 0; i < handles && !r->damaged; i++) {
        uint32_t slot = get_u32(r);
        uint32_t index = get_u32(r);
        if (r->damaged)
            break;
        // Every saved slot held an object.
        if (slot == 0 || slot >= kHandleSlots || !names.at(names.context, index).exists) {
            ok = false;
            continue;
        }
        out->handles.push_back({slot, index});
    }

    uint32_t threads = get_u32(r);
    for (uint32_t i = 0; i < threads && !r->damaged; i++) {
        StagedThread rec{};
        state_read(r, rec.bytes, sizeof rec.bytes);
        if (r->damaged)
            break;
        uint32_t index = record_word(rec, 0);
        // The unsigned comparison also catches a negative index, which reads as a huge number.
        if (index >= static_cast<uint32_t>(kMaxGuestThreads)) {
            ok = false;
            continue;
        }
        if (!names_type(names, record_word(rec, 8), kObjThread) || !pending_ok(record_word(rec, 20)))
            ok = false;
        // A record with a bad object or pending call is still staged; restore_thread replaces
        // those values if it is applied. A second record for the same index overwrites the first.
        rec.present = true;
        out->threads[index] = rec;
    }

    uint32_t count = get_u32(r);
    if (count > kTimerSlots)
        ok = false;
    for (uint32_t i = 0; i < count && i < kTimerSlots && !r->damaged; i++) {
        StagedTimer &t = out->timers[i];
        t.index = get_u32(r);
        t.remaining = get_u64(r);
        t.interval = get_u64(r);
        t.active = get_u32(r);
        if (r->damaged)
            break;
        // A timer that names no timer object stays without `present`, and the apply passes over
        // it.
        if (!names_type(names, t.index, kObjTimer)) {
            ok = false;
            continue;
        }
        t.present = true;
    }
    out->timer_count = count;
    // A count that disagrees with the records leaves bytes over.
    if (!ok || r->position != r->size)
        r->damaged = 1;
    out->damaged = r->damaged != 0;
    return !out->damaged;
}

// Takes the kernel lock itself, so the caller must not hold it. Object indices are resolved
// through state_object_at as it goes, and the order matters: handles are cleared before they are
// set, and all thread slots are filled before the objects are linked to them.
void kernel_state_apply(const StagedKernel &in) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    int64_t clock = static_cast<int64_t>(in.clock);
    if (in.clock_read) {
        int64_t now = kernel_time_ns();
        kernel_clock_set_offset_ns(env_switch_set(s_clock_offset) ? clock - now : 0);
        FixedText a, b;
        std::fprintf(stderr, "state: the game's clock goes on from the state's %s s (this session's %s s)\n",
                     seconds(clock, a), seconds(now, b));
    }

    KernelHeapTops &tops = kernel_heap_tops_locked();
    tops.heap_top = in.heap_top;
    tops.linear_top = in.linear_top;
    g_game_start.main_thread_priority = static_cast<int32_t>(in.priority);
    kernel_region_replace_locked(in.region_count ? in.regions : nullptr, static_cast<int>(in.region_count));

    kernel_handles_clear_locked();
    for (const auto &pair : in.handles)
        kernel_handle_set_locked(pair.first, state_object_at(pair.second));

    int64_t mono = mono_now_ns();
    // A saved clock of 100 s against a monotonic 500 s gives a base of 400 s. A clock at or beyond
    // the monotonic time gives 0, not a negative base.
    kernel_clock_set_base_ns(clock < mono ? mono - clock : 0);

    KernelSched &s = kernel_sched();
    for (int i = 0; i < kMaxGuestThreads; i++) {
        // A slot the state does not use is emptied along with its wait entries, after its
        // unfinished thread has been told to exit.
        if (!in.threads[i].present) {
            GuestThread *old = s.threads[i].load();
            if (old && !old->finished.load())
                abandon(old);
            s.threads[i].store(nullptr);
            s.waiting[i] = 0;
            s.wait_list[i] = nullptr;
            s.wait_count[i] = 0;
            continue;
        }
        restore_thread(s, i, in.threads[i]);
    }

    GuestThread *placed[kMaxGuestThreads];
    for (int i = 0; i < kMaxGuestThreads; i++)
        placed[i] = s.threads[i].load();
    // Needs the final slot table, so it runs after the loop that replaces the records.
    state_objects_link_threads(placed);

    TimerSlot *timers = kernel_timer_slots_locked();
    for (int i = 0; i < kTimerSlots; i++)
        timers[i] = TimerSlot{};
    // Read afresh because the clock base was set above; the due times have to count from the clock
    // as it is now.
    uint64_t unow = static_cast<uint64_t>(kernel_time_ns() < 0 ? 0 : kernel_time_ns());
    constexpr uint64_t kDueMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (int i = 0; i < kTimerSlots; i++) {
        const StagedTimer &t = in.timers[i];
        KernelObject *o = t.present ? state_object_at(t.index) : nullptr;
        if (!o || o->type != kObjTimer)
            continue;
        // Held at kDueMax, as a plain sum could wrap: with `unow` at 10, a remaining time of 2^64
        // - 1 would come out as 9, already past.
        uint64_t due = t.remaining > kDueMax - unow ? kDueMax : unow + t.remaining;
        timers[i] = TimerSlot{o, due, t.interval, t.active};
    }
    if (in.timer_count > 0)
        kernel_timer_thread_start_locked();
    kernel_timer_wake_locked();

    // Holder and arbiter waiters belong to the replaced state; the restored threads start with
    // neither.
    s.holder.store(nullptr);
    kernel_arbiter_clear_locked();
}

// The staged copy is applied even when the parse reports damage, so -1 does not mean that the
// kernel was left unchanged.
int kernel_state_load(StateReader *r) {
    // Judged against the live object list before the kernel lock is taken:
    // the names take it themselves.
    auto staged = std::make_unique<StagedKernel>();
    bool ok = kernel_state_parse(r, state_names_live(), staged.get());
    kernel_state_apply(*staged);
    return ok ? 0 : -1;
}

// Asks every unfinished thread to stop and waits until `stopped_count` reaches their number. With
// none it returns 0 at once. On a timeout it returns -1 and leaves the requests set;
// kernel_resume_threads is what clears them.
int kernel_stop_threads(int ms) {
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    int n = 0;
    for (const auto &slot : s.threads) {
        GuestThread *t = slot.load();
        if (t && !t->finished.load()) {
            t->stop_requested.store(1);
            kernel_thread_signal(t);
            n++;
        }
    }
    int64_t deadline = mono_now_ns() + static_cast<int64_t>(ms) * 1000000;
    while (s.stopped_count < n) {
        int64_t now = mono_now_ns();
        if (now >= deadline) {
            std::fprintf(stderr, "state: %d of %d threads stopped\n", s.stopped_count, n);
            return -1;
        }
        for (const auto &slot : s.threads) {
            GuestThread *t = slot.load();
            if (t && t->stop_requested.load() && !t->parked)
                kernel_thread_signal(t);
        }
        // Wakes at least every 2 ms, or at the deadline if that is nearer, so that threads not yet
        // parked are signalled again.
        int64_t until = now + 2000000;
        kernel_cond_wait(&s.pause_cond, until < deadline ? until : deadline);
    }
    return 0;
}

// Zeroing the count lets the next stop start from nothing. Finished threads are passed over.
void kernel_resume_threads() {
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    s.stopped_count = 0;
    for (const auto &slot : s.threads) {
        GuestThread *t = slot.load();
        if (!t || t->finished.load())
            continue;
        // A replaced record has no host thread yet and gets one here; the flag is cleared first,
        // so a later resume does not start a second. A kept thread only has its stop request
        // withdrawn, before the signal that wakes it.
        if (t->recreate) {
            t->recreate = 0;
            kernel_thread_respawn(t);
        } else {
            t->stop_requested.store(0);
            kernel_thread_signal(t);
        }
    }
    s.paused = 0;
    kernel_signal_ready_waiters();
}
