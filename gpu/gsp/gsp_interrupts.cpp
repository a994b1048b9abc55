// The game's interrupt queues: one ring of 52 ids per registered thread in the
// shared block, its header changed only by compare-and-swap, and the ids held
// back while a synchronous trigger runs.
#include <cstdio>

#include "gpu/gsp/gsp_internal.h"
#include "kernel/kernel.h"

namespace {

constexpr uint16_t kEvInterrupt = 32;
constexpr int kTwiceLinesMax = 5;

void deliver_to(uint32_t base, int t, uint32_t id) {
    uint32_t header_at = base + gsp_irq_header_offset(t);
    uint32_t h = gsp_load32(header_at);
    for (;;) {
        uint32_t count = (h >> 8) & 0xFF;
        if (count >= kGspIrqRing) {
            if (gsp_cas32(header_at, &h, h | kGspIrqOverflow))
                return;
            continue;
        }
        uint32_t first = h & 0xFF;
        __atomic_store_n(guest_base + base + gsp_irq_ids_offset(t) + (first + count) % kGspIrqRing,
                         static_cast<uint8_t>(id), __ATOMIC_RELAXED);
        if (gsp_cas32(header_at, &h, (h & 0xFFFF00FFu) | ((count + 1) << 8)))
            return;
    }
}

void trace_and_deliver(GspState &s, uint32_t id) {
    kernel_evtrace(kEvInterrupt, id, 0);
    if (gsp_block_address(s) != 0)
        gsp_deliver_interrupt(id);
}

bool is_held(const GspState &s, uint32_t id) {
    for (int i = 0; i < s.nheld; i++)
        if (s.held[i] == id)
            return true;
    return false;
}

} // namespace

void gsp_deliver_interrupt(uint32_t id) {
    GspState &s = gsp_state();
    uint32_t base = gsp_block_address(s);
    for (int t = 0; t < s.thread_count; t++) {
        if (base != 0)
            deliver_to(base, t, id);
        // A full queue loses the id, but the thread still hears of it.
        if (s.events[t])
            kernel_object_signal(s.events[t]);
    }
}

void gsp_raise_interrupt(uint32_t id) {
    GspState &s = gsp_state();
    if (s.irq_hold == 0) {
        trace_and_deliver(s, id);
        return;
    }
    bool vblank = id == kIrqVBlankTop || id == kIrqVBlankBottom;
    if (is_held(s, id)) {
        if (vblank)
            return;
        if (s.twice_count < kTwiceLinesMax) {
            std::fprintf(stderr, "gsp: interrupt %d twice in one held batch (both delivered)\n", static_cast<int>(id));
            s.twice_count++;
        }
    }
    if (s.nheld < kGspHeldMax)
        s.held[s.nheld++] = id;
}

void gsp_deliver_held(GspState &s) {
    s.irq_hold = 0;
    for (int i = 0; i < s.nheld; i++)
        trace_and_deliver(s, s.held[i]);
    s.nheld = 0;
}
