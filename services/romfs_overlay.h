// The RomFS as game mods change it: the overlay built at start, the file
// service's reads through it, whole files by path, and the read trace and
// failure reports, which work with or without the overlay.
// Lock order: the trace's table build, then the overlay's read lock, then the
// game file's own; the where lock is taken alone and held over the presence
// hook (which takes its own).
#pragma once

#include <cstdint>

// 0 when built (or nothing to build); non-zero after the overlay's own line.
int romfs_overlay_build(const char *dump_path, uint64_t romfs_offset, uint64_t romfs_size);

// Reads of the RomFS as the file service makes them.
// An overlay is installed.
bool romfs_overlay_active();
// The overlay image's size; 0 without an overlay.
uint64_t romfs_overlay_size();
// The file service's read while the overlay is on: the bytes delivered
// (0 without an overlay, touching nothing).
uint64_t romfs_read_hook(uint64_t offset, uint64_t size, void *destination);
// After every RomFS read: the request's offset and the bytes the game got.
void romfs_trace_where(uint64_t offset, uint64_t count);
// After a failed direct read of the dump of more than 0 bytes.
void romfs_report_failed_read(uint64_t offset, uint64_t size);

// A whole RomFS file by its path ("a/b/f", no leading "/"), through the
// overlay when it is on: a malloc'd buffer of at least 1 byte the caller
// frees, with *size set; null when anything fails.
uint8_t *romfs_read_file(const char *path, uint64_t *size);
