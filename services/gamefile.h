// An open game dump, read at 64-bit offsets of the uncompressed image: a plain
// NCSD/NCCH file as it is, or a Z3DS file of zstd frames with a seek table.
// Each GameFile has its own mutex; any thread may read. Errors are kept as a
// text per thread, which callers quote in their own lines.
#pragma once

#include <cstddef>
#include <cstdint>

struct GameFile;

// Null (no message) when the path is null or cannot be opened; null after the
// "damaged?" line when the file is a Z3DS that cannot be used.
GameFile *gamefile_open(const char *path);
// Null allowed. Clears g_game_start.game_file when it is this file.
void gamefile_close(GameFile *file);
// Copies image bytes [offset, offset + n) to dst: 0, or -1 with gamefile_error set.
int gamefile_read(GameFile *file, uint64_t offset, void *dst, uint64_t n);
// The uncompressed size; 0 for null.
uint64_t gamefile_size(const GameFile *file);
// 1 for a Z3DS file; 0 for a plain one or null.
int gamefile_is_compressed(const GameFile *file);
// The calling thread's last error; empty after its last successful read.
const char *gamefile_error();

constexpr int kGameFileCacheSlots = 16;

// What the frame cache did, for tests and the benchmark.
struct GameFileCacheStats {
    uint64_t hits;
    uint64_t fills;
    uint64_t direct; // whole frames decompressed straight into the caller's buffer
    uint32_t slots_in_use;
    uint32_t slot_limit;
    int32_t slot_frame[kGameFileCacheSlots]; // -1: empty or failed
};

// False for null or a plain file.
bool gamefile_cache_stats(GameFile *file, GameFileCacheStats *out);
