// The guest-call queue and the frame limiter's trap handler.
#include "games/first/kd_patches_guest_calls.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_extras.h"
#include "main/frame_rate.h"
#include "main/game_start.h"
#include "native/native_run.h"

namespace {

// The lock orders every change of the limiter's word against the queue.
struct GuestCalls {
    std::mutex lock;
    std::vector<KdGuestCall> queue;
};
GuestCalls &calls() {
    static GuestCalls *g = new GuestCalls; // guest threads may trap while the process ends
    return *g;
}

uint32_t limiter_word() { return guest_word(kKdLimiterEntry).load(std::memory_order_relaxed); }
void set_limiter_word(uint32_t w) { guest_word(kKdLimiterEntry).store(w, std::memory_order_relaxed); }

} // namespace

void kd_queue_guest_call(const KdGuestCall &call) {
    GuestCalls &g = calls();
    std::lock_guard<std::mutex> guard(g.lock);
    g.queue.push_back(call);
    // The trap goes in after the call is queued and under the same lock. If the trap is already
    // there, this call simply joins the batch.
    if (limiter_word() == kKdLimiterWord)
        set_limiter_word(kKdTrapWord);
}

void kd_cancel_guest_calls(uint32_t address) {
    GuestCalls &g = calls();
    std::lock_guard<std::mutex> guard(g.lock);
    std::erase_if(g.queue, [address](const KdGuestCall &c) { return c.address == address; });
    if (g.queue.empty() && limiter_word() == kKdTrapWord)
        set_limiter_word(kKdLimiterWord);
}

void kd_guest_calls_forget() {
    GuestCalls &g = calls();
    std::lock_guard<std::mutex> guard(g.lock);
    g.queue.clear();
}

size_t kd_guest_calls_queued() {
    GuestCalls &g = calls();
    std::lock_guard<std::mutex> guard(g.lock);
    return g.queue.size();
}

// Returns -1 for a trap that is not the limiter's. On 0, r15 still points at the limiter's entry,
// where the original word is back, so the game's thread can go on with the real instruction.
int kd_limiter_trap(GuestContext *ctx) {
    if (!kd_first_game.load(std::memory_order_relaxed) || ctx->r[15] != kKdLimiterEntry || ctx->thumb ||
        limiter_word() != kKdTrapWord)
        return -1;
    std::vector<KdGuestCall> taken;
    {
        GuestCalls &g = calls();
        std::lock_guard<std::mutex> guard(g.lock);
        // Emptying the queue and restoring the word under one lock means a call queued later finds
        // the limiter's word and plants a new trap.
        taken.swap(g.queue);
        set_limiter_word(kKdLimiterWord);
    }
    // Calls run after unlocking, so the main thread may queue meanwhile.
    for (const KdGuestCall &call : taken) {
        // Saved anew for each call, so neither the next call nor the limiter sees registers the
        // last one changed.
        const GuestContext saved = *ctx;
        ctx->r[0] = call.r0;
        ctx->r[1] = call.r1;
        ctx->r[14] = KD_RETURN_TO_HOST;
        // Leaves 64 bytes free and aligns the stack to 8: 0x0FFFFF44 becomes 0x0FFFFF00.
        ctx->r[13] = (ctx->r[13] - 64) & ~7u;
        ctx->r[15] = call.address & ~1u;
        ctx->thumb = call.address & 1u;
        // Copies the raw bits; an assignment would convert the integer to a float.
        std::memcpy(&ctx->s[0], &call.s0, 4);
        native_run(ctx);
        *ctx = saved;
    }
    return 0;
}
