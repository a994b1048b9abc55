// The second game's host draws: float24 packing, the flat box against the
// list builder's box, UI quads through the real register write and dispatch
// (seen before the clipper), batching, the state kept around host draws, the
// recording with its replay, and the draw-target notes.
#include "gpu/pica_support.h"
#include "gpu/pica_shader_words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "games/second/yb_testing.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica_host.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "kernel/state_io.h"
#include "main/game_start.h"

namespace {

using kdtest::PicaList;
using namespace kdtest::vs;

// Drives the host's own drawing (boxes, UI quads, replays of recorded game draws) and compares it
// at two points: the register writes, caught in order by writes_of, and the triangles, which
// observe collects before clipping to the target. game_state builds the lists that stand for the
// game. Recording runs from pica_recording_start to pica_recording_swap, and only after the swap
// can the draws be inspected or replayed. Most UI tests first make a top-screen draw, which sets
// the target that host lists draw into. The debug switches run from a table, one child process for
// a row.
constexpr uint32_t kTopPhys = 0x18000000, kBottomPhys = 0x18200000, kOtherPhys = 0x18300000;
// Two views of the same memory: physical 0x20000000 is guest 0x14000000. The tests write through
// the guest address, and the attribute buffers name the physical one.
constexpr uint32_t kDataPhys = 0x20200000, kDataGuest = 0x14200000;

// One register write with its byte mask. Equality takes all three fields, so a write with the same
// value under another mask counts as different.
struct Write {
    uint32_t reg, value, mask;
    bool operator==(const Write &o) const { return reg == o.reg && value == o.value && mask == o.mask; }
};

// Every register write in order, as the walker's log writes them.
template <typename Fn> std::vector<Write> writes_of(Fn &&fn) {
    // The log is switched off before the file is read, so that later writes do not go to a closed
    // file. The rewind also is what C asks for between writing a stream and reading it.
    FILE *log = std::tmpfile();
    pica_test_set_write_log(log);
    fn();
    pica_test_set_write_log(nullptr);
    std::rewind(log);
    std::vector<Write> out;
    Write w;
    // Stops at the end of the file or at the first text that is not three hex numbers.
    while (std::fscanf(log, "%x %x %x", &w.reg, &w.value, &w.mask) == 3)
        out.push_back(w);
    std::fclose(log);
    return out;
}

// The list builder's packets decoded from the list format: header word after
// the value, extra values, consecutive flag, padding to 8 bytes.
std::vector<Write> packets_of(const PicaList &l) {
    const std::vector<uint32_t> &w = l.words();
    std::vector<Write> out;
    // A packet needs a value and a header, so a single word left at the end is not read as one.
    for (size_t i = 0; i + 1 < w.size();) {
        // Bits 0-15 are the register, 16-19 the byte mask, 20-27 the number of extra values, and
        // bit 31 tells whether these go to the following registers or all to the same one.
        uint32_t h = w[i + 1], reg = h & 0xFFFF, mask = (h >> 16) & 0xF, extra = (h >> 20) & 0xFF;
        out.push_back({reg, w[i], mask});
        for (uint32_t k = 0; k < extra; k++)
            out.push_back({(h >> 31) ? reg + k + 1 : reg, w[i + 2 + k], mask});
        // An odd number of extra values is followed by one padding word: 3 extra values make 2 + 3
        // + 1 = 6 words, and 4 also make 6.
        i += 2 + extra + (extra & 1);
    }
    return out;
}

// The saved PICA state as plain bytes, so that two moments can be compared in one step without
// naming each field. The bytes are copied out before the writer that holds them is freed.
std::vector<uint8_t> state_bytes() {
    StateWriter w{nullptr, 0, 0};
    pica_state_save(&w);
    std::vector<uint8_t> out(w.data, w.data + w.size);
    state_writer_free(&w);
    return out;
}

struct Tri {
    std::array<SwVertex, 3> v;
};
// The context is the vector itself. Triangles arrive in drawing order, which the tests of layers
// and fans rely on.
void observe(void *context, const SwVertex &a, const SwVertex &b, const SwVertex &c) {
    static_cast<std::vector<Tri> *>(context)->push_back({{a, b, c}});
}

// A quad from its corners in target pixels, u and v from 0..1 across it.
AnarkQuad quad(float x0, float y0, float x1, float y1, uint32_t texture = 0x03060000) {
    // The fields not set here stay 0, which means no mask reference, no additive blending and
    // texture format 0. Corners go round the quad: (x0, y0), (x1, y0), (x1, y1), (x0, y1).
    AnarkQuad q{};
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1}, us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
    for (int k = 0; k < 4; k++) {
        q.x[k] = xs[k];
        q.y[k] = ys[k];
        q.u[k] = us[k];
        q.v[k] = vs[k];
    }
    q.r = 1;
    q.g = 0.5f;
    q.b = 0.25f;
    q.a = 1;
    q.texture = texture;
    // Width in the upper half and height in the lower, the layout of the texture size registers.
    q.texture_size = 8u << 16 | 8;
    return q;
}

// Shown, with everything else 0. A zero scale, vertical scale or alpha override leaves the quad as
// it is: in the layer test such a quad stays at x = 10 with its own alpha 0.5.
QuadPlacement placed() {
    QuadPlacement p{};
    p.placed = 1;
    return p;
}

uint32_t count_pulses(const std::vector<Write> &w) {
    uint32_t n = 0;
    // The host's immediate batches end with a 1 in 0x245, so this counts batches. Writes of 0 to
    // the same register are left out.
    for (const Write &x : w)
        n += x.reg == 0x245 && x.value == 1;
    return n;
}

// A bottom-screen (or any) target with the copy shader and three vertices in
// clip space; draws go through 0x22E.
PicaList game_state(uint32_t colour_phys, uint32_t width, uint32_t height, uint32_t entry = 0) {
    // The viewport follows the target's size, so the clip-space triangle covers the same part of
    // any target. The entry is where the program is uploaded and started, which gives a draw its
    // shader number.
    PicaList l = PicaList().target(colour_phys, 0x18400000, width, height).viewport(static_cast<float>(width),
                                                                                   static_cast<float>(height));
    l.shader_upload(entry, {op2(kMov, o(0), v(0), 0, 0), flow(kEnd)}, {desc(0xF)});
    // One output only: mask 1 in 0x2BD and count 1 in 0x04F, both matching the single move of the
    // program.
    l.write(0x2BB, 0x0).write(0x2BC, 0).write(0x2BD, 1).write(0x04F, 1).write(0x050, 0x03020100);
    l.attribute_buffers(kDataPhys, 0xF, 0x00000000, {{0, 0x0, 16u << 16 | 1u << 28}});
    return l.write(0x25E, 0);
}

// Prepares a state in which the host can draw without a game: a top-screen target, colour writes
// on, and one triangle at the start of the data. The base set-up runs first, since the registers
// set here have to outlast it.
struct PicaHost : kdtest::PicaTest {
    std::vector<Tri> tris;
    void SetUp() override {
        PicaTest::SetUp();
        yb_test_reset();
        kd_first_game.store(0);
        pica_test_set_triangle_observer(observe, &tris);
        // The top-screen target and the colour writes a game leaves on.
        g_pica.regs[0x11D] = kTopPhys / 8;
        // 240 wide and 400 high, with the height stored less one from bit 12 up.
        g_pica.regs[0x11E] = 240 | 399 << 12;
        g_pica.regs[0x112] = g_pica.regs[0x113] = 0xF;
        // On a 240x320 target these corners are (60, 80), (180, 80) and (120, 240), since x =
        // (-0.5 + 1) x 120 = 60 and y = (-0.5 + 1) x 160 = 80. The box values in the debug rows
        // come from here.
        const float tri[3][4] = {{-0.5f, -0.5f, 0, 1}, {0.5f, -0.5f, 0, 1}, {0, 0.5f, 0, 1}};
        guest_copy_to(kDataGuest, tri, sizeof tri);
    }
    void TearDown() override {
        yb_test_reset();
        guest_zero_range(kDataGuest, 0x1000);
        // Clears the video memory that holds the test targets, so pixels of one test are not there
        // for the next.
        guest_zero_range(0x1F000000, 0x400000);
        PicaTest::TearDown();
    }
    // A list that leaves 240x400 as the top-screen target.
    void top_draw() {
        // With x and y at 5 or more and w at 1 the triangle lies outside the target, so the draw
        // sets the top-screen target without covering a pixel. The observer still sees it, which
        // is why tests clear tris afterwards.
        const float far[3][4] = {{5, 5, 0, 1}, {6, 5, 0, 1}, {5, 6, 0, 1}}; // off the target
        guest_copy_to(kDataGuest + 0x100, far, sizeof far);
        // First vertex 16 at 16 bytes each is offset 0x100, where the triangle was just written.
        kdtest::run_list(game_state(kTopPhys, 240, 400).draw_arrays(3, 16));
    }
};

