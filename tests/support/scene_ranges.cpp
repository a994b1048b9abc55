#include "support/scene_ranges.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kernel/guest_memory.h"
#include "main/text_number.h"
#include "support/scene_draws.h"
#include "support/tiled_layout.h"

namespace kdtest {

namespace {

const SceneRange kColour{"colour", kSceneColour, 240, 400, "rgba8-tiled"};
const SceneRange kDepth{"depth", kSceneDepth, 240, 400, "d24s8-tiled"};
const SceneRange kScreen{"screen", kSceneScreen, 240, 400, "rgb8-screen"};

void add_draw_edges(const Draw &d, std::vector<SceneEdge> *edges) {
    std::vector<EdgeVertex> v;
    for (const Vert &x : d.v)
        v.push_back({x.x, x.y});
    bool indexed = d.source == Source::kIndexed8 || d.source == Source::kIndexed16;
    std::vector<SceneEdge> e = triangle_edges(v, d.topology, indexed ? d.indices : std::vector<uint16_t>{});
    edges->insert(edges->end(), e.begin(), e.end());
}

void add_box_edges(float x0, float y0, float x1, float y1, std::vector<SceneEdge> *edges) {
    std::vector<SceneEdge> e = triangle_edges({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}}, 0);
    edges->insert(edges->end(), e.begin(), e.end());
}

// A scene of draws over a clear, with colour, depth and screen compared.
RegisteredScene of_draws(const std::vector<Draw> &draws, uint32_t clear) {
    RegisteredScene r;
    r.scene = scene_of(draws, clear);
    r.ranges = {kColour, kDepth, kScreen};
    for (const Draw &d : draws)
        add_draw_edges(d, &r.edges);
    return r;
}

Draw quad(float x0, float y0, float x1, float y1, float depth, PicaColour c) {
    Draw d;
    d.v = {{x0, y0, depth, c}, {x1, y0, depth, c}, {x1, y1, depth, c},
           {x0, y0, depth, c}, {x1, y1, depth, c}, {x0, y1, depth, c}};
    return d;
}

// A right triangle in the corner and a lopsided quad as a strip, corners coloured.
std::vector<Draw> corner_and_strip() {
    Draw corner, strip;
    corner.v = {{0, 0, 0, kRed}, {64, 0, 0, kGreen}, {0, 96, 0, kBlue}};
    strip.topology = 1;
    strip.v = {{100.5f, 150.25f, 0, kRed}, {200, 160, 0, kGreen}, {110, 300.0625f, 0, kWhite}, {180.75f, 350, 0, kBlue}};
    return {corner, strip};
}

// The same quad as a fan through 16-bit indices into vertices stored out of
// order among unused ones.
std::vector<Draw> indexed_fan() {
    Draw fan;
    fan.source = Source::kIndexed16;
    fan.topology = 2;
    Vert unused{230, 390, 0, kWhite};
    fan.v = {unused, {110, 300.0625f, 0, kWhite}, {100.5f, 150.25f, 0, kRed}, unused, {180.75f, 350, 0, kBlue},
             {200, 160, 0, kGreen}};
    fan.indices = {2, 5, 4, 1};
    return {fan};
}

std::vector<Draw> depth_pair() {
    Draw near, far;
    near.depth_test = far.depth_test = true;
    near.v = {{20, 40, 0.25f, kRed}, {200, 80, 0.25f, kRed}, {60, 300, 0.25f, kRed}};
    far.v = {{40, 200, 0.75f, kBlue}, {220, 120, 0.75f, kBlue}, {180, 380, 0.75f, kBlue}};
    return {far, near};
}

// Slivers and edges rising by 1/16 across the target; centres on some edges.
std::vector<Draw> thin_triangles() {
    auto tri = [](float ax, float ay, float bx, float by, float cx, float cy, PicaColour c) {
        Draw d;
        d.v = {{ax, ay, 0, c}, {bx, by, 0, c}, {cx, cy, 0, c}};
        return d;
    };
    return {tri(2, 10, 238, 10.0625f, 2, 10.5f, kRed), tri(1.5f, 50.5f, 239.5f, 50.625f, 120.5f, 51.5f, kBlue),
            tri(5, 60, 5.0625f, 390, 6, 390, kWhite), tri(12.5f, 70, 12.5f, 380, 12.4375f, 200, {1, 1, 0, 1}),
            tri(0.5f, 100.5f, 250, 101, 120.25f, 100.8125f, {0, 1, 1, 1})};
}

std::vector<Draw> blended() {
    Draw base = quad(10, 10, 150, 250, 0, kWhite);
    Draw over = quad(40, 60, 200, 200, 0, {1, 0, 0, 0.5f});
    over.blend = "";
    over.blend_regs = 0 | 0 << 8 | 6 << 16 | 7 << 20 | 1u << 24 | 0u << 28;
    Draw least = quad(100, 150, 230, 390, 0, {0, 0, 1, 0.75f});
    least.blend = "";
    least.blend_regs = 3 | 4 << 8 | 1 << 16 | 1 << 20 | 1u << 24 | 1u << 28;
    Draw pass = quad(20, 320, 60, 360, 0, {1, 0, 0, 0.5f});
    pass.alpha_test = 1 | 6 << 4 | 100 << 8;
    return {base, over, least, pass};
}

// A lit sphere behind a fogged, depth-tested wedge: lighting, fog and the
// depth test in one picture.
std::vector<Draw> lit_and_fogged() {
    Draw sphere = sphere_draw(&kSphereLight);
    Draw wedge;
    wedge.depth_test = true;
    wedge.v = {{30, 60, 0, {1, 1, 1, 1}}, {210, 90, 0.5f, {1, 0.5f, 0, 1}}, {60, 250, 1, {0, 0.5f, 1, 1}}};
    wedge.fog = 5;
    wedge.fog_colour = 30 | 200 << 8 | 90 << 16;
    wedge.fog_lut = fog_ramp_table();
    return {sphere, wedge};
}

bool textured(uint32_t format, RegisteredScene *r, std::string *problem) {
    Texture t;
    if (!make_texture(format, &t)) {
        *problem = "the texture could not be made (etc1tool is needed for the compressed formats)";
        return false;
    }
    r->scene = texture_scene(format, t);
    r->ranges = {kColour, kDepth, kScreen};
    for (int x : {kColourQuadX, kAlphaQuadX})
        add_box_edges(static_cast<float>(x), kQuadY, static_cast<float>(x + kTexW), kQuadY + kTexH, &r->edges);
    return true;
}

// An asymmetric triangle in the window's top left corner (x 0-31, y
// 376-399), those three rows of tiles copied by a TextureCopy into the
// texture's place, and the copy drawn as a texture beside the target's rest.
RegisteredScene copied_then_sampled() {
    Draw tri;
    tri.v = {{2, 378, 0, kRed}, {30, 381.5f, 0, kGreen}, {7, 398, 0, kBlue}};
    RegisteredScene r = of_draws({tri}, rgba_word(40, 0, 0));
    // The target's memory starts at its top tile row; a 32-pixel tile row of
    // RGBA8 is 1024 bytes, of the 240-wide target 7680.
    r.scene.between.push_back({0, gx_texture_copy(kSceneColour, kTexture, 1024 * 3, 64 | (7680 - 1024) / 16 << 16, 64)});
    r.scene.lists.push_back(texture_list(0));
    for (int x : {kColourQuadX, kAlphaQuadX})
        add_box_edges(static_cast<float>(x), kQuadY, static_cast<float>(x + kTexW), kQuadY + kTexH, &r.edges);
    // The copy carries the triangle's edge pixels into the colour quad row
    // for row, and with them what makes them go either way (and, above the
    // first factor, the written-back averages across the edges).
    static_assert(kCopiedFirstRow == 400 - kTexH, "the copy takes the target's top rows");
    Draw copied = tri;
    for (Vert &v : copied.v) {
        v.x += kColourQuadX;
        v.y += kQuadY - kCopiedFirstRow;
    }
    add_draw_edges(copied, &r.edges);
    return r;
}

// The GX sequences: small targets of their own drawn with flat boxes
// (whose edges go through no pixel centre, so that their copies compare
// whole), moved by TextureCopies, transfers and fills on the GPU where it
// can, and sampled 1:1 into the main target.
constexpr uint32_t kSmall = 0x1F180000, kSmallPhys = 0x18180000;
constexpr uint32_t kSmallDepthPhys = 0x181C0000;
// Where the copies land: VRAM, phys = guest - 0x07000000.
constexpr uint32_t kCopyA = kTexture, kCopyB = kTexture + 0x40000;
constexpr uint32_t kFillSource = kTextureSource;

constexpr uint32_t phys_of(uint32_t vram) { return vram - 0x07000000; }
uint32_t line_word(uint32_t bytes, uint32_t gap = 0) { return bytes / 16 | (gap / 16) << 16; }

SceneRange tiled(const char *name, uint32_t address, uint32_t width, uint32_t height) {
    return {name, address, width, height, "rgba8-tiled"};
}

// An L, a box across tile edges in a corner and a thin bar: no turn or flip
// of the picture looks the same. Whole coordinates, so that above the first
// factor no written-back pixel is an average across an edge.
std::vector<FlatBox> small_picture(uint32_t width, uint32_t height, float shade) {
    float w = static_cast<float>(width), h = static_cast<float>(height);
    return {{{3, 5, 3 + w / 4, h - 4}, {1, shade, 0, 1}},
            {{3, 5, w - 6, 5 + h / 4}, {0, 0.5f, shade, 1}},
            {{w - 21, h - 13, w - 2, h - 1}, {1, 1, 1, 0.5f}},
            {{w / 2, h / 2 - 1, w / 2 + 3, h / 2 + 10}, {shade, 0, 1, 1}}};
}

// The main target cleared and the small ones filled, then `lists`; the
// sampled quads' edges and the ranges each picture lives in.
RegisteredScene sequence(const std::vector<SampledQuad> &sampled, std::vector<SceneRange> ranges) {
    RegisteredScene r;
    r.scene.before.push_back(fill32(kSceneColour, kSceneColour + 240 * 400 * 4, rgba_word(24, 40, 16)));
    r.scene.before.push_back(fill32(kSmall, kSmall + 0x10000, rgba_word(0, 30, 60)));
    r.ranges = {kColour, kScreen};
    r.ranges.insert(r.ranges.end(), ranges.begin(), ranges.end());
    for (const SampledQuad &q : sampled)
        add_box_edges(q.x, q.y, q.x + static_cast<float>(q.u1 - q.u0), q.y + static_cast<float>(q.height), &r.edges);
    return r;
}

// Two 32x32 targets side by side from kSmall on, and after them 16 tiles
// of the game's own (a pattern of `step`) written by a DMA after the fills.
void two_targets_and_tiles(RegisteredScene *r, uint32_t step) {
    r->scene.lists.push_back(boxes_list(kSmallPhys, kSmallDepthPhys, 32, 32, small_picture(32, 32, 0.25f)));
    r->scene.lists.push_back(
        boxes_list(kSmallPhys + 0x1000, kSmallDepthPhys, 32, 32, small_picture(32, 32, 0.75f)));
    std::vector<uint8_t> own(0x1000);
    for (size_t i = 0; i < own.size(); i++)
        own[i] = static_cast<uint8_t>(i % 4 == 0 ? 255 : (i * step) >> 3);
    guest_copy_to(kFillSource, own.data(), own.size());
    r->scene.before.push_back(gx_dma(kFillSource, kSmall + 0x2000, 0x1000));
}

// A 64x64 target at kSmall drawn and copied whole with equal lines into a
// copy at kCopyA, as the first list and the GX commands after it.
void small_target_copied(RegisteredScene *r, float shade) {
    const uint32_t row = line_word(64 * 32);
    r->scene.lists.push_back(boxes_list(kSmallPhys, kSmallDepthPhys, 64, 64, small_picture(64, 64, shade)));
    r->scene.between.push_back({0, gx_texture_copy(kSmall, kCopyA, 64 * 64 * 4, row, row)});
}

// A 64x64 target copied whole with equal lines into a copy (A), that copy
// copied again into another (B), and both sampled.
RegisteredScene copy_of_a_copy() {
    const uint32_t bytes = 64 * 64 * 4, row = line_word(64 * 32);
    std::vector<SampledQuad> q = {{phys_of(kCopyA), 64, 64, 16, 40, 0, 64}, {phys_of(kCopyB), 64, 64, 120, 40, 0, 64}};
    RegisteredScene r = sequence(q, {tiled("target", kSmall, 64, 64), tiled("copy", kCopyA, 64, 64),
                                     tiled("copy2", kCopyB, 64, 64)});
    small_target_copied(&r, 0.25f);
    r.scene.between.push_back({0, gx_texture_copy(kCopyA, kCopyB, bytes, row, row)});
    r.scene.lists.push_back(sampled_list(q));
    return r;
}

// Two 32x32 targets side by side in memory and 16 tiles the game wrote
// after them, copied in one piece: 48 tiles into a 384x8 copy, each from
// the picture that holds it; sampled in two halves one above the other.
RegisteredScene tiles_from_targets() {
    const uint32_t second = kSmall + 0x1000;
    std::vector<SampledQuad> q = {{phys_of(kCopyA), 384, 8, 16, 40, 0, 192},
                                  {phys_of(kCopyA), 384, 8, 16, 56, 192, 384}};
    RegisteredScene r = sequence(q, {tiled("target", kSmall, 32, 32), tiled("target2", second, 32, 32),
                                     tiled("copy", kCopyA, 384, 8)});
    two_targets_and_tiles(&r, 37);
    r.scene.between.push_back({1, gx_texture_copy(kSmall, kCopyA, 0x3000, 0, 0)});
    r.scene.lists.push_back(sampled_list(q));
    return r;
}

// The main target drawn, then 48 tiles of two small targets and guest
// memory copied tile by tile into its memory from its fourth tile row on,
// then the main target drawn again: the copy is laid over its picture.
RegisteredScene tiles_into_a_target() {
    const uint32_t second = kSmall + 0x1000, into = kSceneColour + 3 * 7680 + 512;
    Draw before, after;
    before.v = {{20, 10, 0, kRed}, {200, 30, 0, kGreen}, {40, 120, 0, kBlue}};
    after = quad(150, 200, 230, 380, 0, {1, 1, 0, 1});
    RegisteredScene r = sequence({}, {tiled("target", kSmall, 32, 32), tiled("target2", second, 32, 32)});
    add_draw_edges(before, &r.edges);
    add_draw_edges(after, &r.edges);
    r.scene.lists.push_back(draw_list(before, kSceneData));
    two_targets_and_tiles(&r, 53);
    r.scene.between.push_back({2, gx_texture_copy(kSmall, into, 0x3000, 0, 0)});
    r.scene.lists.push_back(draw_list(after, kSceneData + 0x10000));
    return r;
}

// A 64x64 target copied whole (A), A halved by a display transfer of tiled
// RGBA8 into a 32x32 copy (B), and both sampled.
RegisteredScene halved_copy() {
    std::vector<SampledQuad> q = {{phys_of(kCopyA), 64, 64, 16, 40, 0, 64}, {phys_of(kCopyB), 32, 32, 120, 40, 0, 32}};
    RegisteredScene r = sequence(q, {tiled("target", kSmall, 64, 64), tiled("copy", kCopyA, 64, 64),
                                     tiled("half", kCopyB, 32, 32)});
    small_target_copied(&r, 0.5f);
    const uint32_t size = 64 | 64u << 16;
    r.scene.between.push_back({0, GxCommand{{kGxDisplayTransfer, kCopyA, kCopyB, size, size, 0x2000020, 0, 0}}});
    r.scene.lists.push_back(sampled_list(q));
    return r;
}

// A 64x64 target copied whole (A), then one repeated word copied over two
// lines of two tiles into A's first tile row, from the second tile on.
RegisteredScene filled_copy() {
    std::vector<SampledQuad> q = {{phys_of(kCopyA), 64, 64, 16, 40, 0, 64}};
    RegisteredScene r = sequence(q, {tiled("target", kSmall, 64, 64), tiled("copy", kCopyA, 64, 64)});
    small_target_copied(&r, 0.75f);
    std::vector<uint32_t> words(1024 / 4, rgba_word(250, 200, 10, 128));
    guest_copy_to(kFillSource, words.data(), 1024);
    r.scene.between.push_back({0, gx_texture_copy(kFillSource, kCopyA + 256, 1024, line_word(512), line_word(512, 1536))});
    r.scene.lists.push_back(sampled_list(q));
    return r;
}

// A 480x800 target with an L on even coordinates, halved by the transfer.
RegisteredScene halved() {
    RegisteredScene r;
    r.scene.before.push_back(fill32(kSceneColour, kSceneColour + 480 * 800 * 4, rgba_word(0, 0, 0)));
    PicaList l;
    l.target(kSceneColourPhys, kSceneDepthPhys, 480, 800, 0, 3);
    l.draw_box({100, 200, 140, 700}, kRed, 256, 512);
    l.target(kSceneColourPhys, kSceneDepthPhys, 480, 800, 0, 3);
    l.draw_box({100, 200, 400, 240}, {0.25f, 1, 0.5f, 1}, 256, 512);
    r.scene.lists.push_back(l);
    r.scene.in_width = r.scene.out_width = 480, r.scene.in_height = r.scene.out_height = 800;
    r.scene.transfer_extra = 2u << 24;
    SceneRange colour = kColour;
    colour.width = 480, colour.height = 800;
    r.ranges = {colour, kScreen};
    return r;
}

struct Entry {
    const char *name;
    std::function<bool(RegisteredScene *, std::string *)> make;
};

std::vector<Entry> registry() {
    auto draws = [](std::function<std::vector<Draw>()> f, uint32_t clear) {
        return [f, clear](RegisteredScene *r, std::string *) {
            *r = of_draws(f(), clear);
            return true;
        };
    };
    auto made = [](RegisteredScene (*f)()) {
        return [f](RegisteredScene *r, std::string *) {
            *r = f();
            return true;
        };
    };
    return {
        {"letter-f", draws([] { return letter_f(kWhite); }, rgba_word(0, 0, 0))},
        {"box",
         [](RegisteredScene *r, std::string *) {
             *r = of_draws({}, rgba_word(0, 0, 0));
             r->scene.lists.push_back(PicaList()
                                          .target(kSceneColourPhys, kSceneDepthPhys, 240, 400, 0, 3)
                                          .draw_box({16, 48, 80, 304}, kGreen, kHalfW, kHalfH));
             add_box_edges(16, 48, 80, 304, &r->edges);
             return true;
         }},
        {"corner-strip", draws(corner_and_strip, rgba_word(0, 0, 0))},
        {"indexed-fan", draws(indexed_fan, rgba_word(0, 0, 0))},
        {"depth", draws(depth_pair, rgba_word(0, 0, 0))},
        {"thin", draws(thin_triangles, rgba_word(0, 0, 0))},
        {"blend", draws(blended, rgba_word(16, 32, 48))},
        {"stencil", draws(stencil_scene, rgba_word(16, 32, 48))},
        {"fog", draws(fog_scene, rgba_word(0, 0, 0))},
        {"lit", draws([] { return std::vector<Draw>{sphere_draw(&kSphereLight)}; }, rgba_word(0, 0, 0))},
        {"lit-fogged", draws(lit_and_fogged, rgba_word(8, 8, 24))},
        {"textured", [](RegisteredScene *r, std::string *p) { return textured(0, r, p); }},
        {"textured-rgb565", [](RegisteredScene *r, std::string *p) { return textured(3, r, p); }},
        {"copied-then-sampled",
         [](RegisteredScene *r, std::string *) {
             *r = copied_then_sampled();
             return true;
         }},
        {"halved",
         [](RegisteredScene *r, std::string *) {
             *r = halved();
             return true;
         }},
        {"copy-of-a-copy", made(copy_of_a_copy)},
        {"tiles-from-targets", made(tiles_from_targets)},
        {"tiles-into-a-target", made(tiles_into_a_target)},
        {"halved-copy", made(halved_copy)},
        {"filled-copy", made(filled_copy)},
    };
}

uint32_t le24(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

// Byte offset of window pixel (x, y) in a tiled buffer of 4-byte pixels.
uint64_t tiled_offset(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return uint64_t{tiled_pixel(width, height, x, y)} * 4;
}

std::string compare_tiled(const std::string &name, const SceneRange &range, const std::vector<uint8_t> &a,
                          const std::vector<uint8_t> &e, const std::vector<bool> &skip, const SceneTolerance &tol) {
    uint32_t w = range.width, h = range.height;
    bool depth = range.format == "d24s8-tiled";
    // Depth as its three bytes in red, green and blue; colour as itself,
    // alpha a picture of its own; stencil likewise.
    Picture pa(static_cast<int>(w), static_cast<int>(h)), pe = pa, sa = pa, se = pa;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint64_t o = tiled_offset(x, y, w, h);
            const uint8_t *p = &a[o], *q = &e[o];
            int px = static_cast<int>(x), py = static_cast<int>(y);
            bool ignored = !skip.empty() && skip[static_cast<size_t>(y) * w + x];
            if (depth) {
                uint32_t da = le24(p), de = le24(q);
                double room = tol.depth;
                if (tol.depth_offset > 0)
                    room += depth_off_centre_room(
                        [&](uint32_t nx, uint32_t ny) { return le24(&e[tiled_offset(nx, ny, w, h)]); }, x, y, w, h,
                        tol.depth_offset);
                if (ignored || std::abs(static_cast<double>(da) - static_cast<double>(de)) <= room)
                    da = de;
                pa.set(px, py, static_cast<uint8_t>(da >> 16), static_cast<uint8_t>(da >> 8), static_cast<uint8_t>(da));
                pe.set(px, py, q[2], q[1], q[0]);
                uint8_t s = ignored ? q[3] : p[3];
                sa.set(px, py, s, s, s);
                se.set(px, py, q[3], q[3], q[3]);
            } else {
                // Stored A, B, G, R.
                const uint8_t *src = ignored ? q : p;
                pa.set(px, py, src[3], src[2], src[1]);
                pe.set(px, py, q[3], q[2], q[1]);
                sa.set(px, py, src[0], src[0], src[0]);
                se.set(px, py, q[0], q[0], q[0]);
            }
        }
    int tolerance = depth ? 0 : tol.colour;
    std::string problems = scene_compare(name + "-" + range.name, pa, pe, tolerance);
    std::string second = scene_compare(name + "-" + range.name + (depth ? "-stencil" : "-alpha"), sa, se, tolerance);
    if (!second.empty())
        problems += (problems.empty() ? "" : "\n") + second;
    return problems;
}

std::string compare_screen(const std::string &name, const SceneRange &range, const std::vector<uint8_t> &a,
                           const std::vector<uint8_t> &e, const std::vector<bool> &skip, uint32_t target_width,
                           uint32_t target_height, const SceneTolerance &tol) {
    int rows = static_cast<int>(range.height);
    Picture pa = lcd_decode_bytes(a.data(), 240 * 3, 1, rows), pe = lcd_decode_bytes(e.data(), 240 * 3, 1, rows);
    // Screen (x, y) is window (239 - y, rows - 1 - x) when the target went
    // through the transfer one to one.
    if (!skip.empty() && target_width == 240 && target_height == range.height)
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < rows; x++)
                if (skip[static_cast<size_t>(rows - 1 - x) * 240 + static_cast<size_t>(239 - y)])
                    std::memcpy(pa.at(x, y), pe.at(x, y), 4);
    return scene_compare(name + "-" + range.name, pa, pe, tol.colour);
}

