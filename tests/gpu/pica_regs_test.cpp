// Register side effects: uniforms, fixed and immediate attributes, lookup
// tables and shader memory, with the edge cases a game's lists reach.
#include "gpu/pica_support.h"

#include <bit>
#include <cstring>

namespace {

using kdtest::PicaList;
using PicaRegs = kdtest::PicaTest;

// Moves the float's bits unchanged into a register word, so 1.0f becomes 0x3F800000. A numeric
// conversion would give 1 instead.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

// Three words that pack one float24 value into all four components.
void same_f24_words(uint32_t v, uint32_t out[3]) {
    // Each component takes 24 bits, so the second and third straddle word boundaries. The value
    // must fit in 24 bits: 0x3F0000 gives 0x3F00003F, 0x00003F00 and 0x003F0000, the fourth
    // component filling the low 24 bits of the last word.
    out[0] = v << 8 | v >> 16;
    out[1] = (v << 16) | v >> 8;
    out[2] = (v << 24) | v;
}

// Compares exactly, so a NaN component can't pass. A failure is reported at a line in here, which
// is why the caller passes a name in what.
void expect_vec(const float *got, float x, float y, float z, float w, const char *what) {
    EXPECT_EQ(got[0], x) << what;
    EXPECT_EQ(got[1], y) << what;
    EXPECT_EQ(got[2], z) << what;
    EXPECT_EQ(got[3], w) << what;
}

TEST_F(PicaRegs, Float32UniformsTakeWFirst) {
    // Bit 31 of 0x2C0 selects one float32 per word and the low bits select the uniform, here 5.
    // The fourth word completes the vector, moves the index to 6 and sets the word count back to
    // 0.
    kdtest::run_list(PicaList().write(0x2C0, 0x80000005).burst(
        0x2C1, {fbits(4.0f), fbits(3.0f), fbits(2.0f), fbits(1.0f)}));
    expect_vec(g_pica.uniforms[5], 1, 2, 3, 4, "c5");
    EXPECT_EQ(g_pica.uniform_index, 6u);
    EXPECT_EQ(g_pica.uniform_count, 0u);
}

TEST_F(PicaRegs, Float24UniformsUnpackThreeWords) {
    uint32_t w[3];
    // A float24 has a sign bit, 7 exponent bits with bias 63 and 16 mantissa bits, so 0x3F0000 is
    // 1.0 and 0x400000 is 2.0.
    same_f24_words(0x3F0000, w);
    // With bit 31 clear the words are packed float24, and three of them complete a vector instead
    // of four.
    kdtest::run_list(PicaList().write(0x2C0, 7).burst(0x2C1, {w[0], w[1], w[2]}, true));
    expect_vec(g_pica.uniforms[7], 1, 1, 1, 1, "c7");
    EXPECT_EQ(g_pica.uniform_index, 8u);
}

TEST_F(PicaRegs, UniformsPastTheLastAreDroppedAndTheIndexGoesOn) {
    pica_write_reg(0x2C0, 0x80000000);
    // Sends 100 vectors to 96 uniforms without setting the index again. The words run from w down
    // to x: for u = 2 they are 11, 10, 9, 8, which must read back as (8, 9, 10, 11).
    for (uint32_t u = 0; u < 100; u++)
        for (uint32_t c = 0; c < 4; c++)
            pica_write_reg(0x2C1 + c, fbits(static_cast<float>(u * 4 + (3 - c))));
    for (uint32_t u = 0; u < 96; u++)
        expect_vec(g_pica.uniforms[u], static_cast<float>(u * 4), static_cast<float>(u * 4 + 1),
                   static_cast<float>(u * 4 + 2), static_cast<float>(u * 4 + 3), "uniform");
    EXPECT_EQ(g_pica.uniform_index, 100u);
    // What follows the uniforms in the record is untouched.
    EXPECT_EQ(g_pica.uniform_count, 0u);
    EXPECT_EQ(g_pica.fixed_attributes[0][0], 0.0f);
}

TEST_F(PicaRegs, FixedAttributesClimbIntoImmediateMode) {
    uint32_t one[3], two[3];
    same_f24_words(0x3F0000, one);
    same_f24_words(0x400000, two);
    // Three groups of three words go to indices 10, 11 and 12. Index 12 has no attribute to fill,
    // so its data is dropped, but the index still moves on to 13.
    pica_write_reg(0x232, 10);
    for (const uint32_t *w : {one, two, one})
        for (int i = 0; i < 3; i++)
            pica_write_reg(0x233 + i, w[i]);
    expect_vec(g_pica.fixed_attributes[10], 1, 1, 1, 1, "attribute 10");
    expect_vec(g_pica.fixed_attributes[11], 2, 2, 2, 2, "attribute 11");
    expect_vec(g_pica.fixed_attributes[12], 0, 0, 0, 0, "attribute 12 is never written");
    EXPECT_EQ(g_pica.fixed_index, 13u);
    for (int g = 0; g < 2; g++)
        for (int i = 0; i < 3; i++)
            pica_write_reg(0x233 + i, two[i]);
    EXPECT_EQ(g_pica.fixed_index, 15u);
    expect_vec(g_pica.fixed_attributes[13], 0, 0, 0, 0, "attribute 13 is never written");
    expect_vec(g_pica.fixed_attributes[14], 0, 0, 0, 0, "attribute 14 is never written");
    // Index 15 now: the next words are an immediate vertex.
    for (int i = 0; i < 3; i++)
        pica_write_reg(0x233 + i, one[i]);
    // Index 15 is where the climb ends: it stays there, so further words keep feeding immediate
    // vertices without another write to 0x232.
    EXPECT_EQ(g_pica.fixed_index, 15u);
    EXPECT_EQ(g_pica.immediate_count, 1u); // 0x242 is 0: one attribute a vertex
    expect_vec(g_pica.immediate[0][0], 1, 1, 1, 1, "immediate vertex");
}

TEST_F(PicaRegs, ImmediateVerticesCompleteBy0x242AndDrawAtTheFullBuffer) {
    uint32_t w[3];
    // 0x242 holds the attribute count less one, so 2 means three attributes, or nine data words,
    // for each vertex.
    pica_write_reg(0x242, 2);
    pica_write_reg(0x232, 15);
    for (uint32_t a = 0; a < 3; a++) {
        // The attributes differ only in the mantissa: a = 2 gives 0x3F2000, which is 1 + 0x2000 /
        // 0x10000 = 1.125.
        same_f24_words(0x3F0000 + (a << 12), w);
        for (int i = 0; i < 3; i++)
            pica_write_reg(0x233 + i, w[i]);
    }
    EXPECT_EQ(g_pica.immediate_count, 1u);
    EXPECT_EQ(g_pica.immediate_attribute, 0u);
    EXPECT_EQ(g_pica.immediate[0][2][0], 1.125f); // mantissa 0x2000 of 16 bits
    uint32_t draws = pica_draw_counter();
    same_f24_words(0x3F0000, w);
    // One vertex is already held, so vertex 4094 brings the count to 4095 with no draw yet. Vertex
    // 4095 fills the buffer at 4096, which draws once and empties it.
    for (uint32_t v = 1; v < 4096; v++) {
        for (int k = 0; k < 9; k++)
            pica_write_reg(0x233 + static_cast<uint32_t>(k % 3), w[k % 3]);
        if (v == 4094) {
            // attribute words never flush what is held
            EXPECT_EQ(pica_draw_counter(), draws);
            EXPECT_EQ(g_pica.immediate_count, 4095u);
        }
    }
    EXPECT_EQ(pica_draw_counter(), draws + 1);
    EXPECT_EQ(g_pica.immediate_count, 0u);
    EXPECT_EQ(g_pica.immediate_drawing, 0u);
}

TEST_F(PicaRegs, ImmediateAttributesPastTwelveAreDroppedWhileTheCounterFollows0x242) {
    uint32_t w[3];
    pica_write_reg(0x242, 13); // fourteen attributes a vertex
    pica_write_reg(0x232, 15);
    for (uint32_t a = 0; a < 14; a++) {
        same_f24_words(0x400000 + (a << 8), w);
        for (int i = 0; i < 3; i++)
            pica_write_reg(0x233 + i, w[i]);
        // The vertex completes on its fourteenth attribute although the last two aren't stored.
        // Completing it at twelve would make those two start the next vertex.
        EXPECT_EQ(g_pica.immediate_count, a == 13 ? 1u : 0u) << a;
    }
    EXPECT_EQ(g_pica.immediate[0][11][0], pica_f24_to_f32(0x400000 + (11 << 8)));
    // Attributes 12 and 13 would land here if they were stored past the end of vertex 0.
    expect_vec(g_pica.immediate[1][0], 0, 0, 0, 0, "the next vertex");
}

TEST_F(PicaRegs, HeldVerticesDrawOn0x245AndBeforeAnyOtherRegister) {
    uint32_t w[3];
    same_f24_words(0x3F0000, w);
    // Relies on 0x242 being 0, so that a single attribute makes a whole vertex.
    auto one_vertex = [&] {
        pica_write_reg(0x232, 15);
        for (int i = 0; i < 3; i++)
            pica_write_reg(0x233 + i, w[i]);
    };
    uint32_t draws = pica_draw_counter();
    one_vertex();
    pica_reg_side_effects(0x245, 0);
    EXPECT_EQ(pica_draw_counter(), draws);
    pica_reg_side_effects(0x245, 1);
    EXPECT_EQ(pica_draw_counter(), draws + 1);
    EXPECT_EQ(g_pica.immediate_count, 0u);
    pica_reg_side_effects(0x245, 1); // nothing held: nothing drawn
    EXPECT_EQ(pica_draw_counter(), draws + 1);
    one_vertex();
    // The register itself doesn't matter here: a write outside the immediate data has to draw the
    // held vertex first, so that it uses the state it was sent under.
    pica_write_reg(0x110, 0);
    EXPECT_EQ(pica_draw_counter(), draws + 2);
    EXPECT_EQ(g_pica.immediate_count, 0u);
}

TEST_F(PicaRegs, LightingTablesKeepAFullEntryCounter) {
    uint32_t generation = g_pica.lut_generation;
    // Bits 8 and up select the table and the low byte the first entry. Five writes move the entry
    // from 7 to 12 and raise the generation five times, even though table 30 has no storage.
    pica_write_reg(0x1C5, 30 << 8 | 7);
    for (uint32_t i = 0; i < 5; i++)
        pica_write_reg(0x1C8 + i, 0xABC);
    EXPECT_EQ(g_pica.lut_entry, 12u);
    EXPECT_EQ(g_pica.lut_generation, generation + 5);
    for (uint32_t t = 0; t < kPicaLightingLuts; t++)
        for (uint32_t e = 0; e < kPicaLutEntries; e++)
            ASSERT_EQ(g_pica.lighting_luts[t][e], 0u) << "table 30 stores nothing";
    pica_write_reg(0x1C5, 2 << 8 | 0);
    // Goes round all eight data registers, 0x1C8 to 0x1CF, which share one cursor. The counter
    // runs on to 300 while storage wraps at 256, so writes 256 to 299 replace entries 0 to 43 and
    // entry 44 keeps its first value.
    for (uint32_t i = 0; i < 300; i++)
        pica_write_reg(0x1C8 + i % 8, i);
    EXPECT_EQ(g_pica.lut_entry, 300u);
    EXPECT_EQ(g_pica.lighting_luts[2][0], 256u);
    EXPECT_EQ(g_pica.lighting_luts[2][43], 299u);
    EXPECT_EQ(g_pica.lighting_luts[2][44], 44u);
    EXPECT_EQ(g_pica.lighting_luts[2][255], 255u);
}

TEST_F(PicaRegs, FogTableAndShaderMemoryWrapTheirCursors) {
    uint32_t lut_gen = g_pica.lut_generation, shader_gen = g_pica.shader_generation;
    kdtest::run_list(PicaList()
                         .write(0x0E6, 0xFF) // bits 0-6: 127
                         .burst(0x0E8, {11, 12, 13}, true)
                         .write(0x2CB, 0xFFFF) // bits 0-11: 4095
                         .burst(0x2CC, {21, 22})
                         .write(0x2D5, 0xFF) // bits 0-6: 127
                         .burst(0x2D6, {31, 32, 33}, true));
    EXPECT_EQ(g_pica.fog_lut[127], 11u);
    EXPECT_EQ(g_pica.fog_lut[0], 12u);
    EXPECT_EQ(g_pica.fog_lut[1], 13u);
    EXPECT_EQ(g_pica.lut_generation, lut_gen + 3);
    EXPECT_EQ(g_pica.shader_memory[4095], 21u);
    EXPECT_EQ(g_pica.shader_memory[0], 22u);
    // The second shader area starts at word 4096 and wraps within its own 128 words, just as the
    // first wraps at 4095 without running into it.
    EXPECT_EQ(g_pica.shader_memory[4096 + 127], 31u);
    EXPECT_EQ(g_pica.shader_memory[4096 + 0], 32u);
    EXPECT_EQ(g_pica.shader_memory[4096 + 1], 33u);
    // Two words in the first area and three in the second; setting the cursors doesn't count.
    EXPECT_EQ(g_pica.shader_generation, shader_gen + 5);
}

TEST_F(PicaRegs, CountsFromADamagedStateStayInsideTheirArrays) {
    // A loaded state may carry any count; the data must still land in place.
    g_pica.uniform_count = 77;
    // Both counts lie beyond a vector's words, so the next word has to start a new vector. That is
    // why 4.0 below still lands in w.
    g_pica.attribute_count = 1000;
    g_pica.fixed_index = 99;
    g_pica.regs[0x2C0] = 0x80000003;
    g_pica.uniform_index = 3;
    for (float f : {4.0f, 3.0f, 2.0f, 1.0f})
        pica_reg_side_effects(0x2C1, fbits(f));
    expect_vec(g_pica.uniforms[3], 1, 2, 3, 4, "c3");
    uint32_t w[3];
    same_f24_words(0x3F0000, w);
    for (int i = 0; i < 3; i++)
        pica_reg_side_effects(0x233 + static_cast<uint32_t>(i), w[i]);
    EXPECT_EQ(g_pica.attribute_count, 0u);
    // An index past the attributes is treated like 12 to 14: it counts on, and 99 doesn't turn
    // into immediate mode.
    EXPECT_EQ(g_pica.fixed_index, 100u);
}

TEST_F(PicaRegs, TheBoxFixtureDrawsOnceAndHoldsNothing) {
    uint32_t draws = pica_draw_counter();
    uint32_t lists, issued;
    pica_stats_counts(&lists, &issued);
    kdtest::run_list(PicaList().draw_box({30, 50, 90, 350}, {1, 0.5f, 0.25f, 1}, 120, 200, 0x0301));
    EXPECT_EQ(pica_draw_counter(), draws + 1);
    EXPECT_EQ(g_pica.immediate_count, 0u);
    EXPECT_EQ(g_pica.regs[0x25E], 0x0001u);
    // The last corner of the second triangle and its colour.
    expect_vec(g_pica.immediate[5][0], 30.0f / 120 - 1, 350.0f / 200 - 1, 0, 1, "corner");
    // Vertex 5 can still be read because a draw resets the count but leaves the buffer's contents.
    // The corner (30, 350) maps to (-0.75, 0.75).
    expect_vec(g_pica.immediate[5][1], 1, 0.5f, 0.25f, 1, "colour");
    EXPECT_EQ(g_pica.shader_memory[0xFFA], 0x4C00007Fu);
    EXPECT_EQ(g_pica.shader_memory[4096 + 127], 0x0006C36Fu);
    uint32_t lists_after, issued_after;
    pica_stats_counts(&lists_after, &issued_after);
    EXPECT_EQ(lists_after, lists + 1);
    EXPECT_EQ(issued_after, issued); // immediate draws are not draw-register draws
}


int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    // Resumes one character after each match, so overlapping matches count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A triangle wave: up 0..31, down 31..0, eight runs, seven turns.
uint32_t wave(uint32_t i) { return (i / 32) % 2 == 0 ? i % 32 : 31 - i % 32; }

TEST_F(PicaRegs, LutCheckReportsATableWhenItsEntryCounterReaches256) {
    env_switch_test_override("TRV_LUT_CHECK", "1");
    std::string err = kdtest::stderr_of([] {
        // Starting at entry 1 causes the first line, and the 255 writes bring the counter to
        // exactly 256, which causes the report. Entry 0 was never written and shows as 0.
        pica_write_reg(0x1C5, 3 << 8 | 1);
        for (uint32_t i = 1; i < 256; i++)
            pica_write_reg(0x1C8, wave(i));
    });
    EXPECT_EQ(err, "pica: LUT 3 written from entry 1\n"
                   "pica: LUT 3: 7 turns; values 0 16 31 15 0 16 31 15 0 16 31 15 0 16 31 15\n");

    err = kdtest::stderr_of([] {
        pica_write_reg(0x1C5, 17 << 8);
        // The report must be made at write 256: the 44 writes after it put 0 into entries 0 to 43
        // and would spoil the values at 16 and 32. Values are the low 12 bits, while the raw list
        // keeps the upper ones, so entry 128 prints as 0ab080.
        for (uint32_t i = 0; i < 300; i++)
            pica_write_reg(0x1CF, 0xAB000 | (i < 256 ? i : 0));
    });
    std::string values = "pica: LUT 17: 0 turns; values";
    for (int i = 0; i < 256; i += 16)
        values += " " + std::to_string(i);
    values += " | raw 128-139:";
    for (int i = 128; i < 140; i++) {
        char b[16];
        std::snprintf(b, sizeof b, " %06x", 0xAB000 | i);
        values += b;
    }
    EXPECT_EQ(err, values + "\n");

    // The same table again is not reported, in another table number neither.
    auto fill = [](uint32_t table, uint32_t seed) {
        // Starts at entry 1 so that each fill is due both lines; the seed alone makes the contents
        // differ.
        pica_write_reg(0x1C5, table << 8 | 1);
        for (uint32_t i = 1; i < 256; i++)
            pica_write_reg(0x1C8, seed * 1000 + i);
    };
    err = kdtest::stderr_of([&] {
        fill(5, 1);
        fill(6, 1);
    });
    EXPECT_EQ(count_of(err, "turns; values"), 1);
    // 40 distinct tables at most (three so far); the start-entry line 20
    // times at most (three so far).
    err = kdtest::stderr_of([&] {
        // Seeds 2 to 46 give 45 new tables, enough to pass both limits: 20 - 3 leaves 17 start
        // lines and 40 - 3 leaves 37 reports. The totals carry over from the steps above, so
        // adding a fill there changes both numbers.
        for (uint32_t t = 2; t < 47; t++)
            fill(5, t);
    });
    EXPECT_EQ(count_of(err, "pica: LUT 5 written from entry 1\n"), 17);
    EXPECT_EQ(count_of(err, "pica: LUT 5: "), 37);
}

TEST_F(PicaRegs, LutCheckIsQuietWithoutItsSwitch) {
    std::string err = kdtest::stderr_of([] {
        // The same start entry and number of writes that produce both lines when the switch is on.
        pica_write_reg(0x1C5, 3 << 8 | 1);
        for (uint32_t i = 1; i < 256; i++)
            pica_write_reg(0x1C8, i);
    });
    EXPECT_EQ(err, "");
}

TEST_F(PicaRegs, NanUniformWordsAreReportedSixTimes) {
    env_switch_test_override("TRV_SW_SAMPLE", "1");
    std::string err = kdtest::stderr_of([] {
        pica_write_reg(0x2C0, 0x80000002);
        pica_write_reg(0x2C1, fbits(1.0f));
        // The second word goes to z because arrival order, not the register number, picks the
        // component. Eleven NaN words are sent in all, and only the first six are reported.
        pica_write_reg(0x2C3, 0x7FC00000);
        for (int i = 0; i < 10; i++)
            pica_write_reg(0x2C1, 0xFF800001);
    });
    EXPECT_EQ(count_of(err, "sw: NaN uniform word "), 6);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "sw: NaN uniform word 7fc00000 idx=2 n=2 mode=80000002 reg=2c3\n");
    // Staged as usual: c2 took (w4, w3, w2, w1).
    EXPECT_EQ(g_pica.uniforms[2][3], 1.0f);
    // Compared as bits, since a NaN never equals itself.
    EXPECT_EQ(fbits(g_pica.uniforms[2][2]), 0x7FC00000u);
}

} // namespace
