/*
 * Runs guest threads on host threads and makes them take turns through the run token. A thread's
 * record, object and handle are made under the kernel lock before a host thread starts on it; that
 * host thread sets its thread-local current thread and enters the run loop. The loop takes the
 * token, runs guest code, and then ends, or parks while a stop is requested. Sleepers are woken
 * through one condition variable per thread index, paired with the kernel lock.
 */
#include "kernel/kernel_threads.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kernel/kernel.h"
#include "kernel/kernel_clock.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_pages.h"
#include "kernel/kernel_records.h"
#include "kernel/kernel_run.h"
#include "kernel/kernel_threads_state.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/kernel_wait.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "native/context.h"
#include "native/native_run.h"
#include "net/uds.h"

thread_local GuestThread *t_current_thread = nullptr;

namespace {

EnvSwitch s_trace{"TRV_TRACE"};
std::atomic<bool> g_trace_on{false};

// The game's main thread: entry, returned flag, r0 at return.
struct GuestMainStart {
    uint32_t entry;
    std::atomic<int> returned;
    uint32_t r0;
};
GuestMainStart g_main_start{};

// Tests only, kernel lock held: every guest thread stops before it runs
// guest code (kernel_test_hold_threads).
bool g_hold_threads = false;

KernelSched *make_sched() {
    KernelSched *s = new KernelSched{};
    for (auto &c : s->cond)
        kernel_cond_init_monotonic(&c);
    kernel_cond_init_monotonic(&s->host_cond);
    kernel_cond_init_monotonic(&s->pause_cond);
    return s;
}

using HostBody = void *(*)(void *);

bool start_host_thread(GuestThread *t, HostBody body, void *arg) {
    int err = kernel_start_detached(body, arg, kGuestHostStackSize);
    if (err != 0) {
        char buf[128];
        // This is the GNU strerror_r, whose returned text need not lie in buf, so the returned
        // pointer is what gets printed.
        const char *text = strerror_r(err, buf, sizeof buf);
        std::fprintf(stderr, "kernel: failed to start the host thread of k%d (%s)\n", t->index, text);
        return false;
    }
    return true;
}

// The thread ended (its entry returned): finished, token given back, and the
// waits on its thread object can see it.
void finish_thread(GuestThread *t) {
    // One lock hold covers the flag and the wake-up. The flag is set first because it is what a
    // wait on the thread object tests; a waiter woken earlier would find the thread unfinished and
    // sleep again.
    std::lock_guard<std::mutex> lock(kernel_lock());
    t->finished.store(1);
    if (kernel_sched().holder.load() == t)
        kernel_token_release();
    if (t->thread_object)
        kernel_object_wake_waiters(t->thread_object);
}

// Stopped for a state load: counted as parked, then asleep until the stop is
// lifted. True when the host thread is to end.
bool park_in_run(GuestThread *t) {
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    s.stopped_count += 1;
    t->parked = 1;
    // Whoever sleeps on pause_cond can now re-read stopped_count, which was raised under the same
    // lock.
    pthread_cond_broadcast(&s.pause_cond);
    // A wake-up proves nothing by itself, so both requests are read again on each pass. Testing
    // the exit request before sleeping catches one that was made before this thread parked.
    while (t->stop_requested.load()) {
        if (t->exit_requested.load()) {
            t->parked = 0;
            return true;
        }
        // The flag is set only around the sleep, and the wait gives up the lock, so others holding
        // the lock see 1 exactly while this thread sleeps or is about to retake the lock.
        s.waiting[t->index] = 1;
        kernel_cond_wait(&s.cond[t->index], -1);
        s.waiting[t->index] = 0;
    }
    t->parked = 0;
    return t->exit_requested.load() != 0;
}

void *main_thread_body(void *arg) {
    GuestThread *t = static_cast<GuestThread *>(arg);
    t_current_thread = t;
    kernel_trace("main thread start, tls=%08x", t->ctx.tpidruro);
    if (guest_thread_run(t) == 1) {
        kernel_trace("main thread returned r0=%08x", t->ctx.r[0]);
        // r0 is written before the release store, so a reader that loads the flag with acquire and
        // sees 1 also sees r0. When the loop answers 0 the flag is left alone.
        g_main_start.r0 = t->ctx.r[0];
        g_main_start.returned.store(1, std::memory_order_release);
    }
    return nullptr;
}

// Lock held: the main thread's record, ready to run at `entry`.
GuestThread *make_main_thread(uint32_t entry) {
    GuestThread *t = kernel_thread_new();
    t->priority.store(g_game_start.main_thread_priority);
    native_context_init(&t->ctx, entry);
    // Thread-local areas are 0x200 bytes apart: index 0 gets 0x1FF82000, index 3 gets 0x1FF82600.
    // The link register holds the host return address, so returning from the entry function leaves
    // guest code.
    t->ctx.tpidruro = thread_local_address(t->index);
    t->ctx.r[13] = kMainThreadStackTop;
    t->ctx.r[14] = KD_RETURN_TO_HOST;
    return t;
}

} // namespace

