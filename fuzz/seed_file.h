// What the seed generators share: the write of one seed file and the byte
// record the GPU targets read (values in the host's order, register writes
// as a 2-byte register and a 4-byte value).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

// False when the file cannot be made or a byte of it is not written.
inline bool seed_write(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline bool seed_write(const std::string &path, const std::vector<uint8_t> &bytes) {
    return seed_write(path, bytes.data(), bytes.size());
}

struct SeedBytes {
    std::vector<uint8_t> bytes;

    void raw(const void *p, size_t size) {
        const auto *b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + size);
    }
    template <typename T> void values(std::initializer_list<T> v) {
        for (const T &x : v)
            raw(&x, sizeof x);
    }
    void set(uint16_t reg, uint32_t value) {
        raw(&reg, sizeof reg);
        raw(&value, sizeof value);
    }
};
