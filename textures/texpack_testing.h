// Tests only: the folders the texture-pack stand-in was asked to load.
#pragma once

#include <string>
#include <vector>

// In the order of the calls since the last reset.
std::vector<std::string> texpack_test_loaded_folders();
void texpack_test_reset();

// ---- Scripted answers of the renderer-facing stand-ins ----
#include <cstdint>

#include "textures/texpack.h"

struct TexpackScript {
    int active = 0;
    uint64_t lookup_answer = 0;
    uint32_t lookup_pending = 0;
    // Answers of texpack_query in turn; the last one repeats. 1 hands out
    // the pixels below, 2 a handle made by `make_handle` when set.
    std::vector<int> query_answers;
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    void *(*make_handle)(const std::vector<uint8_t> &pixels, uint32_t width, uint32_t height) = nullptr;
    uint32_t dump_generation = 0;
};
// What the renderer asked, in order, e.g. "lookup 18000000 64x64 fmt 0".
struct TexpackCalls {
    std::vector<std::string> lines;
    TexpackUploadFn upload = nullptr;
    TexpackReleaseFn release = nullptr;
};
void texpack_test_script(const TexpackScript &script);
TexpackCalls texpack_test_calls();