TEST(PicaFloat24, PacksAsTheHardwareReadsIt) {
    // 120 is 1.875 x 2^6: exponent 6 + 63 = 0x45 and mantissa 0.875 x 65536 = 0xE000, so 0x45E000.
    // The float's exponent field e becomes e - 64. At 64 and below the result is a signed zero,
    // and at 191 the mantissa is dropped, as with a mantissa the top exponent would read as NaN.
    const struct {
        float f;
        uint32_t want;
    } rows[] = {
        {120.0f, 0x45E000},
        {200.0f, 0x469000},
        {-120.0f, 0xC5E000},
        {std::ldexp(1.0f, -63), 0x000000},  // e = 64: zero
        {-std::ldexp(1.0f, -63), 0x800000}, // signed zero
        {std::ldexp(1.5f, -62), 0x018000},  // e = 65: smallest kept exponent
        {std::ldexp(1.0f, 63), 0x7E0000},   // e = 190: largest kept exponent
        {std::ldexp(1.0f, 64), 0x7F0000},   // e = 191: the top exponent, no mantissa
        {-std::ldexp(1.75f, 64), 0xFF0000},
        {1.0f, 0x3F0000},
        {-0.75f, 0xBE8000},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pica_f24_from_f32(r.f), r.want) << r.f;
}

TEST_F(PicaHost, TheBoxIsTheListBuildersBoxWriteForWrite) {
    const YbBox box{10, 20, 130, 60};
    const YbColour colour{0.25f, 0.5f, 1, 0.75f};
    // An odd value in 0x25E, given to the list builder as well, so that both sides must treat the
    // game's own setting alike.
    g_pica.regs[0x25E] = 0x12345;
    // The log takes each write in the order made, so the comparison below fails on a different
    // order as well as on a different value.
    std::vector<Write> host = writes_of([&] { pica_draw_box(box, colour, 120, 200); });
    std::vector<Write> fixture =
        packets_of(PicaList().draw_box({10, 20, 130, 60}, {0.25f, 0.5f, 1, 0.75f}, 120, 200, 0x12345));
    // The fixture also turns colour writes on for its scenes; a host box
    // keeps the game's.
    std::erase_if(fixture, [](const Write &w) { return w.reg == 0x112 || w.reg == 0x113; });
    EXPECT_EQ(host, fixture);
    // Two triangles, with corners turned from pixels into clip space: x1 = 130 gives 130 / 120 -
    // 1, and y1 = 60 gives 60 / 200 - 1 = -0.7.
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_NEAR(tris[0].v[1].position[0], 130.0f / 120 - 1, 1e-5);
    EXPECT_NEAR(tris[1].v[2].position[1], 60.0f / 200 - 1, 1e-5);
}

TEST_F(PicaHost, QuadsAreClippedInOrderAndDrawnAsFans) {
    struct Row {
        const char *what;
        AnarkQuad q;
        float clip[4];
        size_t triangles;
    };
    // A diamond with its right tip cut off by x1 becomes a pentagon.
    AnarkQuad diamond = quad(0, 0, 0, 0);
    // Corners at the top, right, bottom and left. The clip edge x = 120 cuts both edges of the
    // right tip, so one corner is replaced by two: 4 - 1 + 2 = 5 corners, and a fan of 5 makes 3
    // triangles.
    const float dx[4] = {100, 140, 100, 60}, dy[4] = {100, 140, 180, 140};
    for (int k = 0; k < 4; k++) {
        diamond.x[k] = dx[k];
        diamond.y[k] = dy[k];
    }
    // The pentagon has to stay the last row, as the checks after the loop look at the triangles it
    // leaves in tris.
    const Row rows[] = {
        {"unclipped", quad(10, 20, 50, 80), {0, 0, 240, 400}, 2},
        {"clipped away", quad(10, 20, 50, 80), {60, 0, 240, 400}, 0},
        {"pentagon", diamond, {0, 0, 120, 400}, 3},
    };
    for (const Row &r : rows) {
        tris.clear();
        QuadPlacement p = placed();
        p.clip = 1;
        p.clip_x0 = r.clip[0];
        p.clip_y0 = r.clip[1];
        p.clip_x1 = r.clip[2];
        p.clip_y1 = r.clip[3];
        // Sets the registers that quads are drawn with. It has to come before pica_draw_ui_quads,
        // which is called directly here and not through a whole UI list.
        pica_ui_state_setup();
        pica_draw_ui_quads(&r.q, 1, &p, 0, 1, 1, 0, 0);
        EXPECT_EQ(tris.size(), r.triangles) << r.what;
    }
    // The pentagon's corners: its fan shares corner 0, and u, v follow x, y
    // (u = 0.5 + (x - y) / 80 along the diamond's edges).
    ASSERT_EQ(tris.size(), 3u);
    for (const Tri &t : tris) {
        // Sixteen bytes are the four position floats. Bit-equal first corners show that the three
        // triangles are one fan around corner 0.
        EXPECT_EQ(std::memcmp(t.v[0].position, tris[0].v[0].position, 16), 0);
        for (const SwVertex &v : t.v) {
            // Undoes the clip-space step to get pixels. No corner may lie right of the clip edge,
            // and the colour must come through the clipping unchanged.
            EXPECT_LE((v.position[0] + 1) * 120, 120.01f);
            EXPECT_NEAR(v.colour[1], 0.5f, 1e-3f);
        }
    }
    // The cut edge's corners are halfway along the tip's edges.
    bool top_cut = false, bottom_cut = false;
    for (const Tri &t : tris)
        for (const SwVertex &v : t.v) {
            float x = (v.position[0] + 1) * 120, y = (v.position[1] + 1) * 200;
            if (std::fabs(x - 120) < 0.05f && std::fabs(y - 120) < 0.05f) {
                top_cut = true;
                EXPECT_NEAR(v.tex0[0], 0.5f, 1e-3f); // between corner 0 (u 0) and corner 1 (u 1)
                EXPECT_NEAR(v.tex0[1], 0.0f, 1e-3f);
            }
            if (std::fabs(x - 120) < 0.05f && std::fabs(y - 160) < 0.05f) {
                bottom_cut = true;
                EXPECT_NEAR(v.tex0[0], 1.0f, 1e-3f); // between corner 1 (1, 0) and corner 2 (1, 1)
                EXPECT_NEAR(v.tex0[1], 0.5f, 1e-3f);
            }
        }
    EXPECT_TRUE(top_cut && bottom_cut);
}

