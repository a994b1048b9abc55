// The RomFS as game mods change it.
#pragma once

#include <cstdint>

// 0 when built (or nothing to build); non-zero after the overlay's own line.
int romfs_overlay_build(const char *dump_path, uint64_t romfs_offset, uint64_t romfs_size);