void kernel_cond_init_monotonic(pthread_cond_t *c) {
    // By default a condition variable measures timed waits on the realtime clock. kernel_cond_wait
    // passes monotonic deadlines, which would expire at the wrong moment on that clock.
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
}

int kernel_start_detached(void *(*body)(void *), void *arg, size_t stack_size) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size)
        pthread_attr_setstacksize(&attr, stack_size);
    pthread_t id;
    int err = pthread_create(&id, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return err;
}

KernelSched &kernel_sched() {
    // The static's initializer runs once even if several threads arrive together, so none sees
    // condition variables that are not yet set up.
    static KernelSched *s = make_sched();
    return *s;
}

bool kernel_cond_wait(pthread_cond_t *cond, int64_t mono_deadline_ns) {
    // Waits on the native mutex beneath the caller's lock_guard. The wait unlocks it and locks it
    // again before returning, so the guard's ownership still holds afterwards. The deadline is an
    // absolute time, not a duration: 2500000000 becomes 2 s and 500000000 ns. False can also mean
    // a spurious wake-up, so callers must test their condition again.
    pthread_mutex_t *m = kernel_lock().native_handle();
    if (mono_deadline_ns < 0) {
        pthread_cond_wait(cond, m);
        return false;
    }
    timespec ts{static_cast<time_t>(mono_deadline_ns / 1000000000),
                static_cast<long>(mono_deadline_ns % 1000000000)};
    return pthread_cond_timedwait(cond, m, &ts) == ETIMEDOUT;
}

bool kernel_trace_on() { return g_trace_on.load(std::memory_order_relaxed); }
void kernel_trace_set(bool on) { g_trace_on.store(on, std::memory_order_relaxed); }

GuestThread *kernel_thread_new() {
    KernelSched &s = kernel_sched();
    int index = -1;
    for (int i = 0; i < kMaxGuestThreads; i++) {
        if (!s.threads[i].load()) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        std::fputs("kernel: too many threads\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
    GuestThread *t = kernel_records_new_thread();
    t->index = index;
    KernelObject *o = kernel_object_new(kObjThread);
    o->thread = t;
    t->thread_object = o;
    t->handle = kernel_handle_new_locked(o);
    // Published last, so that a reader of the slot finds the index, object and handle already
    // filled in.
    s.threads[index].store(t);
    return t;
}

GuestThread *kernel_thread_at(int index) {
    if (index < 0 || index >= kMaxGuestThreads)
        return nullptr;
    return kernel_sched().threads[index].load();
}

GuestThread *kernel_current_thread() { return t_current_thread; }

int kernel_current_thread_index() { return t_current_thread ? t_current_thread->index : -1; }

GuestThread *kernel_running_thread() {
    GuestThread *h = kernel_sched().holder.load();
    if (!h || h->in_svc.load() || h->finished.load())
        return nullptr;
    return h;
}

void kernel_thread_signal(GuestThread *t) {
    if (t)
        pthread_cond_signal(&kernel_sched().cond[t->index]);
}

// ---- what the run loop asks ----

bool kernel_stop_requested() {
    GuestThread *t = t_current_thread;
    // A thread that ran svc ExitThread stops at every nesting depth.
    return t && (t->stop_requested.load(std::memory_order_relaxed) ||
                 t->finished.load(std::memory_order_relaxed));
}

void kernel_run_depth_add(int n) {
    if (GuestThread *t = t_current_thread)
        t->run_depth.fetch_add(n);
}

bool kernel_take_yield_request() {
    GuestThread *t = t_current_thread;
    // The exchange reads and clears in one step; with a separate load and store, a request made
    // between them would be lost.
    return t && t->yield_request.exchange(0) != 0;
}

int kernel_yield_current() {
    GuestThread *t = t_current_thread;
    if (!t)
        return 0;
    return kernel_token_yield(t) ? 1 : 0;
}

// ---- host threads ----

int guest_thread_run(GuestThread *t) {
    // Each pass needs the token anew. A thread whose stop is lifted without an exit request goes
    // round again and continues from its context record.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            // Set before the token is taken, so the tests below already see the stop and no guest
            // code runs.
            if (g_hold_threads)
                t->stop_requested.store(1);
            kernel_token_take(t);
        }
        if (!t->stop_requested.load() && t->pending_svc) {
            // The number is stored plus one so that 0 can mean none: 0x25 stands for svc 0x24. It
            // is cleared before the call, so a later pass does not repeat the svc.
            uint32_t number = t->pending_svc - 1;
            t->pending_svc = 0;
            // r15 already points past the svc instruction, which is 2 bytes long in Thumb and 4 in
            // ARM state. With r15 at 0x00100104 the address is 0x00100102 or 0x00100100.
            uint32_t address = t->ctx.r[15] - (t->ctx.thumb ? 2 : 4);
            svc_enter(&t->ctx, number, address);
        }
        // Read again because a stop may have been requested while the pending svc ran.
        if (!t->stop_requested.load()) {
            native_run(&t->ctx);
            if (t->finished.load())
                return 0; // svc ExitThread: the host thread just ends
            // Neither finished nor stopped means the guest came back through its return address.
            if (!t->stop_requested.load())
                return 1;
        }
        if (park_in_run(t))
            return 0;
    }
}

