// Little-endian fields of the file formats and shared-memory blocks, read
// from any byte position: dump headers, compressed game files, the system
// font and the services' saved words.
#pragma once

#include <cstdint>

inline uint16_t read_u16le(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t read_u32le(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t read_u64le(const uint8_t *p) {
    return static_cast<uint64_t>(read_u32le(p)) | static_cast<uint64_t>(read_u32le(p + 4)) << 32;
}

inline void write_u32le(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
