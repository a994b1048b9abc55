// Values the start-up publishes once for the whole process. Each is written
// before any reader's thread exists, or is a single word, so readers take no
// lock. Everything here is trivially destructible: detached threads may still
// read it while exit() runs.
#pragma once

#include <atomic>
#include <cstdint>

struct GameFile;

struct GameStart {
    uint64_t program_id;
    uint32_t code_start;
    uint32_t code_end;
    uint64_t code_identity;
    int32_t main_thread_priority;
    uint32_t frame_limiter_return;
    uint64_t romfs_offset;
    uint64_t romfs_size;
    char dump_path[4096];
    GameFile *game_file;
    bool input_off;
    bool audio_muted;
    std::atomic<bool> power_saving; // changed by the overlay while guest threads run
    std::atomic<int32_t> frame_rate;
    std::atomic<int32_t> exit_request; // -1: none
};

extern GameStart g_game_start;

// The game selection: 1 while the first game runs, else 0.
extern std::atomic<int> kd_first_game;

// Asks the main loop to end with this status at its next test (75: start again).
void request_exit(int code);