// Synchronisation checks by both names the layer has had for them; the
// information line at the instance's start says which checks are on.
std::string layer_settings(const std::string &dir) {
    return "khronos_validation.validate_sync = true\n"
           "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n"
           "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
           "khronos_validation.log_filename = " +
           dir + "/validation.log\nkhronos_validation.report_flags = error,warn,info\n";
}

constexpr const char *kLayerManifest = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";
constexpr const char *kLavapipeDriver = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// "scene_runner: statistics: draws 4, shaders translated 1, ..." by name.
std::map<std::string, uint64_t> runner_statistics(const std::string &err) {
    const std::string prefix = "scene_runner: statistics: ";
    std::map<std::string, uint64_t> out;
    size_t at = err.rfind(prefix);
    if (at == std::string::npos)
        return out;
    std::string line = err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
    std::istringstream items(line);
    for (std::string item; std::getline(items, item, ',');) {
        size_t space = item.rfind(' ');
        size_t first = item.find_first_not_of(' ');
        if (space == std::string::npos || first >= space)
            continue;
        const char *p = item.c_str() + space + 1;
        uint32_t n = 0;
        if (read_u32_any_base(p, &n) && *p == 0)
            out[item.substr(first, space - first)] = n;
    }
    return out;
}

SceneRun spawn(const std::string &scene, const EnvList &env, const std::vector<std::string> &more_args,
               const TempTree &tree) {
    SceneRun run;
    std::string out = tree.path() + "/ranges.bin";
    std::vector<std::string> args = {scene, out};
    args.insert(args.end(), more_args.begin(), more_args.end());
    RunOptions options;
    options.timeout_s = 120;
    run.result = run_process(KORDYN_SCENE_RUNNER, args, env, tree.path(), options);
    if (run.result.status != 0) {
        run.problem = "the scene runner ended with status " + std::to_string(run.result.status) +
                      (run.result.timed_out ? " (timed out)" : "") + ": " + run.result.err;
        return run;
    }
    run.problem = scene_output_read(out, &run.output);
    run.statistics = runner_statistics(run.result.err);
    return run;
}

} // namespace

