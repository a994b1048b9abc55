// The first game's level-piece draw lists: hooks on the game's list builder
// and list drawer, registered once at start by kd_install_hooks.
#pragma once

#include "native/kd_abi.h"

// First game only; checks the game's code words and TRV_NO_DRAW_LISTS.
void kd_install_draw_lists();
// At 0x58AC30 and 0x58B4EC.
void kd_hook_level_pieces(GuestContext *ctx);
void kd_hook_level_pieces_rest(GuestContext *ctx);

// Tests only: no recorded list, empty host lists, nothing logged.
void kd_draw_lists_test_reset();
