// Seeds for the shader cache file target, laid out here byte by byte: a
// whole file of 176-byte keys, one of 144-byte keys with lighting in some,
// and one whose shader records are damaged.
#include <cstdint>
#include <cstring>
#include <string>

#include "seed_file.h"

namespace {

void u32(SeedBytes &s, uint32_t v) { s.raw(&v, 4); }
void u64(SeedBytes &s, uint64_t v) { s.raw(&v, 8); }

void header(SeedBytes &s, uint8_t flags, uint32_t key_size, uint32_t shaders, uint32_t pipelines) {
    s.raw(&flags, 1);
    s.raw("QTVSHD01", 8);
    char tag[64] = "vsgen fuzz O0";
    s.raw(tag, 64);
    u32(s, key_size);
    u32(s, shaders);
    u32(s, pipelines);
}

// A module's header (SPIR-V 1.3, bound 8, schema 0), then one-word OpNop
// instructions: well-formed as far as the reader walks it.
void shader(SeedBytes &s, uint64_t key, uint32_t words, bool magic) {
    u64(s, key);
    u32(s, words * 4);
    u32(s, magic ? 0x07230203u : 0x03022307u);
    u32(s, 0x00010300u);
    u32(s, 0);
    u32(s, 8);
    u32(s, 0);
    for (uint32_t i = 5; i < words; ++i)
        u32(s, 1u << 16);
}

void key(SeedBytes &s, uint32_t kind, uint64_t vkey, uint32_t size, uint32_t word, bool lit) {
    u32(s, kind);
    u64(s, vkey);
    uint8_t k[176] = {};
    std::memcpy(k + 8, &word, 4);
    k[13] = 0xF;
    uint32_t on = 1;
    std::memcpy(k + 20, &on, 4);
    if (lit) {
        std::memcpy(k + 132, &on, 4);
        uint32_t lights = 2;
        std::memcpy(k + 148, &lights, 4);
    }
    s.raw(k, size);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    std::string dir = argv[1];
    SeedBytes now, old, damaged;
    header(now, 1, 176, 2, 3);
    shader(now, 0x1111, 7, true);
    shader(now, 0x2222, 9, true);
    key(now, 0, 0, 176, 0x3001, false);
    key(now, 1, 0, 176, 0x3002, true);
    key(now, 2, 0x2222, 176, 0x3003, false);
    header(old, 0, 144, 1, 3);
    shader(old, 0x3333, 6, true);
    key(old, 0, 0, 144, 1, false);
    key(old, 2, 0x3333, 144, 2, true);
    key(old, 1, 0, 144, 3, false);
    header(damaged, 1, 176, 3, 1);
    shader(damaged, 0x4444, 5, false);
    u64(damaged, 0x5555);
    u32(damaged, 10);
    u32(damaged, 0x07230203u);
    u32(damaged, 0);
    damaged.raw("ab", 2);
    shader(damaged, 0x6666, 6, true);
    key(damaged, 7, 0, 176, 4, false);
    bool ok = seed_write(dir + "/now", now.bytes);
    ok = seed_write(dir + "/old", old.bytes) && ok;
    ok = seed_write(dir + "/damaged", damaged.bytes) && ok;
    return ok ? 0 : 1;
}