double depth_off_centre_room(const std::function<uint32_t(uint32_t, uint32_t)> &depth, uint32_t x, uint32_t y,
                             uint32_t w, uint32_t h, double offset) {
    // The expected slope by central differences.
    auto at = [&](uint32_t nx, uint32_t ny) { return static_cast<double>(depth(nx, ny)); };
    double gx = (at(std::min(x + 1, w - 1), y) - at(x ? x - 1 : 0, y)) / 2;
    double gy = (at(x, std::min(y + 1, h - 1)) - at(x, y ? y - 1 : 0)) / 2;
    // The software renderer puts vertices on a 1/16 pixel grid, the GPU on a
    // finer one: on a steep plane that moves the depth by up to about that
    // much of its slope as well.
    constexpr double kGridSlack = 1.0 / 16;
    return (offset + kGridSlack) * (std::fabs(gx) + std::fabs(gy));
}

std::vector<std::string> scene_names() {
    std::vector<std::string> names;
    for (const Entry &e : registry())
        names.push_back(e.name);
    return names;
}

bool scene_make(const std::string &name, RegisteredScene *out, std::string *problem) {
    for (const Entry &e : registry())
        if (name == e.name)
            return e.make(out, problem);
    *problem = "no scene is called \"" + name + "\"";
    return false;
}