TEST_F(PicaHost, PlacementTransformsScaleAboutTheirCentres) {
    AnarkQuad q = quad(100, 100, 140, 200);
    // The order of the steps matters: scale about its centre, vertical scale, shift, then the
    // layer's transform. If the shift came first, corner 0 would end at x = 2 x (120 + 0.5 x (104
    // - 120)) + 10 = 234 and not at 238.
    QuadPlacement p = placed();
    p.dx = 4;
    p.dy = -8;
    p.scale = 0.5f;
    p.scale_cx = 120;
    p.scale_cy = 150;
    p.vscale = 2;
    p.vscale_centre = 100;
    p.alpha_override = 0.25f;
    pica_ui_state_setup();
    pica_draw_ui_quads(&q, 1, &p, 0, 2, 0.5f, 10, 20);
    ASSERT_EQ(tris.size(), 2u);
    // Corner 0 (100, 100): scaled about (120, 150) to (110, 125), then
    // vertically about 100 to (110, 150); x' = 2 (110 + 4) + 10 = 238,
    // y' = 0.5 (150 - 8) + 20 = 91.
    const SwVertex &c0 = tris[0].v[0];
    EXPECT_NEAR((c0.position[0] + 1) * 120, 238, 0.02);
    EXPECT_NEAR((c0.position[1] + 1) * 200, 91, 0.02);
    // The override takes the place of the quad's alpha of 1 and leaves the colour alone.
    EXPECT_NEAR(c0.colour[3], 0.25f, 1e-3f);
    EXPECT_NEAR(c0.colour[0], 1.0f, 1e-3f);
}

TEST_F(PicaHost, ALayerTwoQuadCarriesItsMaskCoordinates) {
    AnarkQuad mask = quad(0, 0, 200, 100, 0x03070000);
    mask.texture_size = 16u << 16 | 32;
    mask.texture_format = 8;
    AnarkQuad flat = quad(0, 0, 0, 0); // no area: no mask
    AnarkQuad q = quad(50, 25, 150, 75);
    // References count from 1 in the walk: 1 is the mask quad, 2 the flat one, and 0 means no
    // mask. The flat quad has no width to divide by, so a quad that refers to it is drawn without
    // a mask.
    q.reference = 1;
    AnarkQuad unmasked = quad(10, 10, 20, 20);
    unmasked.reference = 2;
    yb_test_set_walk({mask, flat});
    QuadPlacement p = placed();
    p.layer2 = 1;
    const AnarkQuad quads[2] = {q, unmasked};
    const QuadPlacement ps[2] = {p, p};
    pica_ui_state_setup();
    // The log starts after the set-up, so its first six writes are the ones that switch the mask
    // on for the first quad.
    std::vector<Write> w = writes_of([&] { pica_draw_ui_quads(quads, 2, ps, 2, 1, 1, 0, 0); });
    ASSERT_EQ(tris.size(), 4u);
    // (50, 25) is a quarter across the mask quad each way.
    EXPECT_NEAR(tris[0].v[0].tex1[0], 0.25f, 1e-4f);
    EXPECT_NEAR(tris[0].v[0].tex1[1], 0.25f, 1e-4f);
    EXPECT_NEAR(tris[0].v[2].tex1[0], 0.75f, 1e-4f);
    EXPECT_NEAR(tris[0].v[2].tex1[1], 0.75f, 1e-4f);
    // Triangle 2 is the first of the second quad, whose mask coordinates stay 0.
    EXPECT_EQ(tris[2].v[0].tex1[0], 0.0f);
    const std::vector<Write> mask_on = {{0x080, 0x10003, 0xF}, {0x092, 16u << 16 | 32, 0xF}, {0x095, 0x03070000, 0xF},
                                        {0x096, 8, 0xF},       {0x0C8, 0x4F000F, 0xF},      {0x0CA, 0x10000, 0xF}};
    // The slices below reach six writes into the vector, so a shorter log has to stop the test
    // here.
    ASSERT_GE(w.size(), mask_on.size());
    EXPECT_EQ(std::vector<Write>(w.begin(), w.begin() + 6), mask_on);
    // The mask registers are put back at the end.
    const std::vector<Write> tail = {{0x080, 0x10001, 0xF}, {0x0C8, 0xF000F, 0xF}, {0x0CA, 0, 0xF}};
    EXPECT_EQ(std::vector<Write>(w.end() - 3, w.end()), tail);
}

TEST_F(PicaHost, QuadsAlikeInAllSixKeysShareOneBatch) {
    env_switch_test_override("TRV_PICA_REGLOG", "245");
    kdtest::run_list(PicaList().write(0x110, 0)); // the register log is read at a list's start
    AnarkQuad mask = quad(0, 0, 200, 100, 0x03070000);
    yb_test_set_walk({mask});
    struct Row {
        const char *what;
        void (*change)(AnarkQuad &, QuadPlacement &);
        uint32_t pulses;
    };
    // Each row changes one thing in the second of two equal quads. One pulse means that both went
    // out in one batch, two that the change split them.
    const Row rows[] = {
        {"alike", [](AnarkQuad &, QuadPlacement &) {}, 1},
        {"texture", [](AnarkQuad &q, QuadPlacement &) { q.texture += 0x100; }, 2},
        {"size", [](AnarkQuad &q, QuadPlacement &) { q.texture_size = 16u << 16 | 8; }, 2},
        {"format", [](AnarkQuad &q, QuadPlacement &) { q.texture_format = 11; }, 2},
        {"additive", [](AnarkQuad &q, QuadPlacement &) { q.additive = 1; }, 2},
        {"stage 5", [](AnarkQuad &, QuadPlacement &p) { p.stage5 = 1; }, 2},
        {"mask", [](AnarkQuad &q, QuadPlacement &) { q.reference = 1; }, 2},
        {"map picture", [](AnarkQuad &, QuadPlacement &p) { p.map_picture = 1; }, 2},
    };
    for (const Row &r : rows) {
        AnarkQuad quads[2] = {quad(10, 10, 30, 40), quad(60, 10, 90, 40)};
        QuadPlacement ps[2] = {placed(), placed()};
        // Both quads are on layer 2, since the mask row needs that layer. Setting it on both keeps
        // the layer from being the difference.
        ps[0].layer2 = ps[1].layer2 = 1;
        r.change(quads[1], ps[1]);
        // Made outside the capture, so that only the writes of the quads are counted.
        pica_ui_state_setup();
        std::string err = kdtest::stderr_of([&] { pica_draw_ui_quads(quads, 2, ps, 2, 1, 1, 0, 0); });
        size_t pulses = 0;
        // The search goes on one character after each hit and counts each logged write of 1 to
        // 0x245.
        for (size_t at = err.find("reg 245 = 00000001"); at != std::string::npos;
             at = err.find("reg 245 = 00000001", at + 1))
            pulses++;
        EXPECT_EQ(pulses, r.pulses) << r.what;
        if (std::string(r.what) == "map picture") {
            // The map picture has no address in guest memory. A fixed value in the texture
            // register stands for it.
            EXPECT_EQ(g_pica.regs[0x085], kPicaMapPictureTexture);
        }
    }
}

TEST_F(PicaHost, AUiListLeavesEveryRegisterShaderWordAndUniformAsItFoundThem) {
    // The multiplier is odd, so every register gets a different value, and one that is not put
    // back or is put back from the wrong place shows up.
    for (uint32_t i = 0; i < kPicaRegCount; i++)
        g_pica.regs[i] = i * 0x9E3779B9u;
    // The two target registers must hold a real target again before anything is drawn.
    g_pica.regs[0x11D] = kTopPhys / 8;
    g_pica.regs[0x11E] = 240 | 399 << 12;
    for (uint32_t i = 0; i < kPicaProgramWords + kPicaDescriptorWords; i++)
        g_pica.shader_memory[i] = i ^ 0x5A5A5A5A;
    for (uint32_t c = 0; c < kPicaUniforms; c++)
        for (int k = 0; k < 4; k++)
            g_pica.uniforms[c][k] = static_cast<float>(c) + 0.25f * static_cast<float>(k);
    top_draw();
    // Taken after the top-screen draw, since that is a game's draw and its changes are meant to
    // stay.
    std::vector<uint8_t> before = state_bytes();
    AnarkQuad quads[3] = {quad(10, 10, 60, 90), quad(100, 100, 200, 300), quad(5, 5, 15, 15)};
    QuadPlacement ps[3] = {placed(), placed(), placed()};
    // The three quads and the layout together reach the shadow, layers 0, 1 and 2, the backdrop
    // box, the full-screen colour and the scissor, so the registers each of them writes are
    // checked in one comparison.
    ps[0].opacity = 0.5f;
    ps[1].layer1 = 1;
    ps[2].layer2 = 1;
    YbComposeLayout layout{};
    layout.layer0 = {1, 1, 0, 0};
    layout.box_count = 1;
    layout.boxes[0] = {0, 0, 100, 100};
    layout.box_colour = {0, 0, 1, 1};
    layout.layer1.on = layout.layer2.on = 1;
    layout.layer1.full_colour = {0, 0, 0, 0.5f};
    layout.scissor_on = 1;
    layout.scissor[2] = 200;
    layout.scissor[3] = 300;
    pica_draw_ui_list(quads, 3, ps, layout);
    // Without a drawn triangle the comparison would prove nothing, as a list that does nothing
    // also leaves the state alone.
    EXPECT_FALSE(tris.empty());
    EXPECT_FALSE(pica_replaying());
    EXPECT_EQ(state_bytes(), before);

    // And after a replay of a recording.
    pica_recording_start();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    pica_recording_swap();
    // The game's list for the recording has changed the registers, so the replay is compared with
    // a new snapshot.
    before = state_bytes();
    QuadPlacement rp = placed();
    pica_replay_recorded_draws(&rp, 1, layout);
    EXPECT_EQ(state_bytes(), before);
}

