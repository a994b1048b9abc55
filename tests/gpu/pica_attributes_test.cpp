// Attribute loading from buffers laid out by the list builder: element
// alignment, padding, skipped and overriding elements, fixed values, the
// fetch records for the GPU renderers, immediate mode, and addresses that
// wrap or fall outside VRAM and FCRAM.
#include "gpu/pica_support.h"

#include <array>
#include <cstring>
#include <random>

#include "gpu/pica/pica_attributes.h"

namespace {

using kdtest::PicaList;
using Vec = std::array<float, 4>;

// The registers take this physical address, while the tests write the same bytes through
// kDataGuest, 0x0C000000 lower.
constexpr uint32_t kDataPhys = 0x20200000; // FCRAM
constexpr uint32_t kDataGuest = 0x14200000;

struct PicaAttributes : kdtest::PicaTest {
    void TearDown() override {
        // Starts 0x1000 below the data because the wrap test writes 32 bytes under kDataGuest.
        guest_zero_range(kDataGuest - 0x1000, 0x20000);
        // The test with a base outside VRAM and FCRAM puts its vertex at guest address 0x40.
        guest_zero_range(0, 0x1000);
        PicaTest::TearDown();
    }
    static void put(uint32_t at, const std::vector<uint8_t> &bytes) { guest_copy_to(at, bytes.data(), bytes.size()); }
    static std::vector<uint8_t> floats(std::initializer_list<float> f) {
        std::vector<uint8_t> out(f.size() * 4);
        std::memcpy(out.data(), f.begin(), out.size());
        return out;
    }
    // Returns all 16 vectors whatever the count, so a test can check that those past it still hold
    // the sentinel.
    static std::vector<Vec> load(uint32_t vertex, int *count) {
        float out[16][4];
        std::memset(out, 0x7F, sizeof out); // a sentinel for vectors not written
        *count = pica_load_vertex(vertex, out);
        std::vector<Vec> v;
        for (int i = 0; i < 16; i++)
            v.push_back({out[i][0], out[i][1], out[i][2], out[i][3]});
        return v;
    }
};

struct LayoutCase {
    const char *name;
    // Each attribute has a nibble: the low two bits give the type (0 signed byte, 1 unsigned byte,
    // 2 short, 3 float), the high two the component count less one, so 0xB is three floats. In
    // 0x202 the low 16 bits continue this for attributes 8 to 11, bits 16-27 mark fixed attributes
    // and the top nibble is the attribute count less one.
    uint32_t format_low, format_high; // 0x201, 0x202
    // config1 names an attribute per element, lowest nibble first; 12 and 13 are padding of one
    // and two words. config2 holds the stride in bits 16-23 and the element count in bits 28-31.
    uint32_t config1, config2;        // buffer 0
    std::vector<uint8_t> vertex1;     // the bytes of vertex 1
    // One vector per attribute; components that no element supplies are filled from (0, 0, 0, 1).
    std::vector<Vec> want;
};

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

TEST_F(PicaAttributes, ElementWalkTable) {
    std::vector<uint8_t> xyz(12);
    const float f[3] = {4, 5, 6};
    std::memcpy(xyz.data(), f, 12);
    // The three signed bytes end at offset 3. Padding 13 first aligns that to 4, then adds 8, so
    // the float is read at 12, where 00 00 20 40 is 2.5.
    std::vector<uint8_t> padded = bytes({0xFF, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x40});
    // Attribute 11 has format 7, two floats, and there are only three attributes. Its 8 bytes are
    // passed without being stored, which puts attribute 2 at byte 8.
    std::vector<uint8_t> skipped(12, 0x41);
    skipped[8] = 42;
    const LayoutCase cases[] = {
        {"a buffer element wins over attribute 0's fixed value", 0xB, 0x20010000, 0x0, 12u << 16 | 1u << 28, xyz,
         {{4, 5, 6, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}}},
        {"a short pair after one byte starts at 2; no normalising", 0x61, 0x10000000, 0x10, 8u << 16 | 2u << 28,
         bytes({0xFF, 0x99, 0x00, 0x80, 0x34, 0x12, 0, 0}), {{255, 0, 0, 1}, {-32768, 4660, 0, 1}}},
        {"padding 13 after a 3-byte element goes to 12", 0x38, 0x10000000, 0x1D0, 16u << 16 | 3u << 28, padded,
         {{-1, 1, -128, 1}, {2.5f, 0, 0, 1}}},
        {"an attribute at or above n is skipped, its bytes passed", 0x0, 0x20007000, 0x2B, 12u << 16 | 2u << 28,
         skipped, {{0, 0, 0, 1}, {0, 0, 0, 1}, {42, 0, 0, 1}}},
        {"a later element wins over an earlier one", 0x3, 0x00000000, 0x00, 8u << 16 | 2u << 28,
         floats({7, 8}), {{8, 0, 0, 1}}},
        {"elements past the count are not read", 0x3, 0x00000000, 0x00, 8u << 16 | 1u << 28, floats({7, 8}),
         {{7, 0, 0, 1}}},
    };
    for (const LayoutCase &k : cases) {
        SCOPED_TRACE(k.name);
        pica_test_reset();
        const float fixed0[4] = {5, 5, 5, 5};
        // If the fixed value won over the buffer in the first case, attribute 0 would read as
        // fives.
        std::memcpy(g_pica.fixed_attributes[0], fixed0, sizeof fixed0);
        uint32_t stride = (k.config2 >> 16) & 0xFF;
        // The data goes one stride in, so a loader that ignored the vertex number would read
        // zeros.
        put(kDataGuest + stride, k.vertex1);
        kdtest::run_list(PicaList().attribute_buffers(kDataPhys, k.format_low, k.format_high,
                                                      {{0, k.config1, k.config2}}));
        int n;
        std::vector<Vec> got = load(1, &n);
        // A wrong count leaves the whole test, not just this case; TearDown then clears the data.
        ASSERT_EQ(n, static_cast<int>(k.want.size()));
        for (size_t i = 0; i < k.want.size(); i++)
            EXPECT_EQ(got[i], k.want[i]) << "attribute " << i;
        // The fetch records read the same vector.
        float out[16][4];
        // The temporary vector lives until the end of this statement, so its pointer is valid for
        // the call.
        pica_fetch_vertices(std::vector<uint32_t>{1}.data(), 1, out);
        for (size_t i = 0; i < k.want.size(); i++)
            EXPECT_EQ((Vec{out[i][0], out[i][1], out[i][2], out[i][3]}), k.want[i]) << "fetched " << i;
        // Without this, a case with a shorter vertex could read bytes left by the one before.
        guest_zero_range(kDataGuest, 0x1000);
    }
}

TEST_F(PicaAttributes, FixedValuesAndLaterBuffersWin) {
    const float fixed[3][4] = {{5, 5, 5, 5}, {6, 6, 6, 6}, {7, 7, 7, 7}};
    std::memcpy(g_pica.fixed_attributes, fixed, sizeof fixed);
    put(kDataGuest, floats({1, 2}));
    put(kDataGuest + 0x100, floats({3, 4}));
    // Three attributes, 0 and 2 fixed; both buffers give attribute 0 (float x2).
    kdtest::run_list(PicaList().attribute_buffers(kDataPhys, 0x7, 0x20050000,
                                                  {{0, 0x0, 8u << 16 | 1u << 28}, {0x100, 0x0, 8u << 16 | 1u << 28}}));
    int n;
    std::vector<Vec> got = load(0, &n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(got[0], (Vec{3, 4, 0, 1}));
    // Attribute 1 is neither marked fixed nor fed by a buffer, so it gets the default and not the
    // sixes stored for it.
    EXPECT_EQ(got[1], (Vec{0, 0, 0, 1}));
    EXPECT_EQ(got[2], (Vec{7, 7, 7, 7}));
    PicaFetchRecord records[kPicaFetchRecordsMax];
    float defaults[16][4];
    // Records come in buffer order, so applying them in turn lets the second buffer overwrite
    // attribute 0.
    ASSERT_EQ(pica_vertex_fetch_setup(records, defaults), 2);
    EXPECT_EQ(records[1].address, kDataGuest + 0x100);
    EXPECT_EQ(records[1].buffer, 1);
    EXPECT_EQ(records[1].stride, 8u);
    // The defaults keep the fixed value even for an attribute that the records will overwrite.
    EXPECT_EQ((Vec{defaults[0][0], defaults[0][1], defaults[0][2], defaults[0][3]}), (Vec{5, 5, 5, 5}));
    EXPECT_EQ((Vec{defaults[2][0], defaults[2][1], defaults[2][2], defaults[2][3]}), (Vec{7, 7, 7, 7}));
}

TEST_F(PicaAttributes, FetchRecordsStopAt48) {
    // Twelve buffers of five attribute elements (0-4), floats of one
    // component, after one padding word.
    std::vector<PicaList::Buffer> buffers;
    // Element 12 skips 4 bytes, then attributes 0 to 4 take 4 bytes each, which fills the stride
    // of 24.
    for (uint32_t j = 0; j < 12; j++)
        buffers.push_back({0x40 * j, 0x43210C, 24u << 16 | 6u << 28});
    kdtest::run_list(PicaList().attribute_buffers(kDataPhys, 0x33333, 0x40000000, buffers));
    // One spare record, filled with 0xEE, shows a write past the limit.
    PicaFetchRecord records[kPicaFetchRecordsMax + 1];
    std::memset(records, 0xEE, sizeof records);
    float defaults[16][4];
    // The layout asks for 12 * 5 = 60 records. Buffers 0 to 8 use 45, so the last three are
    // attributes 0, 1 and 2 of buffer 9.
    ASSERT_EQ(pica_vertex_fetch_setup(records, defaults), 48);
    EXPECT_EQ(records[47].buffer, 9);
    EXPECT_EQ(records[47].attribute, 2);
    EXPECT_EQ(records[47].address, kDataGuest + 0x40 * 9 + 4 + 2 * 4);
    EXPECT_EQ(records[47].type, 3);
    EXPECT_EQ(records[47].count, 1);
    EXPECT_EQ(records[48].buffer, 0xEE); // nothing past the limit
}

TEST_F(PicaAttributes, ImmediateModeCopiesTwelveOfSixteen) {
    g_pica.immediate_drawing = 1;
    // The register holds the input count less one, so 15 asks for 16 inputs although a stored
    // vertex has 12 vectors.
    g_pica.regs[0x242] = 15;
    for (int i = 0; i < 12; i++)
        for (int c = 0; c < 4; c++)
            g_pica.immediate[3][i][c] = static_cast<float>(10 * i + c);
    int n;
    std::vector<Vec> got = load(3, &n);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(pica_vs_input_count(), 16);
    EXPECT_EQ(got[11], (Vec{110, 111, 112, 113}));
    uint32_t sentinel;
    // Compares the bits, since the sentinel was set as bytes and not as a float value.
    std::memcpy(&sentinel, &got[12][0], 4);
    EXPECT_EQ(sentinel, 0x7F7F7F7Fu);
    PicaFetchRecord records[kPicaFetchRecordsMax];
    float defaults[16][4];
    EXPECT_EQ(pica_vertex_fetch_setup(records, defaults), -1);
    // The flat fetch gives 16 vectors a vertex, the last four (0, 0, 0, 1).
    float out[2 * 16][4];
    // Two vertices are fetched so that the checks on the second one, from out[16], also prove the
    // spacing of 16.
    const uint32_t which[2] = {3, 3};
    pica_fetch_vertices(which, 2, out);
    EXPECT_EQ((Vec{out[16 + 11][0], out[16 + 11][1], out[16 + 11][2], out[16 + 11][3]}), (Vec{110, 111, 112, 113}));
    EXPECT_EQ((Vec{out[16 + 15][0], out[16 + 15][1], out[16 + 15][2], out[16 + 15][3]}), (Vec{0, 0, 0, 1}));
    // Outside immediate mode the count comes from 0x202.
    g_pica.immediate_drawing = 0;
    // The top nibble 5 means 6 inputs; 0x242 still holds 15, so a 16 here would show the wrong
    // register was read.
    g_pica.regs[0x202] = 0x50000000;
    EXPECT_EQ(pica_vs_input_count(), 6);
}

TEST_F(PicaAttributes, AddressesWrapAt32BitsAndForeignBasesReadFromZero) {
    // A first vertex near 2^32 times the stride wraps below the buffer.
    put(kDataGuest - 32, floats({1, 2, 3}));
    kdtest::run_list(PicaList().attribute_buffers(kDataPhys, 0xB, 0x00000000, {{0, 0x0, 16u << 16 | 1u << 28}}));
    int n;
    // 0xFFFFFFFE * 16 is 0xFFFFFFFE0, which keeps 0xFFFFFFE0 in 32 bits, or -32.
    EXPECT_EQ(load(0xFFFFFFFEu, &n)[0], (Vec{1, 2, 3, 1}));
    // A base outside VRAM and FCRAM reads from guest address 0 on.
    put(0x40, floats({7, 8, 9}));
    kdtest::run_list(PicaList().attribute_buffers(0x10000000, 0xB, 0x00000000, {{0, 0x0, 16u << 16 | 1u << 28}}));
    // Vertex 4 at stride 16 is offset 0x40, and the base itself adds nothing.
    EXPECT_EQ(load(4, &n)[0], (Vec{7, 8, 9, 1}));
}

TEST_F(PicaAttributes, FlatFetchEqualsLoadingOnRandomLayouts) {
    // The fixed seed gives the same layouts on each run, so a failing layout number can be
    // repeated.
    std::mt19937 rng(2026);
    // Large enough for every read: offset 0x3FF, plus vertex 31 at stride 255 (7905), plus at most
    // 64 bytes of elements stays below 0x4000.
    std::vector<uint8_t> data(0x4000);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(rng());
    put(kDataGuest, data);
    for (int layout = 0; layout < 200; layout++) {
        uint32_t regs[0x27] = {};
        regs[0] = kDataPhys / 8;
        regs[1] = static_cast<uint32_t>(rng());
        uint32_t n = rng() % 16;
        regs[2] = (static_cast<uint32_t>(rng()) & 0x0FFFFFFF) | n << 28;
        int elements = 0;
        for (uint32_t j = 0; j < 12; j++) {
            uint32_t count = rng() % 5;
            // Stays under the 48 fetch records. Beyond that limit the flat fetch would drop
            // elements that this test expects it to read.
            if (elements + static_cast<int>(count) > 40)
                count = 0;
            elements += static_cast<int>(count);
            regs[3 + 3 * j] = rng() % 0x400;
            regs[4 + 3 * j] = static_cast<uint32_t>(rng());
            regs[5 + 3 * j] = (static_cast<uint32_t>(rng()) & 0xFFFF) | (rng() % 256) << 16 | count << 28;
        }
        kdtest::run_list(PicaList().burst(0x200, std::vector<uint32_t>(regs, regs + 0x27), true));
        int inputs = pica_vs_input_count();
        const uint32_t vertices[4] = {0, 1, static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(rng() % 32)};
        // Sized for 16 inputs a vertex, but the vertices are packed at the layout's own input
        // count.
        float flat[4 * 16][4];
        pica_fetch_vertices(vertices, 4, flat);
        for (int k = 0; k < 4; k++) {
            float one[16][4];
            ASSERT_EQ(pica_load_vertex(vertices[k], one), inputs);
            // Random bytes can form NaNs, which compare unequal as floats, so the bytes are
            // compared.
            ASSERT_EQ(0, std::memcmp(one, flat + k * inputs, sizeof(float) * 4 * inputs))
                << "layout " << layout << " vertex " << vertices[k];
        }
    }
}

} // namespace