std::vector<SceneEdge> triangle_edges(const std::vector<EdgeVertex> &vertices, uint32_t topology,
                                      const std::vector<uint16_t> &indices) {
    std::vector<EdgeVertex> v;
    if (indices.empty())
        v = vertices;
    else
        for (uint16_t i : indices)
            if (i < vertices.size())
                v.push_back(vertices[i]);
    std::vector<SceneEdge> edges;
    auto triangle = [&](const EdgeVertex &a, const EdgeVertex &b, const EdgeVertex &c) {
        edges.push_back({a.x, a.y, b.x, b.y});
        edges.push_back({b.x, b.y, c.x, c.y});
        edges.push_back({c.x, c.y, a.x, a.y});
    };
    if (topology == 0)
        for (size_t i = 0; i + 2 < v.size(); i += 3)
            triangle(v[i], v[i + 1], v[i + 2]);
    else
        for (size_t i = 2; i < v.size(); i++)
            triangle(topology == 2 ? v[0] : v[i - 2], v[i - 1], v[i]);
    return edges;
}

std::vector<bool> edge_pixels(const std::vector<SceneEdge> &edges, uint32_t width, uint32_t height, double band) {
    std::vector<bool> on(static_cast<size_t>(width) * height, false);
    for (const SceneEdge &e : edges) {
        double lo_x = std::fmin(e.x0, e.x1), hi_x = std::fmax(e.x0, e.x1);
        double lo_y = std::fmin(e.y0, e.y1), hi_y = std::fmax(e.y0, e.y1);
        long x_start = std::max(0L, static_cast<long>(std::floor(lo_x - 0.5 - band)));
        long y_start = std::max(0L, static_cast<long>(std::floor(lo_y - 0.5 - band)));
        long x_end = std::min(static_cast<long>(width) - 1, static_cast<long>(std::ceil(hi_x + band)));
        long y_end = std::min(static_cast<long>(height) - 1, static_cast<long>(std::ceil(hi_y + band)));
        double dx = e.x1 - e.x0, dy = e.y1 - e.y0, length = std::sqrt(dx * dx + dy * dy);
        for (long y = y_start; y <= y_end; y++)
            for (long x = x_start; x <= x_end; x++) {
                double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
                if (cx < lo_x - band || cx > hi_x + band || cy < lo_y - band || cy > hi_y + band)
                    continue;
                // Coordinates on 1/16 steps make the cross product exact.
                double cross = dx * (cy - e.y0) - dy * (cx - e.x0);
                if (cross == 0 || (band > 0 && std::fabs(cross) <= band * length))
                    on[static_cast<size_t>(y) * width + static_cast<size_t>(x)] = true;
            }
    }
    return on;
}