TEST_F(PicaHost, TheBackdropDrawsOnlyShownBoxesInTheirColours) {
    YbComposeLayout layout{};
    layout.box_count = 30; // only 24 are looked at
    // Box i starts at x = i and is one pixel wide, so that each box has an area until box 3 is
    // made empty below.
    for (int i = 0; i < kYbBackdropBoxes; i++)
        layout.boxes[i] = {static_cast<float>(i), 0, static_cast<float>(i) + 1, 1};
    layout.boxes[3] = {5, 0, 5, 10}; // empty
    layout.box_colour = {0, 1, 0, 1};
    layout.own_colour[1] = 1;
    layout.own_colours[1] = {1, 0, 0, 0}; // own colour with no alpha: not drawn
    layout.own_colour[2] = 1;
    layout.own_colours[2] = {1, 0, 0, 1};
    top_draw();
    // Removes the triangle of the top-screen draw, which the observer has also seen.
    tris.clear();
    pica_draw_ui_list(nullptr, 0, nullptr, layout);
    // 24 boxes less the empty one and the clear one, two triangles each.
    ASSERT_EQ(tris.size(), 2u * 22);
    // Box 1 is not drawn, so triangles 0 and 1 are box 0, and triangles 2 and 3 are already box 2.
    EXPECT_FLOAT_EQ(tris[2].v[0].colour[0], 1.0f); // box 2 in its own red
    EXPECT_FLOAT_EQ(tris[0].v[0].colour[1], 1.0f); // box 0 in the common green
}

TEST_F(PicaHost, LayersAreDrawnZeroThenTwoThenOneAndTheShadowTwice) {
    // Three quads at different left edges, so that a triangle's x tells its quad and with it the
    // layer: 10 is layer 0, 30 layer 1 and 50 layer 2.
    AnarkQuad quads[3] = {quad(10, 10, 20, 20), quad(30, 30, 40, 40), quad(50, 50, 60, 60)};
    quads[0].a = 0.5f;
    QuadPlacement ps[3] = {placed(), placed(), placed()};
    ps[0].opacity = 3; // shadow alpha min(3 x 0.5, 1)
    ps[1].layer1 = 1;
    ps[2].layer2 = 1;
    YbComposeLayout layout{};
    layout.layer0 = {1, 1, 0, 0};
    layout.layer1.on = layout.layer2.on = 1;
    layout.layer1.transform = layout.layer2.transform = {1, 1, 0, 0};
    top_draw();
    tris.clear();
    std::vector<Write> w = writes_of([&] { pica_draw_ui_list(quads, 3, ps, layout); });
    // Five quads of two triangles: the shadow twice, then layers 0, 2 and 1 once each.
    ASSERT_EQ(tris.size(), 10u);
    auto left = [](const Tri &t) { return (t.v[0].position[0] + 1) * 120; };
    EXPECT_NEAR(left(tris[0]), 10, 0.01); // shadow
    // The shadow is the quad's own shape in black with alpha min(3 x 0.5, 1) = 1. The quad drawn
    // over it keeps its alpha of 0.5.
    EXPECT_EQ(tris[0].v[0].colour[0], 0.0f);
    EXPECT_EQ(tris[0].v[0].colour[3], 1.0f);
    EXPECT_NEAR(left(tris[2]), 10, 0.01); // shadow again
    EXPECT_NEAR(left(tris[4]), 10, 0.01); // layer 0
    EXPECT_EQ(tris[4].v[0].colour[3], 0.5f);
    EXPECT_NEAR(left(tris[6]), 50, 0.01); // layer 2
    EXPECT_NEAR(left(tris[8]), 30, 0.01); // layer 1 last
    // Collects the writes of 0x0C4 in order. The scale has to go back to 0 after the shadow, or
    // the quads that follow would be drawn with it too.
    std::vector<uint32_t> scale;
    for (const Write &x : w)
        if (x.reg == 0x0C4)
            scale.push_back(x.value);
    // Set-up's 0, the shadow's scale, then 0 again (and the two later set-ups).
    ASSERT_GE(scale.size(), 3u);
    EXPECT_EQ(scale[1], 0x20000u);
    EXPECT_EQ(scale[2], 0u);
}

uint32_t last_before_draw(const std::vector<Write> &w, uint32_t reg, uint32_t start) {
    // The value that reg holds at the first draw write: the last one written before it, or start
    // if there was none. With no draw in the log the result is 0xDEADBEEF, which matches none of
    // the wanted values.
    uint32_t value = start;
    for (const Write &x : w) {
        if (x.reg == reg)
            value = x.value;
        if ((x.reg == 0x22E || x.reg == 0x22F) && (x.value & 1))
            return value;
    }
    return 0xDEADBEEF;
}

uint32_t draw_writes(const std::vector<Write> &w) {
    // Counts draws made through the trigger registers. The host's own batches do not appear here,
    // as they go through 0x245 and are counted by count_pulses.
    uint32_t n = 0;
    for (const Write &x : w)
        n += (x.reg == 0x22E || x.reg == 0x22F) && (x.value & 1);
    return n;
}

TEST_F(PicaHost, AReplayDropsTargetWritesAndMovesTheHeldViewportAndScissor) {
    top_draw();
    struct Row {
        const char *what;
        float dx, dy;
        uint32_t scissor0, scissor1; // as written by the replay
        uint32_t corner;
    };
    // Recorded: scissor (20, 10)-(200, 300) with bit 12 and bit 28 set, the
    // corner (-16, 5).
    const Row rows[] = {
        {"in range", 10, 20, 0x10001000u | 30u << 16 | 30u, 0x10001000u | 320u << 16 | 210u, 25u << 16 | (static_cast<uint32_t>(-6) & 0x3FF)},
        {"below 0 and above 1023", -100, 800, 0x10001000u | 810u << 16 | 0u, 0x10001000u | 1023u << 16 | 100u,
         805u << 16 | (static_cast<uint32_t>(-116) & 0x3FF)},
    };
    for (const Row &r : rows) {
        pica_recording_start();
        kdtest::run_list(game_state(kBottomPhys, 240, 320)
                             .write(0x065, 3)
                             .write(0x066, 0x10001000u | 10u << 16 | 20u)
                             .write(0x067, 0x10001000u | 300u << 16 | 200u)
                             .write(0x068, 5u << 16 | 0x3F0u)
                             .write(0x112, 0x5)
                             .write(0x11D, kOtherPhys / 8)
                             .draw_arrays(3));
        pica_recording_swap();
        ASSERT_EQ(pica_recorded_draw_count(), 1u);
        QuadPlacement p = placed();
        p.dx = r.dx;
        p.dy = r.dy;
        YbComposeLayout layout{};
        layout.layer0 = {1, 1, 0, 0};
        tris.clear();
        // The replay need not write 0x11D itself before the draw, so the current value serves as
        // the start for last_before_draw.
        uint32_t fb_before = g_pica.regs[0x11D];
        std::vector<Write> w = writes_of([&] { pica_replay_recorded_draws(&p, 1, layout); });
        EXPECT_EQ(draw_writes(w), 1u) << r.what;
        // The recorded colour-write mask and target address must be missing from the replay:
        // passed on, they would send the draw back into the game's target and not the top
        // screen's.
        EXPECT_EQ(std::count(w.begin(), w.end(), Write{0x112, 0x5, 0xF}), 0) << r.what;
        EXPECT_EQ(std::count(w.begin(), w.end(), Write{0x11D, kOtherPhys / 8, 0xF}), 0) << r.what;
        EXPECT_EQ(last_before_draw(w, 0x11D, fb_before), kTopPhys / 8) << r.what;
        EXPECT_EQ(last_before_draw(w, 0x066, 0), r.scissor0) << r.what;
        EXPECT_EQ(last_before_draw(w, 0x067, 0), r.scissor1) << r.what;
        EXPECT_EQ(last_before_draw(w, 0x068, 0), r.corner) << r.what;
        EXPECT_EQ(last_before_draw(w, 0x041, 0), 0x45E000u) << r.what; // the recorded 120.0, scale 1
        EXPECT_EQ(tris.size(), 1u) << r.what;
    }
}

