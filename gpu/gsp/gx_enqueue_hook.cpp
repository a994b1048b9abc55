// The second game's enqueue routine, hooked: every command list is copied the
// moment it is queued, so that it runs as queued even when the game rewrites
// its memory afterwards, and a full queue waits for the GX thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gx.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "native/hooks.h"

namespace {

constexpr uint32_t kEnqueueRoutine = 0x1AE170;
struct RoutineWord {
    uint32_t address, word;
};
constexpr RoutineWord kRoutineWords[] = {
    {0x1AE170, 0xE92D47F0}, {0x1AE174, 0xE5903000}, {0x1AE178, 0xE3530000},
    {0x1AE184, 0xE5D32001}, {0x1AE188, 0xE352000F},
};

constexpr uint32_t kQueueFull = 14; // above this many, no room for one more
constexpr int kRoomPasses = 20;
constexpr int kRoomWaits = 10;
constexpr auto kRoomWaitStep = std::chrono::milliseconds(1);
constexpr int kPacePasses = 400;
constexpr int64_t kPaceSleepNs = 250000;
constexpr uint32_t kEnqMaxDefault = 0x4000;
// The largest size a PICA list register can name; larger ones are not lists
// anyone could run, and copying them would cost the game's thread gigabytes.
constexpr uint32_t kSnapshotMax = 0xFFFFF8;

EnvSwitch s_no_snapshot{"TRV_GX_NO_SNAPSHOT"};
EnvSwitch s_enq_lag{"TRV_GX_ENQ_LAG"};
EnvSwitch s_enq_max{"TRV_GX_ENQ_MAX"};

uint32_t guest_word(uint32_t address) {
    uint32_t v = 0;
    guest_copy_from(&v, address, 4);
    return v;
}

uint32_t queue_count(uint32_t queue) {
    uint8_t count = 0;
    guest_copy_from(&count, queue + 1, 1);
    return count;
}

// Waits in 1 ms steps, leaving the run token, while the queue has no room.
uint32_t wait_for_room(GspState &s, uint32_t queue) {
    uint32_t count = queue_count(queue);
    for (int pass = 0; pass < kRoomPasses && count > kQueueFull; pass++) {
        kernel_token_leave("waiting for room in the GX command queue (the GX thread behind)");
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            for (int i = 0; i < kRoomWaits && count > kQueueFull; i++) {
                if (s.gx_busy == 0) {
                    s.gx_pending = 1;
                    s.pending_cond.notify_one();
                }
                s.done_cond.wait_for(lock, kRoomWaitStep);
                count = queue_count(queue);
            }
        }
        kernel_token_reenter();
    }
    return count;
}

void store_snapshot(GspState &s, int thread, uint32_t slot, uint32_t address, uint32_t size, uint8_t *copy) {
    GxListSnapshot &e = s.snapshots[thread][slot];
    gx_free_snapshot(s, e);
    if (copy) {
        e = {address, size, copy};
        s.snapshot_count++;
    }
}

// False when the queue is none of the block's, so no copy could be kept.
bool snapshot_list(GspState &s, uint32_t queue, uint32_t command) {
    uint32_t address = guest_word(command + 4), size = guest_word(command + 8);
    int thread;
    uint32_t slot;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        uint32_t base = gsp_block_address(s);
        if (base == 0 || queue < uint64_t{base} + kGxQueuesOffset)
            return false;
        uint32_t index = (queue - (base + kGxQueuesOffset)) / kGxQueueStride;
        if (index >= kGspMaxThreads)
            return false;
        thread = static_cast<int>(index);
        uint32_t h = guest_word(queue);
        slot = ((h & 0xFF) + ((h >> 8) & 0xFF)) % kGxQueueSlots;
    }
    uint8_t *copy = nullptr;
    if (size <= kSnapshotMax && guest_range_clamp(address, size) == size) {
        copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
        if (copy)
            guest_copy_from(copy, address, size);
    }
    // Without a copy the entry is left empty and the list runs from guest memory.
    std::lock_guard<std::mutex> lock(s.mutex);
    store_snapshot(s, thread, slot, address, size, copy);
    return true;
}

// Keeps the game from racing ahead of the GX thread; the run token stays.
void pace(GspState &s, uint32_t size) {
    long long lag = env_switch_int(s_enq_lag, -1);
    if (lag < 0 || size > gx_switch_u32(s_enq_max, kEnqMaxDefault))
        return;
    for (int pass = 0; pass < kPacePasses; pass++) {
        long long queued;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            queued = s.gx_busy + static_cast<long long>(gx_queued_total(s));
        }
        if (lag >= queued)
            return;
        sleep_ns(kPaceSleepNs);
    }
}

void gx_enqueue_hook(GuestContext *ctx) {
    GspState &s = gsp_state();
    uint32_t queue = guest_word(ctx->r[0]);
    if (queue == 0)
        return;
    uint32_t command = ctx->r[1];
    uint32_t count = wait_for_room(s, queue);
    uint8_t id = 0;
    guest_copy_from(&id, command, 1);
    if (env_switch_set(s_no_snapshot) || id != kGxList || count > kQueueFull)
        return;
    if (snapshot_list(s, queue, command))
        pace(s, guest_word(command + 8));
}

} // namespace

void gx_install_enqueue_hook() {
    for (const RoutineWord &w : kRoutineWords) {
        if (guest_word(w.address) != w.word) {
            std::fprintf(stderr, "gsp: no GX enqueue fast path for this program (it is Kaeda Descent'): command lists "
                                 "run from guest memory\n");
            return;
        }
    }
    native_set_fast_hook(kEnqueueRoutine, gx_enqueue_hook);
}
