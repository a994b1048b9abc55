// Quick save and quick load bring the graphics service to rest first, then
// write and read its "GSP " section.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gpu/gsp/gsp_internal.h"
#include "kernel/kernel.h"
#include "renderers/pica_vk.h"

namespace {

constexpr auto kIdleWaitStep = std::chrono::milliseconds(1);

bool idle(GspState &s) { return !s.gx_busy && !s.gx_pending && gx_queued_total(s) == 0 && s.irq_hold == 0; }

void put32(StateWriter *w, uint32_t v) { state_write(w, &v, 4); }

uint32_t get32(StateReader *r) {
    uint32_t v = 0;
    state_read(r, &v, 4);
    return v;
}

// The object at a saved index when it is of the wanted kind; a file from
// outside may name anything, and the service later maps the block's address
// and signals the events.
KernelObject *object_of(uint32_t index, bool block, bool *bad) {
    if (index == 0)
        return nullptr;
    KernelObject *o = state_object_at(index);
    bool fits = false;
    if (o) {
        std::lock_guard<std::mutex> k(kernel_lock());
        fits = block ? o->type == kObjMemoryBlock && o->block_size == kGspSharedSize : o->type == kObjEvent;
    }
    if (!fits) {
        *bad = true;
        return nullptr;
    }
    return o;
}

// A saved index names nothing (0) or an object of the kind the service
// needs.
bool index_fits(const StateNames &names, uint32_t index, bool block) {
    if (index == 0)
        return true;
    StateObjectInfo o = names.at(names.context, index);
    return o.exists && (block ? o.type == kObjMemoryBlock && o.block_size == kGspSharedSize : o.type == kObjEvent);
}

} // namespace

int gx_wait_idle(int tries) {
    GspState &s = gsp_state();
    std::unique_lock<std::mutex> lock(s.mutex);
    int result = -1;
    for (int i = 0; i < tries; i++) {
        if (idle(s)) {
            pica_vk_writeback_all();
            result = 0;
            break;
        }
        if (!s.gx_busy && (s.gx_pending || gx_queued_total(s) != 0)) {
            s.gx_pending = 1;
            s.pending_cond.notify_one();
        }
        // A steady-clock wait: a wall-clock step must not cut or stretch it.
        s.done_cond.wait_for(lock, kIdleWaitStep);
    }
    // Held on purpose until gx_unlock: nothing starts while the state is taken.
    lock.release();
    return result;
}

void gx_unlock() { gsp_state().mutex.unlock(); }

void gx_state_save(StateWriter *w) {
    GspState &s = gsp_state();
    put32(w, state_object_index(s.shared_block));
    put32(w, static_cast<uint32_t>(s.thread_count));
    for (KernelObject *e : s.events)
        put32(w, state_object_index(e));
    for (const ScreenFramebuffer &fb : s.framebuffers)
        state_write(w, &fb, sizeof fb);
    put32(w, static_cast<uint32_t>(s.refresh));
    put32(w, s.frame.game_frames.load(std::memory_order_relaxed));
    put32(w, static_cast<uint32_t>(s.vblank_held));
    uint32_t n = 0;
    for (uint32_t i = 0; s.regs && i < kGspRegisterWords; i++)
        n += s.regs[i] != 0;
    put32(w, n);
    for (uint32_t i = 0; s.regs && i < kGspRegisterWords; i++) {
        if (s.regs[i] != 0) {
            uint32_t pair[2] = {i, s.regs[i]};
            state_write(w, pair, sizeof pair);
        }
    }
}

bool gx_state_check(const uint8_t *body, uint64_t size, const StateNames &names) {
    // The shared block's index, the thread count, one event per thread, the
    // framebuffers, refresh, frame count, held vblank and the pair count.
    constexpr uint64_t kHead = 8 + 4 * uint64_t{kGspMaxThreads} + 2 * sizeof(ScreenFramebuffer) + 16;
    if (size < kHead)
        return false;
    StateReader r{body, size, 0, 0};
    if (!index_fits(names, get32(&r), true) || get32(&r) > kGspMaxThreads)
        return false;
    for (int i = 0; i < kGspMaxThreads; i++)
        if (!index_fits(names, get32(&r), false))
            return false;
    r.position = kHead - 4;
    uint32_t n = get32(&r);
    if (uint64_t{n} * 8 != size - kHead)
        return false;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t pair[2];
        state_read(&r, pair, sizeof pair);
        if (pair[0] >= kGspRegisterWords)
            return false;
    }
    return true;
}

void gx_state_load(StateReader *r) {
    GspState &s = gsp_state();
    bool bad = false; // marked once the register pairs are read, so they still load
    s.shared_block = object_of(get32(r), true, &bad);
    uint32_t threads = get32(r);
    s.thread_count = static_cast<int32_t>(threads > kGspMaxThreads ? kGspMaxThreads : threads);
    for (KernelObject *&e : s.events)
        e = object_of(get32(r), false, &bad);
    for (ScreenFramebuffer &fb : s.framebuffers)
        state_read(r, &fb, sizeof fb);
    s.refresh = static_cast<int32_t>(get32(r));
    (void)get32(r); // the saved frame count: the running one goes on
    s.vblank_held = static_cast<int32_t>(get32(r));

    if (!s.regs)
        s.regs = static_cast<uint32_t *>(std::calloc(kGspRegisterWords, sizeof(uint32_t)));
    else
        std::memset(s.regs, 0, kGspRegisterWords * sizeof(uint32_t));
    uint32_t n = get32(r);
    for (uint32_t k = 0; k < n && !r->damaged; k++) {
        uint32_t pair[2] = {};
        state_read(r, pair, sizeof pair);
        if (r->damaged)
            break;
        if (pair[0] < kGspRegisterWords && s.regs)
            s.regs[pair[0]] = pair[1];
    }

    if (bad)
        r->damaged = 1;

    for (auto &row : s.snapshots)
        for (GxListSnapshot &e : row)
            gx_free_snapshot(s, e);
    s.snapshot_count = 0;
    s.irq_hold = 0;
    s.nheld = 0;
    s.gx_pending = 0;
    s.spin_deadline = 0;
}
