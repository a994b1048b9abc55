// Seeds for the raster target: an ordinary depth-tested, blended triangle
// on a D24S8 target, and triangles with huge, tiny-w, NaN and infinite
// coordinates.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Seed {
    std::vector<uint8_t> bytes;
    void words(std::initializer_list<uint32_t> v) {
        for (uint32_t w : v) {
            uint8_t b[4];
            std::memcpy(b, &w, 4);
            bytes.insert(bytes.end(), b, b + 4);
        }
    }
    void set(uint16_t reg, uint32_t value) {
        uint8_t b[6];
        std::memcpy(b, &reg, 2);
        std::memcpy(b + 2, &value, 4);
        bytes.insert(bytes.end(), b, b + 6);
    }
    void vertex(float x, float y, float z, float w) {
        float f[22] = {x, y, z, w, 1, 0.5f, 0.25f, 1, 0.1f, 0.2f};
        uint8_t b[sizeof f];
        std::memcpy(b, f, sizeof f);
        bytes.insert(bytes.end(), b, b + sizeof b);
    }
};

bool save(const std::string &path, const Seed &s) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(s.bytes.data(), 1, s.bytes.size(), f) == s.bytes.size();
    return std::fclose(f) == 0 && ok;
}

Seed with_state() {
    Seed s;
    s.words({40u | 48u << 8, 3u << 5, 0, 0}); // 41 x 49, RGBA8, D24S8, depth in VRAM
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
    return save(dir + "/plain", plain) && save(dir + "/extreme", extreme) ? 0 : 1;
}
