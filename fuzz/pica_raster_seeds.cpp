// Seeds for the raster target: an ordinary depth-tested, blended triangle
// on a D24S8 target, and triangles with huge, tiny-w, NaN and infinite
// coordinates.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "seed_file.h"

namespace {

struct Seed : SeedBytes {
    void vertex(float x, float y, float z, float w) {
        const float f[22] = {x, y, z, w, 1, 0.5f, 0.25f, 1, 0.1f, 0.2f};
        raw(f, sizeof f);
    }
};

Seed with_state() {
    Seed s;
    s.values<uint32_t>({40u | 48u << 8, 3u << 5, 0, 0}); // 41 x 49, RGBA8, D24S8, depth in VRAM
    s.set(0x041, 0x3F4000);                   // half width 20.0 as float24
    s.set(0x043, 0x3F4000);
    s.set(0x04D, 0xBF0000);
    s.set(0x113, 0xF);
    s.set(0x114, 3);
    s.set(0x115, 3);
    s.set(0x107, 0x1F41);
    s.set(0x100, 0x100);
    s.set(0x101, 0x01760000);
    s.set(0x105, 0xFF5A7F31);
    s.set(0x106, 0x0654);
    s.set(0x0E0, 5);
    s.set(0xFFFF, 0);
    return s;
}

} // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : ".";
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    Seed plain = with_state();
    plain.vertex(-0.5f, -0.5f, -0.5f, 1);
    plain.vertex(0.75f, -0.25f, -0.25f, 1);
    plain.vertex(0, 0.9f, -0.75f, 1);
    Seed extreme = with_state();
    const float rows[4][4] = {{1e30f, -1e30f, -0.5f, 1}, {0, 0, -1e-30f, 1e-30f}, {kNaN, 0, -0.5f, 1},
                              {kInf, -kInf, -kInf, kInf}};
    for (const auto &r : rows) {
        extreme.vertex(r[0], r[1], r[2], r[3]);
        extreme.vertex(0.5f, 0.5f, -0.5f, 1);
        extreme.vertex(-0.5f, 0.5f, -0.5f, 1);
    }
    return seed_write(dir + "/plain", plain.bytes) && seed_write(dir + "/extreme", extreme.bytes) ? 0 : 1;
}
