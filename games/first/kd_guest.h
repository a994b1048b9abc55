// Inside the first game's patches: reading and writing the game's words, each
// address tested against the kernel's regions before it is followed.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/guest_memory.h"
#include "kernel/memory_regions.h"

// Nothing below this is the game's data; 0 and small offsets from it are the
// usual garbage pointers.
constexpr uint32_t kKdLowestData = 0x100000;

// a and a + last are at or above kKdLowestData, below 2^32 and in mapped
// regions (a record lies within one region or two adjacent ones).
inline bool kd_readable(uint32_t a, uint32_t last = 3) {
    uint64_t end = uint64_t{a} + last;
    return a >= kKdLowestData && end < (uint64_t{1} << 32) && kernel_region_state(a) != 0 &&
           kernel_region_state(static_cast<uint32_t>(end)) != 0;
}

// Plain loads and stores of words already tested.
inline uint32_t kd_u32(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
inline float kd_f32(uint32_t a) {
    float v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
inline void kd_put_u32(uint32_t a, uint32_t v) { std::memcpy(guest_base + a, &v, 4); }
inline void kd_put_f32(uint32_t a, float v) { std::memcpy(guest_base + a, &v, 4); }

// The word at a when it is readable, else false.
inline bool kd_read_u32(uint32_t a, uint32_t *out) {
    if (!kd_readable(a))
        return false;
    *out = kd_u32(a);
    return true;
}

struct KdCodeWord {
    uint32_t address, word;
};
// Every listed word is readable and as given.
inline bool kd_code_matches(const KdCodeWord *words, int count) {
    for (int i = 0; i < count; i++) {
        uint32_t v;
        if (!kd_read_u32(words[i].address, &v) || v != words[i].word)
            return false;
    }
    return true;
}