void *guest_thread_main(void *cell) {
    GuestThread **p = static_cast<GuestThread **>(cell);
    GuestThread *t = *p;
    // The cell only carries the pointer across the thread start, so it is freed before the long
    // run.
    delete p;
    t_current_thread = t;
    kernel_trace("thread start entry=%08x arg=%08x sp=%08x", t->ctx.r[15], t->ctx.r[0], t->ctx.r[13]);
    if (guest_thread_run(t) == 1) {
        kernel_trace("thread returned");
        finish_thread(t);
    }
    return nullptr;
}

void *guest_thread_resume_main(void *arg) {
    GuestThread *t = static_cast<GuestThread *>(arg);
    t_current_thread = t;
    if (guest_thread_run(t) == 1)
        finish_thread(t);
    return nullptr;
}

bool kernel_thread_spawn(GuestThread *t) {
    GuestThread **cell = new GuestThread *(t);
    if (start_host_thread(t, guest_thread_main, cell))
        return true;
    // The new thread frees the cell only if it starts; after a refusal it still belongs to this
    // function.
    delete cell;
    return false;
}

bool kernel_thread_respawn(GuestThread *t) { return start_host_thread(t, guest_thread_resume_main, t); }

const std::atomic<int> *guest_main_start(uint32_t entry) {
    g_main_start.entry = entry;
    GuestThread *t;
    {
        // The record exists before its host thread, so that a refused host
        // thread is reported by index and the record is kept.
        std::lock_guard<std::mutex> lock(kernel_lock());
        t = make_main_thread(entry);
    }
    start_host_thread(t, main_thread_body, t);
    return &g_main_start.returned;
}

uint32_t guest_main_run(uint32_t entry) {
    GuestThread *t;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        t = make_main_thread(entry);
    }
    // Set before the loop, since the stop, yield and depth calls find their thread through this
    // pointer and do nothing while it is null.
    t_current_thread = t;
    kernel_trace("main thread start, tls=%08x", t->ctx.tpidruro);
    guest_thread_run(t);
    kernel_trace("main thread returned r0=%08x", t->ctx.r[0]);
    return t->ctx.r[0];
}

void kernel_init() {
    kernel_clock_start();
    kernel_sched();
    g_trace_on.store(env_switch_set(s_trace));
    // Writes into guest memory, which must be reserved before kernel_init is called.
    kernel_pages_write();
    uds_write_mac();
}

// ---- tests ----

void kernel_test_reset() {
    // Takes the kernel lock itself, so it has to run before the lock is taken below.
    kernel_handles_test_reset();
    KernelSched &s = kernel_sched();
    std::lock_guard<std::mutex> lock(kernel_lock());
    for (int i = 0; i < kMaxGuestThreads; i++) {
        s.threads[i].store(nullptr);
        s.waiting[i] = 0;
        s.wait_list[i] = nullptr;
        s.wait_count[i] = 0;
    }
    s.holder.store(nullptr);
    s.paused = 0;
    s.stopped_count = 0;
    g_hold_threads = false;
    s.stats = {};
    t_current_thread = nullptr;
}

void kernel_test_bind_current(GuestThread *t) { t_current_thread = t; }

bool kernel_test_sleeping(GuestThread *t) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_sched().waiting[t->index] != 0;
}

bool kernel_test_parked(GuestThread *t) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return t->parked != 0;
}

void kernel_test_hold_threads(bool on) {
    std::lock_guard<std::mutex> lock(kernel_lock());
    // Takes effect when a thread next begins a pass of guest_thread_run. Switching it off does not
    // clear stop requests that were already set.
    g_hold_threads = on;
}

int kernel_test_stopped_count() {
    std::lock_guard<std::mutex> lock(kernel_lock());
    return kernel_sched().stopped_count;
}
