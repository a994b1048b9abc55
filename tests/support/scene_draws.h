// The picture scenes' draws as a test writes them: vertices in window
// coordinates with their colours (and normals for lit draws), each draw one
// command list with the pass-through shader's state, and the scenes the
// in-process picture tests and the scene runner both play.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "support/pica_scene.h"

namespace kdtest {

// The viewport's half sizes: powers of two, so window coordinates on 1/16
// steps come back exactly from clip space (and through float24).
constexpr float kHalfW = 128, kHalfH = 256;

// Attribute buffers (FCRAM) of the draws that read them; indices after the vertices.
constexpr uint32_t kSceneData = 0x14500000, kSceneDataPhys = 0x20500000, kIndexOffset = 0x8000;

// A vertex in window coordinates with its colour and, for lit draws, the
// normal quaternion.
struct Vert {
    float x, y, depth;
    PicaColour c;
    std::array<float, 4> q{};
};

// Where a draw's vertices come from: immediate mode, or an attribute buffer
// read in order or through 8- or 16-bit indices.
enum class Source { kImmediate, kArrays, kIndexed8, kIndexed16 };

// One directional light, diffuse and ambient, no tables.
struct Light {
    uint8_t global[3], diffuse[3], ambient[3];
    float dir[3];
};

struct Draw {
    std::vector<Vert> v;
    uint32_t topology = 0;
    bool depth_test = false;
    const char *blend = nullptr; // JSON of the blend, else the flat state's
    uint32_t blend_regs = 0;
    uint32_t alpha_test = 0; // register 0x104
    uint32_t stencil = 0, stencil_ops = 0; // registers 0x105 and 0x106
    uint32_t mask = 0xF;                   // colour write mask, red in bit 0
    uint32_t fog = 0, fog_colour = 0;      // registers 0x0E0 and 0x0E1
    std::vector<uint32_t> fog_lut;
    const Light *light = nullptr;
    Source source = Source::kImmediate;
    std::vector<uint16_t> indices; // into v, for the indexed sources
};

// A texture in each of the 14 formats, made here from the format table:
// its stored bytes, and the colours they must decode to, memory texel (x, y)
// at (y x width + x) x 4 (y counts rows as stored).
constexpr uint32_t kTexture = 0x1F300000, kTexturePhys = 0x18300000, kTextureSource = 0x14400000;
constexpr int kTexW = 32, kTexH = 24;

struct Texture {
    std::vector<uint8_t> bytes, rgba;
};

// Where texture_list draws the texture's colour and its alpha.
constexpr int kColourQuadX = 16, kAlphaQuadX = 16 + kTexW + 24, kQuadY = 40;

const PicaColour kRed{1, 0, 0, 1}, kGreen{0, 1, 0, 1}, kBlue{0, 0, 1, 1}, kWhite{1, 1, 1, 1};
// Light from the window's upper left, in front: the lit side shows a flip or a turn.
extern const Light kSphereLight;

// RGBA8 fill word: bytes A, B, G, R in memory.
uint32_t rgba_word(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
// A fill of 32-bit words over [start, end).
GxCommand fill32(uint32_t start, uint32_t end, uint32_t value);
uint32_t light_colour(const uint8_t c[3]);
// float32 to float16 for the light registers.
uint16_t half_of(float f);
// The pass-through shader's state, the target, then the draw's registers and vertices.
PicaList draw_list(const Draw &d, uint32_t data_at = kSceneData, uint32_t width = 240, uint32_t height = 400);
// Colour and depth filled, then one list per draw, each with its attribute
// buffers in a place of its own.
Scene scene_of(const std::vector<Draw> &draws, uint32_t clear, uint32_t depth_clear = 0x00FFFFFF);
// An "F" of three boxes as triangle pairs.
std::vector<Draw> letter_f(PicaColour c);
// A stencil mask: an "L" and a small box write 1 into the stencil and
// nothing into the colour; a full quad then draws only where the stencil is
// not 1, and a second quad only inside the mask where its depth passes.
std::vector<Draw> stencil_scene();
// A fog table falling evenly from 1 at depth 0 to just below 0 at depth 1.
std::vector<uint32_t> fog_ramp_table();
// A white right triangle fogged orange by its depth, which grows up the
// window, and a blue box whose depth grows to the right, fogged by 1 - z.
std::vector<Draw> fog_scene();
// The front half of a sphere as an indexed list, lit by `light`.
Draw sphere_draw(const Light *light);

// Morton order inside an 8x8 tile: x bits at 0, 2, 4, y bits at 1, 3, 5.
uint32_t texel_index(uint32_t x, uint32_t y, uint32_t width);
// Ramps that differ along x and y, and an alpha with a hard step.
std::array<uint8_t, 4> source_texel(int x, int y);
// The texture of `format` (0-13) made from the format table; false when
// etc1tool is missing for the compressed ones.
bool make_texture(uint32_t format, Texture *t);
// The kTexW x kTexH texture of `format` at kTexture drawn 1:1 twice with
// nearest sampling: its colour at window (kColourQuadX, kQuadY), its alpha
// as grey beside it.
PicaList texture_list(uint32_t format);
// A texture sampled 1:1 with nearest filtering, its colour and alpha as
// they are: texel columns [u0, u1) of every row drawn from window (x, y) on.
struct SampledQuad {
    uint32_t texture_phys, width, height;
    float x, y;
    uint32_t u0, u1;
};
PicaList sampled_list(const std::vector<SampledQuad> &quads);
// Flat boxes drawn into a target of its own (no depth test, no blending).
struct FlatBox {
    PicaBox box;
    PicaColour colour;
};
PicaList boxes_list(uint32_t colour_phys, uint32_t depth_phys, uint32_t width, uint32_t height,
                    const std::vector<FlatBox> &boxes);
// texture_list after the texture's bytes were copied into VRAM by a GX DMA
// from where the game left them, over a dark blue clear.
Scene texture_scene(uint32_t format, const Texture &t);
// The screen texture_scene gives.
Picture texture_expected(const Texture &t);

} // namespace kdtest
