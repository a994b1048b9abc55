// Tests only: what tests may reach of the texture packs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "textures/texpack.h"

// Waits until the workers are idle, then forgets every pack, key, texture,
// callback and counter; the workers themselves stay.
void texpack_test_reset();
// Returns once no job, load or upload is queued or running.
void texpack_test_wait_idle();
// The hardware-thread count the next worker start sees (0: the real one).
void texpack_test_set_hardware_threads(uint32_t count);
// Eviction past this many listed pixel bytes (0: the real 512 MiB).
void texpack_test_set_listed_limit(uint64_t bytes);
// hardware threads / 2 - 1, kept to 2..4.
uint32_t texpack_worker_count(uint32_t hardware_threads);
// Reads [native] texture_detail of the file: the halvings of each pack image.
uint32_t texpack_read_detail(const std::string &settings_file);
// Reads [native] dump_textures of the file (false when missing).
bool texpack_read_dump_setting(const std::string &settings_file);
