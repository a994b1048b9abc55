#include "support/scene_draws.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "kernel/guest_memory.h"

namespace kdtest {


// RGBA8 fill word: bytes A, B, G, R in memory.
uint32_t rgba_word(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return uint32_t{r} << 24 | uint32_t{g} << 16 | uint32_t{b} << 8 | a;
}

GxCommand fill32(uint32_t start, uint32_t end, uint32_t value) {
    return gx_fill(start, value, end, 0, 0, 0, 0x200);
}


uint32_t light_colour(const uint8_t c[3]) { return uint32_t{c[0]} << 20 | uint32_t{c[1]} << 10 | c[2]; }

uint16_t half_of(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint32_t e = bits >> 23 & 0xFF;
    return static_cast<uint16_t>((bits >> 16 & 0x8000) | (e ? (e - 112) << 10 : 0) | (bits >> 13 & 0x3FF));
}

// The pass-through shader's state, the target, then the draw's registers and vertices.
PicaList draw_list(const Draw &d, uint32_t data_at, uint32_t width, uint32_t height) {
    PicaList l;
    if (d.light)
        l.pass_state(kHalfW, kHalfH, {0x03020100, 0x0B0A0908, 0x07060504}, 0, d.topology);
    else
        l.flat_state(kHalfW, kHalfH, 0, d.topology);
    l.target(kSceneColourPhys, kSceneDepthPhys, width, height, 0, 3);
    l.write(0x107, d.mask << 8);
    l.write(0x100, 0xE40000); // no blending unless asked
    if (d.depth_test || d.stencil) {
        l.write(0x114, 3).write(0x115, 3);
        l.write(0x107, (d.depth_test ? 1 | 4 << 4 | 1 << 12 : 0) | d.mask << 8); // less, write
    }
    l.write(0x105, d.stencil).write(0x106, d.stencil_ops);
    if (d.blend) {
        l.write(0x100, 0xE40100);
        l.write(0x101, d.blend_regs);
    }
    l.write(0x104, d.alpha_test);
    if (!d.fog_lut.empty()) {
        l.write(0x0E6, 0);
        l.burst(0x0E8, d.fog_lut);
        l.write(0x0E1, d.fog_colour).write(0x0E0, d.fog);
    }
    if (d.light) {
        const Light &g = *d.light;
        l.write(0x08F, 1).write(0x1C6, 0).write(0x1C0, light_colour(g.global));
        l.write(0x1C2, 0).write(0x1C3, 9u << 4).write(0x1C4, 1u << 8 | 1u << 24).write(0x1D9, 0);
        l.burst(0x140, {0, 0, light_colour(g.diffuse), light_colour(g.ambient),
                        uint32_t{half_of(g.dir[1])} << 16 | half_of(g.dir[0]), half_of(g.dir[2])},
                true);
        l.write(0x149, 1);
        l.tev_stage(0, 0x00010001, 0, 0, 0, 0); // the primary colour
    }
    auto attributes = [&](const Vert &v) {
        std::vector<float> a = {v.x / kHalfW - 1, v.y / kHalfH - 1, -v.depth, 1, v.c.r, v.c.g, v.c.b, v.c.a};
        if (d.light)
            a.insert(a.end(), v.q.begin(), v.q.end());
        return a;
    };
    if (d.source == Source::kImmediate) {
        for (const Vert &v : d.v) {
            std::vector<float> a = attributes(v);
            for (size_t k = 0; k < a.size(); k += 4)
                l.immediate_attribute(a[k], a[k + 1], a[k + 2], a[k + 3]);
        }
        return l.end_immediate();
    }
    // Interleaved float vectors; the indices after them.
    std::vector<float> data;
    for (const Vert &v : d.v) {
        std::vector<float> a = attributes(v);
        data.insert(data.end(), a.begin(), a.end());
    }
    EXPECT_LE(data.size() * 4, kIndexOffset) << "the vertices run into the indices";
    guest_copy_to(data_at, data.data(), data.size() * 4);
    uint32_t n = d.light ? 3 : 2;
    l.attribute_buffers(kSceneDataPhys + (data_at - kSceneData), (1u << (4 * n)) - 1, (n - 1) << 28,
                        {{0, n == 3 ? 0x210u : 0x10u, 16 * n << 16 | n << 28}});
    if (d.source == Source::kArrays)
        return l.draw_arrays(static_cast<uint32_t>(d.v.size()));
    bool wide = d.source == Source::kIndexed16;
    std::vector<uint8_t> raw;
    for (uint16_t i : d.indices) {
        raw.push_back(static_cast<uint8_t>(i));
        if (wide)
            raw.push_back(static_cast<uint8_t>(i >> 8));
    }
    guest_copy_to(data_at + kIndexOffset, raw.data(), raw.size());
    return l.draw_indexed(static_cast<uint32_t>(d.indices.size()), kIndexOffset, wide);
}


Scene scene_of(const std::vector<Draw> &draws, uint32_t clear, uint32_t depth_clear) {
    Scene s;
    s.before.push_back(fill32(kSceneColour, kSceneColour + 240 * 400 * 4, clear));
    s.before.push_back(fill32(kSceneDepth, kSceneDepth + 240 * 400 * 4, depth_clear));
    // Each draw's attribute buffers in a place of their own.
    for (size_t i = 0; i < draws.size(); i++)
        s.lists.push_back(draw_list(draws[i], kSceneData + 0x10000 * static_cast<uint32_t>(i)));
    return s;
}


// An "F" of three boxes as triangle pairs.
std::vector<Draw> letter_f(PicaColour c) {
    const float boxes[3][4] = {{40, 100, 56, 300}, {40, 284, 140, 300}, {40, 200, 110, 216}};
    std::vector<Draw> out;
    for (const auto &b : boxes) {
        Draw d;
        d.v = {{b[0], b[1], 0, c}, {b[2], b[1], 0, c}, {b[2], b[3], 0, c},
               {b[0], b[1], 0, c}, {b[2], b[3], 0, c}, {b[0], b[3], 0, c}};
        out.push_back(d);
    }
    return out;
}


// A stencil mask: an "L" and a small box write 1 into the stencil and
// nothing into the colour; a full quad then draws only where the stencil is
// not 1, and a second quad only inside the mask where its depth passes.
std::vector<Draw> stencil_scene() {
    auto quad = [](float x0, float y0, float x1, float y1, float depth, PicaColour c) {
        Draw d;
        d.v = {{x0, y0, depth, c}, {x1, y0, depth, c}, {x1, y1, depth, c},
               {x0, y0, depth, c}, {x1, y1, depth, c}, {x0, y1, depth, c}};
        return d;
    };
    // Always passes; reference 1, masks 0xFF; replace on pass.
    const uint32_t write_one = 1 | 1 << 4 | 0xFF << 8 | 1 << 16 | 0xFFu << 24, replace = 2u << 8;
    std::vector<Draw> out;
    for (Draw d : {quad(30, 60, 60, 330, 0.5f, kWhite), quad(30, 60, 200, 100, 0.5f, kWhite),
                   quad(150, 250, 190, 300, 0.5f, kWhite)}) {
        d.mask = 0;
        d.stencil = write_one;
        d.stencil_ops = replace;
        out.push_back(d);
    }
    Draw outside = quad(0, 0, 240, 400, 0.75f, {0.25f, 0.5f, 1, 1});
    outside.stencil = 1 | 3 << 4 | 0 << 8 | 1 << 16 | 0xFFu << 24; // not equal, no stencil writes
    Draw inside = quad(20, 40, 180, 320, 0.25f, kRed);
    inside.depth_test = true;
    inside.stencil = 1 | 2 << 4 | 0xFF << 8 | 1 << 16 | 0xFFu << 24; // equal; increment where it draws
    inside.stencil_ops = 0 | 0 << 4 | 3u << 8;
    // Inside the mask again: only where the stencil is 2 now, so where the red quad drew.
    Draw again = quad(0, 200, 240, 400, 0.125f, kGreen);
    again.stencil = 1 | 2 << 4 | 0 << 8 | 2 << 16 | 0xFFu << 24;
    out.push_back(outside);
    out.push_back(inside);
    out.push_back(again);
    return out;
}


// A fog table falling evenly from 1 at depth 0 to just below 0 at depth 1:
// entry i starts at 2047 - 16 i and adds -16 over the entry.
std::vector<uint32_t> fog_ramp_table() {
    std::vector<uint32_t> lut;
    for (uint32_t i = 0; i < 128; i++)
        lut.push_back((2047 - 16 * i) << 13 | (0x2000 - 16));
    return lut;
}

// A white right triangle fogged orange by its depth, which grows up the
// window, and a blue box whose depth grows to the right, fogged by 1 - z.
std::vector<Draw> fog_scene() {
    PicaColour cyan{0, 0.75f, 1, 1};
    Draw ramp;
    ramp.v = {{10, 0, 0, kWhite}, {230, 0, 0, kWhite}, {10, 400, 1, kWhite}};
    ramp.fog = 5;
    ramp.fog_colour = 220 | 120 << 8 | 40 << 16;
    ramp.fog_lut = fog_ramp_table();
    Draw flipped;
    flipped.v = {{130, 240, 0, cyan}, {230, 240, 1, cyan}, {230, 390, 1, cyan},
                 {130, 240, 0, cyan}, {230, 390, 1, cyan}, {130, 390, 0, cyan}};
    flipped.fog = 5 | 1 << 16;
    flipped.fog_colour = 40 | 40 << 8 | 40 << 16;
    flipped.fog_lut = fog_ramp_table();
    return {ramp, flipped};
}

// The front half of a sphere as an indexed list: rings of 16 vertices at
// polar angles k x 90 / 8 degrees round the centre, each with the
// quaternion that turns (0, 0, 1) into its normal.
Draw sphere_draw(const Light *light) {
    const float cx = 120, cy = 210, radius = 96;
    const int rings = 8, segments = 16;
    const double pi = std::acos(-1.0);
    Draw d;
    d.light = light;
    d.source = Source::kIndexed16;
    auto vertex = [&](double theta, double phi) {
        double nx = std::sin(theta) * std::cos(phi), ny = std::sin(theta) * std::sin(phi), nz = std::cos(theta);
        double qx = -ny, qy = nx, qw = 1 + nz, len = std::sqrt(qx * qx + qy * qy + qw * qw);
        // On 1/16 steps, for the exact reference.
        auto step = [](double v) { return static_cast<float>(std::round(v * 16) / 16); };
        Vert v{step(cx + radius * nx), step(cy + radius * ny), 0, kWhite};
        v.q = {static_cast<float>(qx / len), static_cast<float>(qy / len), 0, static_cast<float>(qw / len)};
        return v;
    };
    d.v.push_back(vertex(0, 0));
    for (int k = 1; k <= rings; k++)
        for (int j = 0; j < segments; j++)
            d.v.push_back(vertex(pi / 2 * k / rings, 2 * pi * j / segments));
    auto at = [&](int ring, int j) {
        return static_cast<uint16_t>(ring == 0 ? 0 : 1 + (ring - 1) * segments + j % segments);
    };
    for (int j = 0; j < segments; j++)
        d.indices.insert(d.indices.end(), {at(0, 0), at(1, j), at(1, j + 1)});
    for (int k = 1; k < rings; k++)
        for (int j = 0; j < segments; j++)
            d.indices.insert(d.indices.end(),
                             {at(k, j), at(k + 1, j), at(k + 1, j + 1), at(k, j), at(k + 1, j + 1), at(k, j + 1)});
    return d;
}

// Light from the window's upper left, in front: the lit side shows a flip or a turn.
extern const Light kSphereLight;
const Light kSphereLight = {{10, 10, 10}, {200, 180, 120}, {20, 20, 40}, {-0.5f, 0.75f, 1}};



// Morton order inside an 8x8 tile: x bits at 0, 2, 4, y bits at 1, 3, 5.
uint32_t texel_index(uint32_t x, uint32_t y, uint32_t width) {
    uint32_t m = 0;
    for (int b = 0; b < 3; b++)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return (y & ~7u) * width + (x & ~7u) * 8 + m;
}

// Ramps that differ along x and y, and an alpha with a hard step.
std::array<uint8_t, 4> source_texel(int x, int y) {
    return {static_cast<uint8_t>(x * 8 + 3), static_cast<uint8_t>(255 - y * 10),
            static_cast<uint8_t>((x * y * 7) & 255), static_cast<uint8_t>(x < 8 ? 255 : (x * 5 + y * 9) & 255)};
}

bool make_texture(uint32_t format, Texture *t) {
    static const int kBits[12] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4};
    t->rgba.assign(kTexW * kTexH * 4, 0);
    if (format >= 12) {
        std::vector<uint8_t> rgb, blocks, decoded;
        for (int y = 0; y < kTexH; y++)
            for (int x = 0; x < kTexW; x++) {
                std::array<uint8_t, 4> c = source_texel(x, y);
                rgb.insert(rgb.end(), c.begin(), c.begin() + 3);
            }
        if (!etc1tool_encode(rgb, kTexW, kTexH, &blocks, &decoded))
            return false;
        uint32_t block_bytes = format == 12 ? 8 : 16;
        t->bytes.assign(kTexW * kTexH / 16 * block_bytes, 0);
        for (int by = 0; by < kTexH / 4; by++)
            for (int bx = 0; bx < kTexW / 4; bx++) {
                // Tiles of four blocks: (x 0-3, y 0-3), (4-7, 0-3), (0-3, 4-7), (4-7, 4-7).
                uint32_t tile = static_cast<uint32_t>((by / 2) * (kTexW / 8) + bx / 2);
                uint32_t n = static_cast<uint32_t>((bx & 1) + 2 * (by & 1));
                uint8_t *dst = &t->bytes[(4 * tile + n) * block_bytes];
                const uint8_t *src = &blocks[static_cast<size_t>(by * (kTexW / 4) + bx) * 8];
                uint64_t alpha = 0;
                for (int p = 0; p < 16; p++) { // p = 4 x column + row
                    int x = bx * 4 + p / 4, y = by * 4 + p % 4;
                    uint64_t a4 = source_texel(x, y)[3] >> 4;
                    alpha |= a4 << (4 * p);
                    uint8_t *e = &t->rgba[static_cast<size_t>(y * kTexW + x) * 4];
                    const uint8_t *d = &decoded[static_cast<size_t>(y * kTexW + x) * 3];
                    e[0] = d[0], e[1] = d[1], e[2] = d[2];
                    e[3] = format == 12 ? 255 : static_cast<uint8_t>(a4 * 17);
                }
                if (format == 13) {
                    for (int k = 0; k < 8; k++)
                        dst[k] = static_cast<uint8_t>(alpha >> (8 * k));
                    dst += 8;
                }
                // The published block is big-endian; the PICA reads it as a little-endian word.
                for (int k = 0; k < 8; k++)
                    dst[k] = src[7 - k];
            }
        return true;
    }
    int bits = kBits[format];
    t->bytes.assign(static_cast<size_t>(kTexW * kTexH * bits / 8), 0);
    for (int y = 0; y < kTexH; y++)
        for (int x = 0; x < kTexW; x++) {
            std::array<uint8_t, 4> c = source_texel(x, y);
            uint32_t r = c[0], g = c[1], b = c[2], a = c[3];
            uint32_t word = 0, i4 = r >> 4, a4 = a >> 4;
            std::array<uint32_t, 4> want{};
            switch (format) {
            case 0: word = a | b << 8 | g << 16 | r << 24, want = {r, g, b, a}; break;
            case 1: word = b | g << 8 | r << 16, want = {r, g, b, 255}; break;
            case 2:
                word = (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | (a >= 128 ? 1 : 0);
                want = {(r >> 3) * 255 / 31, (g >> 3) * 255 / 31, (b >> 3) * 255 / 31, a >= 128 ? 255u : 0u};
                break;
            case 3:
                word = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
                want = {(r >> 3) * 255 / 31, (g >> 2) * 255 / 63, (b >> 3) * 255 / 31, 255};
                break;
            case 4:
                word = (r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a4;
                want = {(r >> 4) * 17, (g >> 4) * 17, (b >> 4) * 17, a4 * 17};
                break;
            case 5: word = a | r << 8, want = {r, r, r, a}; break;
            case 6: word = g | r << 8, want = {r, g, 0, 255}; break;
            case 7: word = r, want = {r, r, r, 255}; break;
            case 8: word = a, want = {0, 0, 0, a}; break;
            case 9: word = i4 << 4 | a4, want = {i4 * 17, i4 * 17, i4 * 17, a4 * 17}; break;
            case 10: word = i4, want = {i4 * 17, i4 * 17, i4 * 17, 255}; break;
            default: word = a4, want = {0, 0, 0, a4 * 17}; break;
            }
            uint32_t index = texel_index(static_cast<uint32_t>(x), static_cast<uint32_t>(y), kTexW);
            if (bits == 4) {
                // An odd index is the high nibble.
                t->bytes[index / 2] |= static_cast<uint8_t>(word << (index & 1 ? 4 : 0));
            } else {
                for (int k = 0; k < bits / 8; k++)
                    t->bytes[index * static_cast<uint32_t>(bits / 8) + static_cast<uint32_t>(k)] =
                        static_cast<uint8_t>(word >> (8 * k));
            }
            for (int k = 0; k < 4; k++)
                t->rgba[static_cast<size_t>(y * kTexW + x) * 4 + static_cast<size_t>(k)] =
                    static_cast<uint8_t>(want[static_cast<size_t>(k)]);
        }
    return true;
}


namespace {

// A quad from window (x0, y0) to (x1, y1) with texture coordinates from
// (s0, 0) to (s1, 1), for the pass-through shader of position, colour and
// coordinates.
void textured_quad(PicaList &l, float x0, float y0, float x1, float y1, float s0, float s1) {
    const float corners[6][4] = {{x0, y0, s0, 0}, {x1, y0, s1, 0}, {x1, y1, s1, 1},
                                 {x0, y0, s0, 0}, {x1, y1, s1, 1}, {x0, y1, s0, 1}};
    for (const auto &c : corners) {
        l.immediate_attribute(c[0] / kHalfW - 1, c[1] / kHalfH - 1, 0, 1);
        l.immediate_attribute(1, 1, 1, 1);
        l.immediate_attribute(c[2], c[3], 0, 1);
    }
    l.end_immediate();
}

} // namespace

PicaList texture_list(uint32_t format) {
    PicaList l;
    l.pass_state(kHalfW, kHalfH, {0x03020100, 0x0B0A0908, 0x1F1F0D0C});
    l.target(kSceneColourPhys, kSceneDepthPhys, 240, 400, 0, 3);
    l.write(0x107, 0xF00).write(0x100, 0xE40000);
    l.write(0x080, 1).write(0x082, uint32_t{kTexW} << 16 | kTexH).write(0x083, 0);
    l.write(0x085, kTexturePhys / 8).write(0x08E, format);
    for (int quad = 0; quad < 2; quad++) {
        // Colour: texture 0's rgb and alpha; alpha: its alpha in all three.
        l.tev_stage(0, 0x00030003, quad == 0 ? 0u : 2u, 0, 0, 0);
        float x0 = quad == 0 ? kColourQuadX : kAlphaQuadX;
        textured_quad(l, x0, kQuadY, x0 + kTexW, kQuadY + kTexH, 0, 1);
    }
    return l;
}

PicaList sampled_list(const std::vector<SampledQuad> &quads) {
    PicaList l;
    l.pass_state(kHalfW, kHalfH, {0x03020100, 0x0B0A0908, 0x1F1F0D0C});
    l.target(kSceneColourPhys, kSceneDepthPhys, 240, 400, 0, 3);
    l.write(0x107, 0xF00).write(0x100, 0xE40000);
    l.tev_stage(0, 0x00030003, 0, 0, 0, 0);
    for (const SampledQuad &q : quads) {
        l.write(0x080, 1).write(0x082, q.width << 16 | q.height).write(0x083, 0);
        l.write(0x085, q.texture_phys / 8).write(0x08E, 0);
        float w = static_cast<float>(q.width);
        textured_quad(l, q.x, q.y, q.x + static_cast<float>(q.u1 - q.u0), q.y + static_cast<float>(q.height),
                      static_cast<float>(q.u0) / w, static_cast<float>(q.u1) / w);
    }
    return l;
}

PicaList boxes_list(uint32_t colour_phys, uint32_t depth_phys, uint32_t width, uint32_t height,
                    const std::vector<FlatBox> &boxes) {
    PicaList l;
    l.target(colour_phys, depth_phys, width, height, 0, 3);
    // What the lists before left: no texture, every channel written, no blending.
    l.write(0x080, 0).write(0x107, 0xF00).write(0x100, 0xE40000);
    for (const FlatBox &b : boxes)
        l.draw_box(b.box, b.colour, static_cast<float>(width) / 2, static_cast<float>(height) / 2);
    return l;
}

Scene texture_scene(uint32_t format, const Texture &t) {
    guest_copy_to(kTextureSource, t.bytes.data(), t.bytes.size());
    Scene s = scene_of({}, rgba_word(0, 0, 64));
    s.before.push_back(gx_dma(kTextureSource, kTexture, static_cast<uint32_t>(t.bytes.size())));
    s.lists.push_back(texture_list(format));
    return s;
}

// Window pixel (x0 + i, y0 + j) shows the texel at t = (j + 0.5) / height:
// memory row height - 1 - j.
Picture texture_expected(const Texture &t) {
    std::vector<uint8_t> window(240 * 400 * 4, 0);
    for (size_t p = 0; p < window.size(); p += 4)
        window[p + 2] = 64, window[p + 3] = 255;
    for (int j = 0; j < kTexH; j++)
        for (int i = 0; i < kTexW; i++) {
            const uint8_t *e = &t.rgba[static_cast<size_t>((kTexH - 1 - j) * kTexW + i) * 4];
            uint8_t *c = &window[(static_cast<size_t>(kQuadY + j) * 240 + static_cast<size_t>(kColourQuadX + i)) * 4];
            uint8_t *a = &window[(static_cast<size_t>(kQuadY + j) * 240 + static_cast<size_t>(kAlphaQuadX + i)) * 4];
            c[0] = e[0], c[1] = e[1], c[2] = e[2];
            a[0] = a[1] = a[2] = e[3];
        }
    return lcd_from_window(window, 400);
}

} // namespace kdtest
