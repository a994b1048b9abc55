// The draw dispatch on the software road: the vertex cache's lists, the
// first vertex, 8- and 16-bit indices, triangle assembly seen through the
// observer, the bad-target line, the box, geometry-shader draws, and a large
// draw shaded alike on one thread and on fifteen.
#include "gpu/pica_support.h"
#include "gpu/pica_shader_words.h"

#include <cmath>
#include <cstring>
#include <random>

#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica_sw/pica_sw.h"

namespace {

using kdtest::PicaList;
using namespace kdtest::vs;

// Runs small register lists through the draw dispatch and checks what comes out at two points. The
// vertex lists and shaded vertices are read back with pica_test_draw_lists, and assembled
// triangles arrive through observe in the fixture's Seen. A test writes vertices to guest memory
// first, then hands run_list a list made by state or transform_draw, since the draw reads that
// memory while the list runs. The large draw is compared across child processes by a hash printed
// to stderr, because each child makes a thread pool of its own size.
constexpr uint32_t kTopPhys = 0x18000000;
constexpr uint32_t kDataPhys = 0x20200000;
// The guest view of kDataPhys: physical 0x20000000 is guest 0x14000000, so both carry the same
// offset 0x200000. Change one and the draws read memory that the tests did not fill.
constexpr uint32_t kDataGuest = 0x14200000;
// 65536 vertices of 16 bytes take 0x100000 bytes, so the indices start right behind vertex 65535
// and cannot overwrite one.
constexpr uint32_t kIndexOffset = 0x100000; // from the attribute base

// Filled by observe: one entry in x and three in corners for a triangle, so corner i belongs to
// triangle i / 3.
struct Seen {
    std::vector<std::array<float, 3>> x; // position x of each corner
    std::vector<SwVertex> corners;
};

void observe(void *context, const SwVertex &a, const SwVertex &b, const SwVertex &c) {
    Seen *s = static_cast<Seen *>(context);
    s->x.push_back({a.position[0], b.position[0], c.position[0]});
    s->corners.insert(s->corners.end(), {a, b, c});
}

// o0 = v0 (position), o1 = v1 (colour).
PicaList copy_shader(PicaList l) {
    // Both moves use descriptor 0, whose mask 0xF writes all four components. The output mask in
    // 0x2BD (3, bits for o0 and o1) and the count in 0x04F (2) have to agree with the program.
    l.shader_upload(0, {op2(kMov, o(0), v(0), 0, 0), op2(kMov, o(1), v(1), 0, 0), flow(kEnd)}, {desc(0xF)});
    l.write(0x2BB, 0x10).write(0x2BC, 0).write(0x2BD, 3).write(0x04F, 2);
    l.write(0x050, 0x03020100).write(0x051, 0x0B0A0908);
    return l;
}

// Attribute 0: four floats a vertex, 16 bytes apart.
PicaList state(uint32_t topology) {
    PicaList l = PicaList().target(kTopPhys, 0x18400000, 240, 400).viewport(240, 400);
    l = copy_shader(l);
    l.attribute_buffers(kDataPhys, 0xF, 0x00000000, {{0, 0x0, 16u << 16 | 1u << 28}});
    // The topology sits from bit 8 up in 0x25E: 0 is a list, 1 a strip, 2 a fan and 3 the geometry
    // primitive.
    return l.write(0x25E, topology << 8);
}

struct PicaDispatch : kdtest::PicaTest {
    void SetUp() override {
        PicaTest::SetUp();
        // The observer keeps the address of seen, so tests empty it by assignment and the object
        // itself stays where it is.
        pica_test_set_triangle_observer(observe, &seen);
    }
    void TearDown() override {
        // Covers the vertices and the index buffer behind them, so that no test sees the data of
        // the one before.
        guest_zero_range(kDataGuest, 0x200000);
        // The test of index buffers outside memory puts its indices at guest address 0.
        guest_zero_range(0, 0x1000);
        PicaTest::TearDown();
    }
    // Vertex i at (i, 2i, 0, 1).
    static void put_vertex(uint32_t i, float w = 1) {
        // x names the vertex, so a shaded position tells which one was fetched. Whole numbers up
        // to 131070 are exact in a float, which lets the tests compare for equality.
        const float p[4] = {static_cast<float>(i), 2.0f * static_cast<float>(i), 0, w};
        guest_copy_to(kDataGuest + 16 * i, p, sizeof p);
    }
    Seen seen;
};

// index_list keeps every index, while slots holds each value once in the order first met: 0 1 2 2
// 1 3 gives six indices and the four slots 0 1 2 3. In the 16-bit row 65535 is an ordinary index,
// and 1000 would turn into 232 if only its low byte were read.
TEST_F(PicaDispatch, RepeatedIndicesAreShadedOnce) {
    const struct {
        bool wide;
        std::vector<uint32_t> indices, slots;
    } cases[] = {
        {false, {0, 1, 2, 2, 1, 3}, {0, 1, 2, 3}},
        {true, {1000, 7, 65535, 65535, 7, 0, 1000}, {1000, 7, 65535, 0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.wide ? "16-bit" : "8-bit");
        std::vector<uint8_t> raw;
        for (uint32_t i : k.indices) {
            // Low byte first: 1000 is stored as E8 03.
            raw.push_back(static_cast<uint8_t>(i));
            if (k.wide)
                raw.push_back(static_cast<uint8_t>(i >> 8));
        }
        guest_copy_to(kDataGuest + kIndexOffset, raw.data(), raw.size());
        for (uint32_t s : k.slots)
            put_vertex(s);
        kdtest::run_list(state(0).draw_indexed(static_cast<uint32_t>(k.indices.size()), kIndexOffset, k.wide));
        PicaDrawLists d = pica_test_draw_lists();
        ASSERT_EQ(d.count, k.indices.size());
        EXPECT_EQ(std::vector<uint32_t>(d.index_list, d.index_list + d.count), k.indices);
        ASSERT_EQ(d.unique, k.slots.size());
        EXPECT_EQ(std::vector<uint32_t>(d.slots, d.slots + d.unique), k.slots);
        // An indexed draw with no first vertex fetches the vertex that the slot names, so both
        // lists are equal here.
        EXPECT_EQ(std::vector<uint32_t>(d.fetch, d.fetch + d.unique), k.slots);
        // shaded is indexed by the slot's value and not by its place in the list: vertex 1000 is
        // at shaded[1000] although it is the first slot.
        for (uint32_t s : k.slots) {
            EXPECT_EQ(d.shaded[s].position[0], static_cast<float>(s));
            EXPECT_EQ(d.shaded[s].position[1], 2.0f * static_cast<float>(s));
        }
    }
}

// Slots count from 0 and the first vertex is added in fetch alone: slot 3 loads vertex 103, and
// its result is in shaded[3] with x = 103.
TEST_F(PicaDispatch, TheFirstVertexOffsetsWhatIsLoaded) {
    for (uint32_t i = 100; i < 106; i++)
        put_vertex(i);
    kdtest::run_list(state(0).draw_arrays(6, 100));
    PicaDrawLists d = pica_test_draw_lists();
    ASSERT_EQ(d.unique, 6u);
    for (uint32_t k = 0; k < 6; k++) {
        EXPECT_EQ(d.slots[k], k);
        EXPECT_EQ(d.fetch[k], 100 + k);
        EXPECT_EQ(d.shaded[k].position[0], static_cast<float>(100 + k));
    }
}

TEST_F(PicaDispatch, IndexBuffersOutsideVramAndFcramReadFromZero) {
    const uint8_t indices[3] = {2, 0, 1};
    // The order 2, 0, 1 cannot be mistaken for zeroed memory, so the check shows that these three
    // bytes were read.
    guest_copy_to(0, indices, 3);
    for (uint32_t i = 0; i < 3; i++)
        put_vertex(i);
    // 0x08000000 past the FCRAM base is past FCRAM's end.
    kdtest::run_list(state(0).draw_indexed(3, 0x08000000, false));
    PicaDrawLists d = pica_test_draw_lists();
    EXPECT_EQ(std::vector<uint32_t>(d.index_list, d.index_list + 3), (std::vector<uint32_t>{2, 0, 1}));
}

TEST_F(PicaDispatch, TopologiesAssembleTriangles) {
    using Tri = std::array<float, 3>;
    // As vertex i has x = i, the wanted triangles read as vertex numbers. Every second triangle of
    // a strip swaps its first two corners (2 1 3) to keep the winding, and vertices left over,
    // such as the seventh of a list, make no triangle.
    const struct {
        const char *name;
        uint32_t topology, count;
        std::vector<Tri> want;
    } cases[] = {
        {"strip of 5", 1, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {"fan of 4", 2, 4, {{0, 1, 2}, {0, 2, 3}}},
        {"list of 7", 0, 7, {{0, 1, 2}, {3, 4, 5}}},
        {"geometry primitive as a list", 3, 6, {{0, 1, 2}, {3, 4, 5}}},
        {"two vertices", 0, 2, {}},
        {"a strip of two", 1, 2, {}},
    };
    for (uint32_t i = 0; i < 8; i++)
        put_vertex(i);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        seen = {};
        kdtest::run_list(state(k.topology).draw_arrays(k.count));
        EXPECT_EQ(seen.x, k.want);
    }
}

// Two kinds of bad target: a width of 0, and an address in neither VRAM nor FCRAM. The first one
// alone prints its line, yet all three draws raise the draw counter. 0x11D holds the address
// divided by 8, hence 03000000 for 0x18000000.
TEST_F(PicaDispatch, ABadTargetDropsTheDrawWithOneLine) {
    for (uint32_t i = 0; i < 3; i++)
        put_vertex(i);
    uint32_t counter = pica_draw_counter();
    std::string err = kdtest::stderr_of([&] {
        kdtest::run_list(state(0).target(kTopPhys, 0, 0, 400).draw_arrays(3));
        kdtest::run_list(state(0).target(0x10000000, 0, 240, 400).draw_arrays(3));
        kdtest::run_list(state(0).target(kTopPhys, 0, 0, 400).draw_arrays(3));
    });
    EXPECT_EQ(err, "pica: draw dropped, bad target 0x11D=03000000 0x11E=0118f000\n");
    EXPECT_TRUE(seen.x.empty());
    EXPECT_EQ(pica_draw_counter(), counter + 3);
    // A good target afterwards draws, and decodes the target record.
    kdtest::run_list(state(0).write(0x040, 2).target(kTopPhys, 0x18400000, 240, 400, 6, 2).draw_arrays(3));
    EXPECT_EQ(seen.x.size(), 1u);
    EXPECT_EQ(g_pica_draw_target.colour_address, 0x1F000000u);
    EXPECT_EQ(g_pica_draw_target.depth_address, 0x1F400000u);
    EXPECT_EQ(g_pica_draw_target.colour_format, 0u); // 6 is no format
    EXPECT_EQ(g_pica_draw_target.depth_format, 2u);
    EXPECT_EQ(g_pica_draw_target.cull_mode, 2u);
    EXPECT_EQ(g_pica_draw_target.width, 240u);
    EXPECT_EQ(g_pica_draw_target.height, 400u);
}

// 65537 is one more than the dispatch takes. The good draw before it leaves one triangle and a
// count of 3, and both must still stand afterwards.
TEST_F(PicaDispatch, MoreThan65536VerticesAreDroppedSilently) {
    for (uint32_t i = 0; i < 3; i++)
        put_vertex(i);
    kdtest::run_list(state(0).draw_arrays(3));
    std::string err = kdtest::stderr_of([&] { kdtest::run_list(state(0).draw_arrays(65537)); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(seen.x.size(), 1u);
    EXPECT_EQ(pica_test_draw_lists().count, 3u); // the lists of the draw before
}

TEST_F(PicaDispatch, GeometryShaderDrawsAreCountedAndDrawn) {
    uint64_t before = pica_geometry_shader_draws();
    for (uint32_t i = 0; i < 3; i++)
        put_vertex(i);
    // Both draws are in one list, and only the one made while 0x229 is 2 raises the counter. Both
    // still reach triangle assembly.
    kdtest::run_list(state(0).write(0x229, 2).draw_arrays(3).write(0x229, 0).draw_arrays(3));
    EXPECT_EQ(pica_geometry_shader_draws(), before + 1);
    EXPECT_EQ(seen.x.size(), 2u);
}

TEST_F(PicaDispatch, TheBoxCountsVerticesInFrontOnly) {
    env_switch_test_override("TRV_YB_DEPTH_LOG", "1");
    // With w = 2 the first vertex lands at x = -3 + 1.25 x 120 = 147 and y = 5 + 0.75 x 200 = 155,
    // the second at (-3, 405). The third has a w of 1e-7 and is left out, or it would stretch the
    // box enormously.
    const float p[3][4] = {{0.5f, -0.5f, 0, 2}, {-1, 1, 0, 1}, {50, 50, 0, 1e-7f}};
    guest_copy_to(kDataGuest, p, sizeof p);
    // A box is asked for around top-screen draws with the depth test on; the
    // viewport corner is two signed 10-bit values.
    kdtest::run_list(state(0).viewport(240, 400, -3, 5).write(0x107, 1).draw_arrays(3));
    EXPECT_EQ(g_pica_box.valid, 1);
    EXPECT_FLOAT_EQ(g_pica_box.box[0], -3);
    EXPECT_FLOAT_EQ(g_pica_box.box[1], 155);
    EXPECT_FLOAT_EQ(g_pica_box.box[2], 147);
    EXPECT_FLOAT_EQ(g_pica_box.box[3], 405);
    // No w here counts as in front, 1e-6 included, so the box has no vertex and is not valid.
    const float behind[3][4] = {{0, 0, 0, 1e-6f}, {1, 1, 0, 0}, {1, 1, 0, -2}};
    guest_copy_to(kDataGuest, behind, sizeof behind);
    kdtest::run_list(state(0).write(0x107, 1).draw_arrays(3));
    EXPECT_EQ(g_pica_box.valid, 0);
}

TEST_F(PicaDispatch, TheBoxFixtureListDrawsInImmediateMode) {
    kdtest::run_list(PicaList().target(kTopPhys, 0x18400000, 240, 400).draw_box({10, 20, 100, 300}, {1, 0.5f, 0.25f, 1},
                                                                               120, 200));
    ASSERT_EQ(seen.corners.size(), 6u);
    // Window corners: (x / w + 1) x half size.
    const float want[6][2] = {{10, 20}, {100, 20}, {100, 300}, {10, 20}, {100, 300}, {10, 300}};
    for (int i = 0; i < 6; i++) {
        const SwVertex &v = seen.corners[static_cast<size_t>(i)];
        EXPECT_NEAR((v.position[0] / v.position[3] + 1) * 120, want[i][0], 0.02) << i;
        EXPECT_NEAR((v.position[1] / v.position[3] + 1) * 200, want[i][1], 0.02) << i;
        EXPECT_NEAR(v.colour[1], 0.5f, 1e-4) << i;
        EXPECT_NEAR(v.colour[2], 0.25f, 1e-4) << i;
    }
    // Both immediate-mode fields are back at 0, so a following draw does not start with half a
    // vertex.
    EXPECT_EQ(g_pica.immediate_count, 0u);
    EXPECT_EQ(g_pica.immediate_drawing, 0u);
}

// A transform: o0 = (dp4 c0..c3 with v0), o1 = v1.
PicaList transform_draw(uint32_t count) {
    PicaList l = PicaList().target(kTopPhys, 0x18400000, 240, 400).viewport(240, 400);
    std::vector<uint32_t> program;
    // Row k uses descriptor k + 1, whose mask writes one component: 0x8 for x down to 0x1 for w.
    // Descriptor 0 stays free for the full moves that follow.
    for (uint32_t row = 0; row < 4; row++)
        program.push_back(op2(kDp4, r(0), c(row), v(0), row + 1));
    program.push_back(op2(kMov, o(0), r(0), 0, 0));
    program.push_back(op2(kMov, o(1), v(1), 0, 0));
    program.push_back(op2(kMov, o(2), v(0), 0, 0));
    program.push_back(flow(kEnd));
    l.shader_upload(0, program, {desc(0xF), desc(0x8), desc(0x4), desc(0x2), desc(0x1)});
    const float m[4][4] = {{1.5f, 0.25f, 0, 0.1f}, {-0.5f, 2, 0.5f, 0}, {0, 0.125f, -1, 3}, {0.01f, 0.02f, 0.3f, 1}};
    for (int row = 0; row < 4; row++) {
        std::vector<uint32_t> w = {static_cast<uint32_t>(row)};
        uint32_t f[4];
        for (int c = 0; c < 4; c++)
            f[c] = kdtest::f24_from_float(m[row][3 - c]); // w first
        // Four 24-bit values fill three words, w at the top. The shifts drop the bits that the
        // word before already holds: z gives its upper 8 bits to the first word and its lower 16
        // to the second.
        w.push_back(f[0] << 8 | f[1] >> 16);
        w.push_back(f[1] << 16 | f[2] >> 8);
        w.push_back(f[2] << 24 | f[3]);
        // 0x2C0 picks the uniform to fill, so it has to be written before the three data words.
        l.write(0x2C0, w[0]).burst(0x2C1, {w[1], w[2], w[3]});
    }
    l.write(0x2BB, 0x10).write(0x2BC, 0).write(0x2BD, 7).write(0x04F, 3);
    l.write(0x050, 0x03020100).write(0x051, 0x0B0A0908).write(0x052, 0x0F0E0D0C);
    // v0 three floats, v1 four unsigned bytes.
    l.attribute_buffers(kDataPhys, 0xB | 0xD << 4, 0x10000000, {{0, 0x10, 16u << 16 | 2u << 28}});
    // The draw trigger has to stay the last write of the list: the test of the large draw cuts off
    // the last two words to run the set-up alone.
    return l.write(0x25E, 0).draw_arrays(count);
}

// Below the limit of 65536 vertices, and 800000 bytes of data stay within what TearDown clears.
constexpr uint32_t kLargeDraw = 50000;

void put_large_draw() {
    // The fixed seed gives the parent and both children the same bytes; without it their hashes
    // could not be compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-100, 100);
    std::vector<uint8_t> data(16 * kLargeDraw);
    for (uint32_t i = 0; i < kLargeDraw; i++) {
        const float p[3] = {d(rng), d(rng), d(rng)};
        std::memcpy(data.data() + 16 * i, p, 12);
        for (int c = 0; c < 4; c++)
            data[16 * i + 12 + static_cast<size_t>(c)] = static_cast<uint8_t>(rng());
    }
    guest_copy_to(kDataGuest, data.data(), data.size());
}

// FNV-1a in 64 bits: xor first, then multiply. Over inputs of equal length, any single changed
// byte changes the result.
uint64_t fnv(const void *p, size_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<const uint8_t *>(p)[i]) * 0x100000001B3ull;
    return h;
}

std::string hash_text(uint64_t h) {
    char text[32];
    std::snprintf(text, sizeof text, "shaded=%016llx", static_cast<unsigned long long>(h));
    return text;
}

// In a child: the pool sized by the switch, the draw through the dispatch.
[[noreturn]] void shade_large_draw_child(const char *threads, int want_threads) {
    // Has to come before the first call of gpu_pool_threads, as the pool keeps the size it is made
    // with. Exit code 1 means a wrong pool and 2 a wrong vertex count, so both differ from the 0
    // that the test wants.
    env_switch_test_override("TRV_GPU_THREADS", threads);
    if (gpu_pool_threads() != want_threads) {
        std::fprintf(stderr, "pool of %d\n", gpu_pool_threads());
        std::_Exit(1);
    }
    put_large_draw();
    kdtest::run_list(transform_draw(kLargeDraw));
    PicaDrawLists d = pica_test_draw_lists();
    if (d.unique != kLargeDraw)
        std::_Exit(2);
    std::fprintf(stderr, "%s\n", hash_text(fnv(d.shaded, sizeof(SwVertex) * kLargeDraw)).c_str());
    // std::_Exit runs no exit handlers and need not flush streams, so the line is flushed by hand.
    std::fflush(stderr);
    std::_Exit(0);
}

TEST_F(PicaDispatch, ALargeDrawShadesAlikeOnOneThreadAndOnFifteen) {
    // In this style the child starts the test program anew and runs this test up to its
    // EXPECT_EXIT, so the reference below is shaded in the child too, before its pool exists.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The reference: each vertex shaded in turn on this thread, the pool
    // left alone (its size is fixed once a child has made it).
    put_large_draw();
    PicaList setup = transform_draw(kLargeDraw);
    // The last two words are the trigger's value and header. Without them the list sets registers,
    // program and uniforms but draws nothing.
    std::vector<uint32_t> words = setup.words();
    // Every register but the draw trigger, then shading by hand.
    words.resize(words.size() - 2);
    std::vector<uint8_t> copy(words.size() * 4);
    std::memcpy(copy.data(), words.data(), copy.size());
    pica_run_list(copy.data(), 0x14000000, static_cast<uint32_t>(copy.size()));
    std::vector<SwVertex> want(kLargeDraw);
    for (uint32_t i = 0; i < kLargeDraw; i++)
        pica_sw_shade_vertex(&want[i], i);
    // Guards against a hash that matches because shading did nothing: vertices must differ, and w
    // must come from the matrix.
    EXPECT_NE(want[1].position[0], want[2].position[0]);
    EXPECT_NE(want[1].position[3], 1.0f);
    std::string expected = hash_text(fnv(want.data(), sizeof(SwVertex) * kLargeDraw));
    EXPECT_EXIT(shade_large_draw_child("1", 1), testing::ExitedWithCode(0), expected);
    EXPECT_EXIT(shade_large_draw_child("15", 15), testing::ExitedWithCode(0), expected);
}

} // namespace
