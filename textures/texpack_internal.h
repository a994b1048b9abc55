// The texture packs' one process-wide record, shared by the index and lookup
// (texpack.cpp) and the workers (texpack_workers.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "textures/texpack.h"

constexpr uint64_t kTexpackListedLimit = 536870912;        // 512 MiB of first-use pixels
constexpr uint64_t kTexpackPendingUploadLimit = 268435456; // 256 MiB of worker-made records

struct PackTexture {
    uint32_t state = 0; // 0 idle, 1 queued, 2 loaded, 3 failed
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels; // RGBA8 while loaded
    uint8_t listed = 0;          // in first_use
    void *handle = nullptr;      // a worker-made upload record
    uint8_t upload_queued = 0;
    uint8_t upload_failed = 0;
    uint8_t busy = 0; // a worker uploads the pixels with the lock released
    // A worker reads the file. An upload request left in the load queue by
    // an evicted texture meets the texture queued again and must not start
    // a second load, whose result would overwrite (and leak) the first's.
    uint8_t loading = 0;
};

struct TexpackKeyEntry {
    uint64_t pack_hash = 0;
    uint8_t pending = 0; // a worker still computes the legacy hash
};

struct TexpackHashJob {
    uint64_t key = 0;
    uint32_t width = 0, height = 0, format = 0;
    std::vector<uint8_t> bytes;
};

// A texture offered for the dump, with a copy of its texels.
struct TexpackDumpJob {
    uint64_t key = 0;
    uint32_t width = 0, height = 0, format = 0;
    std::vector<uint8_t> bytes;
};

struct PackFile {
    std::string path;
};

struct TexpackState {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<uint8_t> active{0};
    uint8_t use_new_hash = 0;
    uint8_t flip_png_files = 1;
    std::atomic<uint8_t> sync{0};
    std::vector<std::string> packs;
    std::unordered_map<uint64_t, PackFile> files;
    std::unordered_map<uint64_t, uint64_t> pack_of;
    std::unordered_map<uint64_t, PackTexture> textures;
    std::unordered_map<uint64_t, TexpackKeyEntry> keys;
    std::deque<uint64_t> load_queue;
    std::deque<TexpackHashJob> hash_queue;
    TexpackUploadFn upload_fn = nullptr;
    TexpackReleaseFn release_fn = nullptr;
    uint64_t pending_upload_bytes = 0;

    // Dumping. The folder is chosen on the first switch-on, before
    // `dumping` is set, and kept for the process.
    std::atomic<uint8_t> dumping{0};
    std::atomic<uint32_t> dump_generation{0}; // written by the main thread, read by the renderers
    uint32_t dump_switch_ons = 0;              // main thread
    std::string dump_folder;
    std::unordered_set<uint64_t> dumped_keys, dumped_hashes;
    std::deque<TexpackDumpJob> dump_queue;
    std::atomic<uint32_t> dumped_count{0}, dump_failures{0}, dump_drawn_skipped{0};
    std::atomic<uint8_t> dump_drawn_noted{0};

    // The workers.
    std::vector<std::thread::id> workers;
    std::atomic<uint32_t> detail_steps{0};
    std::deque<uint64_t> first_use;
    uint64_t listed_bytes = 0;
    uint64_t listed_limit = kTexpackListedLimit; // tests lower it
    std::atomic<uint32_t> loaded_count{0}, unreadable_count{0};
    // Workers between taking an item and finishing it; tests wait for 0.
    uint32_t working = 0;
    std::condition_variable idle;
};

// Made on first use and never destroyed: the detached workers wait on its
// lock until the process ends, exit() included.
TexpackState &texpack_state();


// The lookup key of a renderer's texture.
uint64_t texpack_lookup_key(uint64_t renderer_key, uint32_t width, uint32_t height, uint32_t format);
// Both with `lock` held.
void texpack_request_load(TexpackState &s, uint64_t pack_hash);
uint64_t texpack_resolve_hash(TexpackState &s, uint64_t game_hash);
void texpack_trace(uint32_t width, uint32_t height, uint32_t format, uint64_t game_hash, uint64_t pack_hash);
bool json_find_bool(const std::string &text, const char *key, bool fallback);
void texpack_start_workers();
// A worker's dump job, entered and left with `lock` held.
void texpack_run_dump_job(TexpackState &s, std::unique_lock<std::mutex> &hold, TexpackDumpJob job);
// At start: on in the second game, else as [native] dump_textures says.
void texpack_startup_dumping();
// Dumping back to its state at start (tests), with `lock` held.
void texpack_dump_test_clear(TexpackState &s);
