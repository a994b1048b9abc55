// Tests only: what tests may reach of the texture packs, and the scripted
// answers of the button-icon stand-in.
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

// The button-icon stand-in: its answers and the style picks in order
// ("icons_pick_style 1 <type>").
struct IconsAnswers {
    int menus_layout = 0;
    int overlay_style = 0;
    int remap_style = 1;
};
void icons_test_set(const IconsAnswers &answers);
std::vector<std::string> icons_test_calls();
void icons_test_reset();

// ---- Scripted answers of the renderer-facing icon stand-ins ----
struct TexpackScript {
    uint32_t icon_class = 0;
    uint32_t icon_generation = 0;
};
// What the renderer asked of them, in order, e.g. "classify 64x64 fmt 0".
struct TexpackCalls {
    std::vector<std::string> lines;
    // The first pixel rows the icon patch received (RGBA8).
    std::vector<uint8_t> patched;
};
// Also forgets the calls so far.
void texpack_test_script(const TexpackScript &script);
TexpackCalls texpack_test_calls();
