// Seeds for the fragment target: a textured, lit fragment with ordinary
// floats, the same with NaN, infinite and huge ones, and a unit 0 whose
// whole decode goes to the pool or past the top of the guest space.
#include <cmath>
#include <cstdint>
#include <string>

#include "seed_file.h"

namespace {

using Seed = SeedBytes;

// Three units, a few stages, two lights with every table on.
void scene(Seed &s) {
    const uint16_t base[3] = {0x080, 0x090, 0x098}, format[3] = {0x08E, 0x096, 0x09E};
    for (int u = 0; u < 3; ++u) {
        s.set(base[u] + 1, 0x80FF00FFu);
        s.set(base[u] + 2, (64u << 16) | 32u);
        s.set(base[u] + 3, u == 1 ? 0x3302u : 0x1002u | uint32_t(u) << 8);
        s.set(base[u] + 5, (u == 2 ? 0x18000000u : 0x20000000u) / 8);
        s.set(format[u], u == 0 ? 12u : u == 1 ? 3u : 13u);
    }
    s.set(0x0C0, 0x00F0F013u);
    s.set(0x0C2, 0x00070006u);
    s.set(0x0C8, 0x00D0D0D0u);
    s.set(0x0E0, 0x0F00u | 0xF000u);
    s.set(0x1C2, 1);
    s.set(0x1C3, 8u << 4 | 1u << 22 | 1u << 28 | 3u << 2 | 1u << 27);
    s.set(0x1D0, 0x02222222u);
    s.set(0x1D1, 0x05432105u);
    s.set(0x1D2, 0x07654321u);
    s.set(0x1D9, 0x10);
    for (uint16_t light = 0; light < 2; ++light) {
        uint16_t r = static_cast<uint16_t>(0x140 + 16 * light);
        s.set(r + 0, 0x0FFFFFFFu);
        s.set(r + 4, 0x3C003800u);
        s.set(r + 5, 0x3C00u);
        s.set(r + 6, 0x07FF1800u);
        s.set(r + 9, light);
        s.set(r + 10, 0x40000u);
    }
    for (uint16_t i = 0; i < 256; ++i)
        s.set(static_cast<uint16_t>(0x300 + 16 * 256 + i), i * 16u | 8u << 12);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    std::string dir = argv[1];
    const float nan = std::nanf(""), inf = INFINITY;
    const float sets[][9] = {
        {0.25f, 0.75f, 0, 0, 0, 1, 0, 0, 1},
        {nan, nan, nan, 0, 0, 1, nan, nan, nan},
        {inf, -inf, 0, 0, 0, 0, inf, 0, -inf},
        {1e30f, -1e30f, 1e30f, 1e30f, 0, 1, 1e30f, -1e30f, 1e30f},
        {1.0001f, -0.0001f, 0, 0, 0, 0, 0, 0, 0},
    };
    const char *names[] = {"plain", "nan", "infinite", "huge", "zero"};
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
        Seed s;
        s.values<float>({sets[i][0], sets[i][1], sets[i][2], sets[i][3], sets[i][4], sets[i][5], sets[i][6], sets[i][7],
                  sets[i][8]});
        scene(s);
        ok = seed_write(dir + "/" + names[i], s.bytes) && ok;
    }
    // Unit 0 large enough for the pool's decode, and a decode that runs past
    // the top of the guest space.
    Seed pool, top;
    pool.values<float>({sets[0][0], sets[0][1], sets[0][2], sets[0][3], sets[0][4], sets[0][5], sets[0][6], sets[0][7],
                 sets[0][8]});
    scene(pool);
    pool.set(0x082, 128u << 16 | 136u);
    ok = seed_write(dir + "/pool", pool.bytes) && ok;
    top.bytes = pool.bytes;
    top.set(0xFFFF, 0xFFFFFF80u);
    ok = seed_write(dir + "/top", top.bytes) && ok;
    return ok ? 0 : 1;
}
