// Tests only: puts the mod lists' process-wide state back as it was before
// the start set it.
#pragma once

// Not safe while another thread uses the mod lists.
void mods_test_reset();
// Lets the dump folder's once-only move happen again.
void mods_dump_move_test_reset();
// In place of texpack_load_pack for the packs mods_load loads (null: the
// real one); mods_test_reset puts the real one back.
using ModsLoadPackFn = int (*)(const char *folder);
void mods_test_set_load_pack(ModsLoadPackFn fn);