bool scene_output_write(const std::string &path, const std::string &scene, const std::string &renderer, int factor,
                        const std::vector<SceneRange> &ranges, const std::vector<std::string> &held,
                        const std::vector<std::vector<uint8_t>> &held_bytes) {
    // A held range's bytes of the right size, or nothing is written.
    auto held_of = [&](const SceneRange &r) -> const std::vector<uint8_t> * {
        for (size_t i = 0; i < held.size(); i++)
            if (held[i] == r.name)
                return i < held_bytes.size() ? &held_bytes[i] : nullptr;
        return nullptr;
    };
    for (const std::string &h : held) {
        bool sized = false;
        for (const SceneRange &r : ranges)
            sized = sized || (r.name == h && held_of(r) && held_of(r)->size() == r.bytes());
        if (!sized)
            return false;
    }
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fprintf(f, "kordyn scene ranges 1\nscene %s\nrenderer %s\nfactor %d\n", scene.c_str(),
                           renderer.c_str(), factor) > 0;
    for (const SceneRange &r : ranges)
        ok = ok && std::fprintf(f, "range %s %08x %u %u %s %llu\n", r.name.c_str(), r.address, r.width, r.height,
                                r.format.c_str(), static_cast<unsigned long long>(r.bytes())) > 0;
    for (const std::string &h : held)
        ok = ok && std::fprintf(f, "held %s\n", h.c_str()) > 0;
    ok = ok && std::fputs("data\n", f) >= 0;
    for (const SceneRange &r : ranges) {
        std::vector<uint8_t> bytes(r.bytes());
        if (const std::vector<uint8_t> *kept = held_of(r))
            bytes = *kept;
        else
            guest_copy_from(bytes.data(), r.address, bytes.size());
        ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    ok = std::fflush(f) == 0 && ok && fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

std::string scene_output_read(const std::string &path, SceneOutput *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return path + " is missing";
    std::string line;
    if (!std::getline(in, line) || line != "kordyn scene ranges 1")
        return path + " does not start with \"kordyn scene ranges 1\"";
    *out = SceneOutput();
    bool data = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "data") {
            data = true;
            break;
        }
        if (key == "scene")
            words >> out->scene;
        else if (key == "renderer")
            words >> out->renderer;
        else if (key == "factor")
            words >> out->factor;
        else if (key == "held") {
            std::string name;
            words >> name;
            bool known = false;
            for (const SceneRange &r : out->ranges)
                known = known || r.name == name;
            if (!known)
                return path + ": \"" + line + "\" names no range";
            out->held.push_back(name);
        }
        else if (key == "range") {
            SceneRange r;
            unsigned long long bytes = 0;
            words >> r.name >> std::hex >> r.address >> std::dec >> r.width >> r.height >> r.format >> bytes;
            if (!words || r.width > 1024 || r.height > 1024 || bytes != r.bytes())
                return path + ": a bad range line \"" + line + "\"";
            out->ranges.push_back(r);
        } else {
            return path + ": an unknown line \"" + line + "\"";
        }
    }
    if (!data || out->renderer.empty())
        return path + " ends before its data";
    for (const SceneRange &r : out->ranges) {
        std::vector<uint8_t> bytes(r.bytes());
        if (!in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
            return path + ": range " + r.name + " is cut short";
        out->data.push_back(std::move(bytes));
    }
    if (in.peek() != std::char_traits<char>::eof())
        return path + " has bytes after its last range";
    return "";
}

std::string scene_outputs_compare(const std::string &name, const SceneOutput &actual, const SceneOutput &expected,
                                  const std::vector<SceneEdge> &edges, const SceneTolerance &tolerance) {
    std::string problems;
    auto add = [&problems](const std::string &p) {
        if (!p.empty())
            problems += (problems.empty() ? "" : "\n") + p;
    };
    if (actual.ranges.size() != expected.ranges.size() || actual.data.size() != actual.ranges.size() ||
        expected.data.size() != expected.ranges.size())
        return name + ": the runs wrote different ranges";
    // The target's size, for the screen's edge pixels: the colour range's.
    uint32_t tw = 0, th = 0;
    for (const SceneRange &r : expected.ranges)
        if (r.name == "colour")
            tw = r.width, th = r.height;
    std::vector<bool> skip =
        edges.empty() || tw == 0 ? std::vector<bool>() : edge_pixels(edges, tw, th, tolerance.edge_band);
    for (size_t i = 0; i < expected.ranges.size(); i++) {
        const SceneRange &e = expected.ranges[i], &a = actual.ranges[i];
        if (a.name != e.name || a.address != e.address || a.bytes() != e.bytes() || a.format != e.format) {
            add(name + ": range " + e.name + " differs in place or size");
            continue;
        }
        bool same_size = e.width == tw && e.height == th;
        if (e.format == "rgb8-screen")
            add(compare_screen(name, e, actual.data[i], expected.data[i], skip, tw, th, tolerance));
        else
            add(compare_tiled(name, e, actual.data[i], expected.data[i], same_size ? skip : std::vector<bool>(),
                              tolerance));
    }
    return problems;
}

SceneRun scene_run_software(const std::string &scene) {
    TempTree tree;
    return spawn(scene, {{"TRV_RENDERER", "sw"}}, {}, tree);
}

SceneRun scene_run_vulkan(const std::string &scene, const SceneRunOptions &options) {
    TempTree tree;
    EnvList env = {{"VK_ICD_FILENAMES", kLavapipeDriver}, {"TRV_VK_SYNC_PIPES", "1"}};
    if (options.sync_downloads)
        env.push_back({"TRV_VK_SYNC", "1"});
    bool layer = scene_validation_installed();
    if (layer) {
        tree.write_file("vk_layer_settings.txt", layer_settings(tree.path()));
        env.push_back({"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"});
        env.push_back({"VK_LAYER_SETTINGS_PATH", tree.path()});
    }
    // The sanitizer build preloads Mesa's drivers so that their allocations
    // keep their names at the leak check.
    if (const char *preload = std::getenv("LD_PRELOAD"))
        env.push_back({"LD_PRELOAD", preload});
    env.insert(env.end(), options.extra.begin(), options.extra.end());
    std::vector<std::string> args = {"--factor=" + std::to_string(options.factor)};
    if (options.vulkan11)
        args.push_back("--vulkan11");
    SceneRun run = spawn(scene, env, args, tree);
    if (layer) {
        std::string log = tree.read_file("validation.log");
        std::istringstream lines(log);
        for (std::string l; std::getline(lines, l);)
            if (l.find("Validation Error") != std::string::npos)
                run.validation += l + "\n";
            else if (l.find("Current Enables:") != std::string::npos &&
                     l.find("SYNCHRONIZATION_VALIDATION") != std::string::npos)
                run.sync_validation = true;
        // The run's whole log joins the shared one, as the tests' own do.
        if (const char *shared = std::getenv("KORDYN_VK_VALIDATION_LOG"); shared && *shared && !log.empty())
            std::ofstream(shared, std::ios::app) << log;
    }
    return run;
}

bool scene_fell_back(const SceneRun &run) { return run.output.renderer != "vk"; }

bool scene_fallback_may_skip() { return !std::getenv("CI") && !std::filesystem::exists(kLavapipeDriver); }

bool scene_validation_installed() { return std::filesystem::exists(kLayerManifest); }

} // namespace kdtest
