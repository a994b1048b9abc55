// The first game's extras at start: checked rewrites of its instruction words
// (shared with the live cheats) and the start hooks. Start-up calls
// kd_apply_extras and kd_install_hooks (kd_patches.h); the rest is for the
// cheats and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/kd_abi.h"

// One rewritable word: it applies while any of its extras bits is on.
struct KdRewrite {
    uint32_t bits, address, expected, replacement;
};
constexpr size_t kKdRewriteRows = 27;
extern const KdRewrite kKdRewrites[kKdRewriteRows];

// The frame limiter's first word, where the guest calls' trap goes.
constexpr uint32_t kKdLimiterEntry = 0x156450;

// 1 while Hard Mode is still locked for the game object; 0 also when a
// pointer on the way is low or unmapped.
int kd_hard_mode_locked(uint32_t object);

void kd_hook_hard_mode_menu(GuestContext *ctx);
void kd_hook_hard_mode_choice(GuestContext *ctx);
void kd_hook_hard_mode_unlock(GuestContext *ctx);
void kd_hook_package_heap(GuestContext *ctx);
void kd_hook_frame_time(GuestContext *ctx);
void kd_hook_floor_contact(GuestContext *ctx);

// Tests only: the remembered frame time back to 0.
void kd_extras_test_reset();
