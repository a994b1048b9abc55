// Tests only: puts the mod lists' process-wide state back as it was before
// the start set it.
#pragma once

// Not safe while another thread uses the mod lists.
void mods_test_reset();
// Lets the dump folder's once-only move happen again.
void mods_dump_move_test_reset();
