// Tests only: what the output stand-in was handed.
#pragma once

#include <cstdint>
#include <vector>

struct AudioOutRecord {
    uint32_t starts;
    uint32_t flushes;
    std::vector<std::vector<int16_t>> frames; // 320 values each, the newest 1024 at most
};

AudioOutRecord audio_out_test_record();
void audio_out_test_clear();