TEST_F(PicaHost, ReplayKeepsOnlyPlacedDrawsAndBoxlessOnesInTheirOwnTarget) {
    top_draw();
    struct Row {
        const char *what;
        uint32_t width, height; // the recorded draw's target
        uint32_t placed, own;
        uint32_t draws;         // draw writes replayed
        uint32_t fb_at_draw;
    };
    // A box is measured for the 240x320 target and not for the 64x64 one, where box_state is -1.
    // Such a draw is replayed only when its placement asks for its own target, and then 0x11D
    // keeps the recorded address.
    const Row rows[] = {
        {"bottom, placed", 240, 320, 1, 0, 1, kTopPhys / 8},
        {"bottom, not placed", 240, 320, 0, 0, 0, 0},
        {"other target: no box", 64, 64, 1, 0, 0, 0},
        {"other target in its own", 64, 64, 1, 1, 1, kOtherPhys / 8},
    };
    for (const Row &r : rows) {
        pica_recording_start();
        kdtest::run_list(game_state(kOtherPhys, r.width, r.height).draw_arrays(3));
        pica_recording_swap();
        uint32_t n = 0;
        const RecordedDraw *d = pica_last_recorded_draws(&n);
        ASSERT_EQ(n, 1u) << r.what;
        EXPECT_EQ(d[0].box_state, r.width == 240 ? 1 : -1) << r.what;
        // The record holds guest addresses: physical 0x18300000 is guest 0x1F300000.
        EXPECT_EQ(d[0].target, 0x1F300000u) << r.what;
        QuadPlacement p = placed();
        p.placed = r.placed;
        p.own_target = r.own;
        YbComposeLayout layout{};
        layout.layer0 = {1, 1, 0, 0};
        uint32_t fb_before = g_pica.regs[0x11D];
        std::vector<Write> w = writes_of([&] { pica_replay_recorded_draws(&p, 1, layout); });
        EXPECT_EQ(draw_writes(w), r.draws) << r.what;
        if (r.draws) {
            // A row without a draw has no framebuffer to check; last_before_draw would return its
            // marker value.
            EXPECT_EQ(last_before_draw(w, 0x11D, fb_before), r.fb_at_draw) << r.what;
        }
        // An own target is cleared first: one black box.
        EXPECT_EQ(count_pulses(w), r.own ? 1u : 0u) << r.what;
    }
}

TEST_F(PicaHost, ATopScreenDrawWhileRecordingLeavesNothingToReplay) {
    pica_recording_start();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3).draw_arrays(3));
    // This draw ends the recording and throws away what it held. The bottom-screen draw after it
    // must not start a new one, so both counts are 0.
    top_draw();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    pica_recording_swap();
    EXPECT_EQ(pica_recorded_draw_count(), 0u);
    EXPECT_EQ(pica_recorded_write_count(), 0u);
    // A recording that was not stopped keeps every write but the jumps'.
    pica_recording_start();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).write(0x238, 1).write(0x23B, 0x1234).draw_arrays(3));
    pica_recording_swap();
    EXPECT_EQ(pica_recorded_draw_count(), 1u);
    // The list compared with lacks the writes to 0x238 and 0x23B, so the equal size shows that
    // just those two were left out.
    EXPECT_EQ(pica_recorded_write_count(), packets_of(game_state(kBottomPhys, 240, 320).draw_arrays(3)).size());
}

