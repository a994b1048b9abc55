/*
 * Holds the process-wide start values and takes exit requests; -1 marks none because 0 is a valid
 * request, and a later request replaces an earlier one.
 */
#include "main/game_start.h"

GameStart g_game_start = {
    .program_id = 0,
    .code_start = 0,
    .code_end = 0,
    .code_identity = 0,
    .main_thread_priority = 48,
    .frame_limiter_return = 0,
    .romfs_offset = 0,
    .romfs_size = 0,
    .dump_path = {},
    .game_file = nullptr,
    .input_off = false,
    .audio_muted = false,
    .power_saving = false,
    .frame_rate = 60,
    .exit_request = -1,
};

std::atomic<int> kd_first_game{0};

void request_exit(int code) { g_game_start.exit_request.store(code); }