TEST_F(PicaHost, HostDrawsLeaveTheGamesRecordingAlone) {
    top_draw();
    // The first recording gives the replay below something to draw. The second is still running
    // when the host draws.
    pica_recording_start();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    pica_recording_swap();
    ASSERT_EQ(pica_recorded_draw_count(), 1u);
    pica_recording_start();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    // The host's own draws come in between: a UI list with a backdrop box
    // and the last recording replayed into the top screen's target.
    YbComposeLayout layout{};
    layout.layer0 = {1, 1, 0, 0};
    layout.box_count = 1;
    layout.boxes[0] = {10, 20, 100, 60};
    layout.box_colour = {1, 0, 0, 1};
    pica_draw_ui_list(nullptr, 0, nullptr, layout);
    QuadPlacement p = placed();
    // Cleared after the UI list, so the three triangles all come from the replay, which draws the
    // layout's backdrop box before the recorded draw.
    tris.clear();
    pica_replay_recorded_draws(&p, 1, layout);
    EXPECT_EQ(tris.size(), 3u); // the backdrop's two and the replayed one
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    pica_recording_swap();
    uint32_t n = 0;
    const RecordedDraw *d = pica_last_recorded_draws(&n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(d[0].box_state, 1);
    EXPECT_EQ(d[1].box_state, 1);
    // Exactly the writes of the two game lists. A single host write taken into the recording would
    // make the count larger.
    EXPECT_EQ(pica_recorded_write_count(), 2 * packets_of(game_state(kBottomPhys, 240, 320).draw_arrays(3)).size());
}

TEST_F(PicaHost, EveryRecordedDrawWriteHasItsRecordedDraw) {
    top_draw();
    // Draws that were not made must still get a record. Records are matched to the recorded draw
    // writes by position, so one missing record would give each later draw the placement of its
    // neighbour.
    struct Row {
        const char *what;
        bool right_eye; // the first draw, into another target, is left out
        uint32_t cap;   // the first draw is dropped by the dispatch
    };
    const Row rows[] = {
        {"a left-out draw", true, 0xFFFFFFFFu},
        {"a draw the dispatch drops", false, 2},
    };
    for (const Row &r : rows) {
        pica_test_set_right_eye(r.right_eye);
        pica_recording_start();
        if (r.right_eye) {
            kdtest::run_list(game_state(kOtherPhys, 64, 64).draw_arrays(3));
        } else {
            kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
            // Three vertices are over a cap of 2, so the dispatch drops this draw. The cap is
            // lifted right after, for the draw that follows.
            pica_test_set_vertex_cap(r.cap);
            kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
            pica_test_set_vertex_cap(0xFFFFFFFFu);
        }
        kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
        pica_recording_swap();
        pica_test_set_right_eye(false);
        uint32_t n = 0;
        const RecordedDraw *d = pica_last_recorded_draws(&n);
        // In the right-eye row the draw not made comes first, so there are two records. In the
        // other row a normal draw precedes it, so it is number 1 of three.
        uint32_t first = r.right_eye ? 0 : 1; // the draw that was not made
        ASSERT_EQ(n, first + 2) << r.what;
        // Not measured: never moved into the top screen's target.
        EXPECT_EQ(d[first].box_state, -1) << r.what;
        EXPECT_EQ(d[first + 1].box_state, 1) << r.what;
        // Only the last draw is placed: exactly it is replayed.
        std::vector<QuadPlacement> p(n);
        p[n - 1] = placed();
        YbComposeLayout layout{};
        layout.layer0 = {1, 1, 0, 0};
        tris.clear();
        std::vector<Write> w = writes_of([&] { pica_replay_recorded_draws(p.data(), n, layout); });
        EXPECT_EQ(draw_writes(w), 1u) << r.what;
        EXPECT_EQ(tris.size(), 1u) << r.what;
        // Placing the draw that was not made replays nothing for it.
        p.assign(n, QuadPlacement{});
        // box_state -1 keeps this draw out even when it is placed, as without a measured box there
        // is nothing to place it by.
        p[first] = placed();
        tris.clear();
        w = writes_of([&] { pica_replay_recorded_draws(p.data(), n, layout); });
        EXPECT_EQ(draw_writes(w), 0u) << r.what;
        EXPECT_EQ(tris.size(), 0u) << r.what;
    }
}

TEST_F(PicaHost, ARecordingStopsAtItsLargestSize) {
    // 4194304 writes fill the recording; the next write stops it, so the
    // draw after it is not recorded.
    PicaList l;
    // A packet holds one value and up to 255 more, so 256 is the longest burst. 16384 of them make
    // 4194304 writes.
    std::vector<uint32_t> values(256, 0xABC);
    for (uint32_t i = 0; i < 4194304 / 256; i++)
        l.burst(0x0FD, values);
    l.write(0x0FD, 1);
    pica_recording_start();
    std::vector<uint8_t> bytes = l.bytes();
    pica_run_list(bytes.data(), 0x14000000, l.size());
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    pica_recording_swap();
    // The full recording keeps its writes, and the write that did not fit is not among them.
    EXPECT_EQ(pica_recorded_write_count(), 4194304u);
    EXPECT_EQ(pica_recorded_draw_count(), 0u);
    // The next frame records again from the start.
    pica_recording_start();
    kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
    pica_recording_swap();
    EXPECT_EQ(pica_recorded_draw_count(), 1u);
}

// Targets whose address bits 6-9 are i.
uint32_t noted_phys(uint32_t i) { return 0x18300000 + i * 0x10040; }

void bottom_draw_with_texture(uint32_t texture_phys, uint32_t size) {
    // 0x080 turns texture unit 0 on, 0x085 takes the address divided by 8, and 0x082 the size with
    // the width in the upper half.
    kdtest::run_list(
        game_state(kBottomPhys, 240, 320).write(0x080, 1).write(0x085, texture_phys / 8).write(0x082, size).draw_arrays(3));
}

TEST_F(PicaHost, TheMapPictureIsATextureOfANotedTarget) {
    yb_test_set_flags(true, false, false);
    yb_test_set_map(1, false, nullptr);
    for (uint32_t i = 0; i < 16; i++)
        kdtest::run_list(game_state(noted_phys(i), 64, 64).draw_arrays(3));
    // Bits 6-9 are 5 again, so this target falls on the same entry as noted_phys(5) and replaces
    // it. The other fifteen stay known, as the lookup of entry 4 shows later.
    const uint32_t seventeenth = 0x18400000 + 5 * 0x40;
    kdtest::run_list(game_state(seventeenth, 64, 64).draw_arrays(3));
    // Entry 5 was replaced: its old target is no longer known.
    std::string err = kdtest::stderr_of([&] { bottom_draw_with_texture(noted_phys(5), 64u << 16 | 64); });
    EXPECT_EQ(err, "");
    // The address is known but the size is 64x32 where the target was 64x64. Both have to agree
    // before the picture is kept.
    err = kdtest::stderr_of([&] { bottom_draw_with_texture(noted_phys(4), 64u << 16 | 32); }); // wrong size
    EXPECT_EQ(err, "");
    err = kdtest::stderr_of([&] { bottom_draw_with_texture(seventeenth, 64u << 16 | 64); });
    EXPECT_EQ(err, "screen: the map's picture kept from 1f400140 (64x64) as the touch screen shows it\n");
    // Kept once; later sightings say nothing.
    err = kdtest::stderr_of([&] { bottom_draw_with_texture(noted_phys(4), 64u << 16 | 64); });
    EXPECT_EQ(err, "");
}

TEST_F(PicaHost, NoMapPictureIsKeptWithTheReplaySwitch) {
    env_switch_test_override("TRV_YB_MAP_REPLAY", "1");
    yb_test_set_flags(true, false, false);
    yb_test_set_map(1, false, nullptr);
    // The same steps that keep a picture in the test above: a noted target, then a bottom-screen
    // draw that uses it as a texture in the same size. Only the switch differs.
    kdtest::run_list(game_state(noted_phys(1), 64, 64).draw_arrays(3));
    std::string err = kdtest::stderr_of([&] { bottom_draw_with_texture(noted_phys(1), 64u << 16 | 64); });
    EXPECT_EQ(err, "");
}

TEST_F(PicaHost, TheFullScreenDrawOfShader133DrawsTheUiListOnceAFrame) {
    // The draw that the host waits for: shader entry 133 on a 240x400 target with bit 0 of 0x107
    // clear. It has no vertices, so the triangles seen afterwards belong to the UI list.
    auto full_screen = [] {
        PicaList l = game_state(kTopPhys, 240, 400, 133);
        l.write(0x107, 0x700); // depth test off
        return l.draw_arrays(0);
    };
    AnarkQuad q = quad(10, 20, 50, 90);
    yb_test_set_walk({q});
    YbComposeLayout layout{};
    layout.layer0 = {1, 1, 0, 0};
    yb_test_set_compose(true, {placed()}, layout);
    const struct {
        const char *what;
        bool replay_hud, hold;
        int calls;
    } rows[] = {
        {"held and replayed", true, true, 1},
        {"no hold, no map picture", true, false, 0},
        {"not replayed", false, true, 0},
    };
    for (const auto &r : rows) {
        // The record of a list already drawn in this frame would carry over from the row before,
        // so it is cleared first.
        pica_record_test_reset();
        top_draw();
        yb_test_set_flags(r.replay_hud, false, r.hold);
        int before = yb_test_compose_calls();
        tris.clear();
        kdtest::run_list(full_screen());
        // The same draw again within one frame must not compose a second time.
        kdtest::run_list(full_screen());
        EXPECT_EQ(yb_test_compose_calls() - before, r.calls) << r.what;
        EXPECT_EQ(pica_ui_list_drawn(), r.calls == 1) << r.what;
        EXPECT_EQ(tris.size(), r.calls == 1 ? 2u : 0u) << r.what;
        // Starts a new frame, which allows one more list; the count then doubles, or stays 0 in
        // the rows that never compose.
        pica_screen_frame_start();
        kdtest::run_list(full_screen());
        EXPECT_EQ(yb_test_compose_calls() - before, 2 * r.calls) << r.what;
    }
    // A draw of another shader or viewport is not the full-screen draw.
    pica_record_test_reset();
    yb_test_set_flags(true, false, true);
    int before = yb_test_compose_calls();
    // Each draw differs from the full-screen one in a single point: the shader entry here, and bit
    // 0 of 0x107 in the next.
    kdtest::run_list(game_state(kTopPhys, 240, 400, 134).write(0x107, 0x700).draw_arrays(0));
    kdtest::run_list(game_state(kTopPhys, 240, 400, 133).write(0x107, 0x701).draw_arrays(0));
    EXPECT_EQ(yb_test_compose_calls(), before);
}

// The per-draw debug switches: each row runs in a child of its own, since a
// switch is read once and kept.
double g_now = 0;
// Stands in for the real clock, so a row moves time by setting g_now and does not have to wait.
double fake_clock() { return g_now; }

// Raises the game-frame counter, by which the debug switches tell one frame from the next.
void step_frame() { gsp_state().frame.game_frames.fetch_add(1); }

// n draws of one triangle each, the first vertex's x telling them apart.
void draws(uint32_t n, uint32_t tex_phys = 0) {
    // Draw i has its first corner at x = -0.5 + 0.01 i, and drawn_list turns that back into i.
    // First vertex 0x80 at 16 bytes each is offset 0x800, away from the fixture's own triangles.
    for (uint32_t i = 0; i < n; i++) {
        const float tri[3][4] = {{-0.5f + 0.01f * static_cast<float>(i), -0.5f, 0, 1}, {0.5f, -0.5f, 0, 1}, {0, 0.5f, 0, 1}};
        guest_copy_to(kDataGuest + 0x800, tri, sizeof tri);
        PicaList l = game_state(kTopPhys, 240, 400);
        if (tex_phys)
            l.write(0x080, 1).write(0x085, tex_phys / 8);
        kdtest::run_list(l.draw_arrays(3, 0x80));
    }
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Going on one character after a hit also finds overlapping ones, which the texts searched for
    // here do not have.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string drawn_list(const std::vector<Tri> &t) {
    std::string out;
    // Rounding takes away the float error of the 0.01 steps. Each number is followed by a space,
    // the last one too, so the wanted texts end in a space.
    for (const Tri &x : t)
        out += std::to_string(std::lround((x.v[0].position[0] + 0.5f) * 100)) + " ";
    return out;
}

// One switch setting and its check. The body runs in the child after the switches are set, and
// returns an empty text when everything holds or else a description of what was wrong.
struct DebugRow {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    std::string (*body)(std::vector<Tri> &tris);
};

const DebugRow kDebugRows[] = {
    {"skip one draw every frame", {{"TRV_SKIP", "3"}},
     [](std::vector<Tri> &t) -> std::string {
         // Draws are numbered from 0 within a frame: number 3 is missing, and after the frame step
         // the count starts again, so 3 is missing a second time.
         draws(6);
         step_frame();
         draws(5);
         std::string got = drawn_list(t);
         return got == "0 1 2 4 5 0 1 2 4 " ? "" : "drawn: " + got;
     }},
    {"skip a range", {{"TRV_SKIP", "3-5"}},
     [](std::vector<Tri> &t) -> std::string {
         // Both ends of the range belong to it, so 3, 4 and 5 are left out.
         draws(7);
         std::string got = drawn_list(t);
         return got == "0 1 2 6 " ? "" : "drawn: " + got;
     }},
    {"skip dump in one frame", {{"TRV_SKIP", "3"}, {"TRV_SKIP_DUMP", "120"}},
     [](std::vector<Tri> &t) -> std::string {
         // Starts one frame before the chosen one. With TRV_SKIP_DUMP the draw is dumped and not
         // skipped, so all ten draws of both frames must be seen, while the dump appears in frame
         // 120 alone.
         gsp_state().frame.game_frames.store(119);
         std::string err = kdtest::stderr_of([] { draws(5); });
         if (count_of(err, "drawdbg:") != 0 || count_of(err, "skipdump") != 0)
             return "frame 119: " + err;
         step_frame();
         err = kdtest::stderr_of([] { draws(5); });
         if (t.size() != 10)
             return "skipped some: " + drawn_list(t);
         if (count_of(err, "skipdump: frame 120 draw 3\n") != 1 || count_of(err, "drawdbg: n=3 ") != 1)
             return "frame 120: " + err;
         return "";
     }},
    {"dump the first 400", {{"TRV_DRAWDBG", "0"}},
     [](std::vector<Tri> &) -> std::string {
         // One draw more than the limit of 400.
         std::string err = kdtest::stderr_of([] { draws(401); });
         size_t n = count_of(err, "drawdbg: ");
         return n == 400 ? "" : "dumps: " + std::to_string(n);
     }},
    {"dump ten after 2.5 s", {{"TRV_DRAWDBG", "0,-1,2.5,10"}},
     [](std::vector<Tri> &) -> std::string {
         // The time counts from the first draw, made at 100. At 102.4 only 2.4 s have passed and
         // nothing is dumped; at 102.5 the dumps begin, and ten of the fifteen draws get one.
         g_now = 100;
         std::string early = kdtest::stderr_of([] {
             draws(3);
             g_now = 102.4;
             draws(3);
         });
         g_now = 102.5;
         std::string late = kdtest::stderr_of([] { draws(15); });
         if (count_of(early, "drawdbg: ") != 0)
             return "early: " + early;
         size_t n = count_of(late, "drawdbg: ");
         return n == 10 ? "" : "late dumps: " + std::to_string(n);
     }},
    {"texture filter", {{"TRV_DRAWDBG", "0"}, {"TRV_DRAWDBG_TEX", "1f000000"}},
     [](std::vector<Tri> &) -> std::string {
         // The filter takes a guest address: physical 0x18000000 is 1f000000. A texture 0x40
         // further on and a draw without a texture give no dump. The line itself shows the
         // register's value, the address divided by 8.
         std::string err = kdtest::stderr_of([] {
             draws(1, 0x18000000);
             draws(1, 0x18000040);
             draws(1, 0);
         });
         return count_of(err, "drawdbg: ") == 1 && count_of(err, "t0 dim=0 addr=3000000 ") == 1 ? "" : err;
     }},
    {"box lines need shaded vertices", {{"TRV_DRAWDBG", "0"}, {"TRV_DRAWDBG_BOX", "1"}, {"TRV_DRAWDBG_UNI", "-5,200"}},
     [](std::vector<Tri> &) -> std::string {
         // One real draw first, so that there are registers and shaded vertices to print. The last
         // argument of pica_draw_debug then says whether the vertices were shaded here: with 0 no
         // position or box lines may come, with 1 they must.
         draws(1);
         std::string gpu = kdtest::stderr_of([] { pica_draw_debug(3, 0, 0); });
         std::string cpu = kdtest::stderr_of([] { pica_draw_debug(3, 0, 1); });
         std::string problems;
         if (count_of(gpu, "drawdbg: n=3 topo=0 ") != 1 || count_of(gpu, "    tex1 dim=") != 1 ||
             count_of(gpu, "    pos ") != 0 || count_of(gpu, "box:") != 0)
             problems += "gpu road: " + gpu;
         // The uniform range is mended to c0-c95.
         if (count_of(cpu, "box: tgt=1f000000 entry=0 n=3 tex0=00000000 box=[-0.50 -0.50]-[0.50 0.50] w=[1.0 1.0]") !=
                 1 ||
             count_of(cpu, "box:   c") != 96 || count_of(cpu, "box:   c95=") != 1 || count_of(cpu, "drawdbg") != 0 ||
             count_of(cpu, "box:   model x[-0.50 0.50] y[-0.50 0.50] z[0.00 0.00] stride=16 fmt=f\n") != 1)
             problems += "cpu road: " + cpu;
         return problems;
     }},
    {"raw words mended to the distinct vertices", {{"TRV_DRAWDBG", "0"}, {"TRV_DRAWDBG_RAW", "9"}},
     [](std::vector<Tri> &) -> std::string {
         // Nine vertices are asked for, but the draw has three, so three lines come. They carry
         // the vertex number, not a count from 0: the first vertex is 128, which makes raw[129]
         // the second corner (0.5, -0.5, 0, 1).
         std::string err = kdtest::stderr_of([] { draws(1); });
         // -0.5f is bf000000, 0.5f 3f000000.
         // FNV-1a over the three vertices' 48 bytes in fetch order.
         uint8_t bytes[48];
         // The draw fetches its vertices one after another, so the 48 bytes in memory order are
         // also in fetch order, and the hash worked out here can be compared with the printed one.
         guest_copy_from(bytes, kDataGuest + 0x800, sizeof bytes);
         uint32_t h = 0x811C9DC5u;
         for (uint8_t b : bytes)
             h = (h ^ b) * 16777619u;
         char want[96];
         std::snprintf(want, sizeof want, "    raw: vbase=14200000 stride=16 nv=3 hash=%08x\n", h);
         if (count_of(err, "    raw[") != 3 || count_of(err, "    raw[129]: 3f000000 bf000000 00000000 3f800000\n") != 1 ||
             count_of(err, want) != 1)
             return err;
         return "";
     }},
    {"a lighting set-up is reported once, 24 at most", {{"TRV_SW_LIGHTS", "1"}},
     [](std::vector<Tri> &) -> std::string {
         std::string err = kdtest::stderr_of([] {
             // Thirty different set-ups, each drawn twice. The colour 0x10 + k tells them apart;
             // the repeats must add nothing, and set-ups after the 24th print nothing.
             for (uint32_t k = 0; k < 30; k++) {
                 for (int again = 0; again < 2; again++) {
                     PicaList l = game_state(kTopPhys, 240, 400);
                     l.write(0x08F, 1).write(0x1C6, 0).write(0x1C2, 0).write(0x1D9, 0);
                     l.write(0x142, 0x10 + k); // light 0's diffuse colour
                     kdtest::run_list(l.draw_arrays(3, 0x80));
                 }
             }
         });
         if (count_of(err, "sw lights: n=1 perm=00000000 ") != 24 || count_of(err, "  light 0 (id 0): ") != 24)
             return err;
         // The first set-up was drawn twice and may be reported once.
         if (count_of(err, "diff 00000010 ") != 1)
             return "first set-up: " + err;
         return "";
     }},
    {"the shader file is written whole and renamed", {{"TRV_DRAWDBG", "0,-1,0,1"}, {"TRV_DRAWDBG_VSFILE", "vs.bin"}},
     [](std::vector<Tri> &) -> std::string {
         // The file holds 4224 words of shader memory, one word that is 0 here, and 96 uniforms of
         // 16 bytes: 16896 + 4 + 1536 = 18436 bytes. A leftover vs.bin.tmp would mean that the
         // rename did not happen.
         draws(1);
         // An independent reader of the raw layout.
         std::string cmd = "python3 -c \"import struct,os,sys; d=open('vs.bin','rb').read(); "
                           "sys.exit(0 if len(d)==4224*4+4+96*16 and struct.unpack_from('<I',d,4224*4)[0]==0 "
                           "and struct.unpack_from('<I',d,0)[0]!=0 and not os.path.exists('vs.bin.tmp') else 1)\"";
         return std::system(cmd.c_str()) == 0 ? "" : "vs.bin is not as written";
     }},
    {"an unopenable shader file is skipped", {{"TRV_DRAWDBG", "0"}, {"TRV_DRAWDBG_VSFILE", "no/such/dir/vs.bin"}},
     [](std::vector<Tri> &) -> std::string {
         // The file cannot be made as its directory does not exist, yet both draws must still be
         // dumped.
         std::string err = kdtest::stderr_of([] { draws(2); });
         return count_of(err, "drawdbg: ") == 2 ? "" : err;
     }},
    {"target size filter", {{"TRV_DRAWDBG", "0"}, {"TRV_DRAWDBG_DIMS", "118f0f0"}},
     [](std::vector<Tri> &) -> std::string {
         // The filter is the size register's value: 240 | 399 << 12 | 0x01000000 = 0x118f0f0. The
         // 240x320 draw has 319 in that place and is passed over.
         std::string err = kdtest::stderr_of([] {
             kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3, 0x80));
             draws(1);
         });
         return count_of(err, "drawdbg: ") == 1 && count_of(err, "fb=3080000,3000000,118f0f0,0\n") == 1 ? "" : err;
     }},
    {"the first geometry-shader draw is noted once", {{"TRV_VK_TRACE", "1"}},
     [](std::vector<Tri> &) -> std::string {
         // The same draw twice gives the line once. The whole text is compared, so any other
         // output fails the row too.
         std::string err = kdtest::stderr_of([] {
             for (int i = 0; i < 2; i++)
                 kdtest::run_list(game_state(kTopPhys, 240, 400).write(0x229, 0x101).draw_arrays(3, 0x80));
         });
         return err == "sw: geometry-shader draw: 0x229=00000101 topo=0 n=3\n" ? "" : err;
     }},
    {"depth lines once a second for the list's last shader", {{"TRV_YB_DEPTH_LOG", "5,0"}},
     [](std::vector<Tri> &) -> std::string {
         auto depth_draw = [] {
             kdtest::run_list(game_state(kTopPhys, 240, 400).write(0x107, 0x701).draw_arrays(3));
         };
         g_now = 10;
         // Three draws, two lines: one at 10, none for the second draw at the same time, and one
         // at 11.5, when more than a second has passed. The box follows from the 240x400 viewport:
         // y = 0.5 x 200 = 100 to 1.5 x 200 = 300.
         std::string err = kdtest::stderr_of([&] {
             depth_draw();
             depth_draw(); // the clock was set: nothing
             g_now = 11.5;
             depth_draw();
         });
         const std::string line = "depth: shader 000 tex 00000000 n 3: w 1.000..1.000, box 60.0 100.0 180.0 300.0\n";
         return err == line + line ? "" : err;
     }},
    {"touch vertices of boxed draws, 200 lines", {{"TRV_YB_TOUCH_VTX", "0"}},
     [](std::vector<Tri> &) -> std::string {
         // The lines come from draws whose box is measured, so a recording has to be running. 205
         // draws go past the limit of 200 lines.
         pica_recording_start();
         std::string err = kdtest::stderr_of([] {
             for (int i = 0; i < 205; i++)
                 kdtest::run_list(game_state(kBottomPhys, 240, 320).draw_arrays(3));
         });
         if (count_of(err, "touchvtx: ") != 200 ||
             count_of(err, "touchvtx: tex 00000000 box 60.0 80.0 180.0 240.0: (60.0,80.0 uv ") != 200 ||
             count_of(err, ") (180.0,80.0 uv ") != 200 || count_of(err, ") (120.0,240.0 uv ") != 200)
             return err.substr(0, 400);
         return "";
     }},
    {"touch registers of one recording and the next one's first draw", {{"TRV_YB_TOUCH_REGS", "0"}},
     [](std::vector<Tri> &) -> std::string {
         // Three recordings of two draws. The first prints its heading and both draws, the second
         // its heading and first draw, the third nothing: two headings and three draw lines.
         std::string err = kdtest::stderr_of([] {
             for (int rec = 0; rec < 3; rec++) {
                 pica_recording_start();
                 for (int i = 0; i < 2; i++)
                     kdtest::run_list(game_state(kBottomPhys, 240, 320).write(0x0FD, 0xABC).draw_arrays(3));
                 pica_recording_swap();
             }
         });
         if (count_of(err, "touchregs: a frame\n") != 2 || count_of(err, "touchregs:   ") != 3 ||
             count_of(err, "touchregs:   0 box   60.0   80.0  180.0  240.0 tex 00000000 scissor 0 ") != 2 ||
             count_of(err, "touchregs:   1 box ") != 1 || count_of(err, " buf 00000abc\n") != 3)
             return err;
         return "";
     }},
};

// The fixture's set-up runs again in each child, so every row starts from the same registers and
// data. GoogleTest runs suites whose name ends in DeathTest before the others, when fewer threads
// may be around.
struct PicaDrawDebugDeathTest : PicaHost, testing::WithParamInterface<size_t> {};

TEST_P(PicaDrawDebugDeathTest, Switch) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DebugRow &row = kDebugRows[GetParam()];
    // The switches are set first, then the debug state is reset so that it takes them up, and the
    // clock is replaced before the body draws. tris here is the child's own copy; the parent's
    // gets nothing from the body.
    EXPECT_EXIT(kdtest::child_in_tree([&](const kdtest::TempTree &) {
                    for (const auto &e : row.env)
                        env_switch_test_override(e.first, e.second);
                    pica_draw_debug_test_reset();
                    pica_draw_debug_test_set_clock(fake_clock);
                    return row.body(tris);
                }),
                testing::ExitedWithCode(0), "")
        << row.name;
}

// The range follows the table's size, so a new row runs without a change here. A parameter is the
// row's index, and inserting a row in the middle renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(Rows, PicaDrawDebugDeathTest, testing::Range<size_t>(0, std::size(kDebugRows)));

} // namespace
