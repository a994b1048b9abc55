// The vertex-shader translator: its control-flow analysis, the texts it
// writes, the choice of form, the shader key, and every generated program
// checked by glslang and spirv-val.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_vsgen/vs_draw.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "main/env_switch.h"
#include "support/harness.h"
#include "support/shell_run.h"

namespace {

// Program words, encoded by hand from the instruction layouts.
uint32_t flow(uint32_t op, uint32_t target = 0, uint32_t count = 0, uint32_t extra = 0) {
    // Bits 26-31 hold the opcode, 10-21 the target and 0-7 the count; extra is ORed in unmasked,
    // so callers shift condition bits or a uniform index to bit 22 and up themselves. flow(LOOP,
    // 2, 0, 2u << 22) gives 0xA4000000 | 0x00800000 | 0x800 = 0xA4800800.
    return (op << 26) | ((target & 0xFFF) << 10) | (count & 0xFF) | extra;
}
// Ordinary layout: source 1 has 7 bits and the relative mode.
uint32_t arith(uint32_t op, uint32_t dst, uint32_t s1, uint32_t s2, uint32_t desc, uint32_t rel = 0) {
    // Register numbers 0x00-0x0F are inputs, 0x10-0x1F temporaries and 0x20-0x7F uniforms, so only
    // the seven-bit source 1 can name a uniform. A uniform passed as s2 is masked to another
    // register: 0x20 becomes 0, which is v0. MOV of 0x25 to 0x10 with mode 2 encodes as
    // 0x4E125000.
    return (op << 26) | ((dst & 0x1F) << 21) | ((rel & 3) << 19) | ((s1 & 0x7F) << 12) | ((s2 & 0x1F) << 7) |
           (desc & 0x7F);
}
// Inverted layout (0x18-0x1B): source 2 has 7 bits and the relative mode.
uint32_t arith_i(uint32_t op, uint32_t dst, uint32_t s1, uint32_t s2, uint32_t desc, uint32_t rel = 0) {
    // The wide field moves to bits 7-13 and the narrow one to 14-18; the destination, mode and
    // descriptor stay where the ordinary layout has them.
    return (op << 26) | ((dst & 0x1F) << 21) | ((rel & 3) << 19) | ((s1 & 0x1F) << 14) | ((s2 & 0x7F) << 7) |
           (desc & 0x7F);
}
// Three sources leave room for a five-bit descriptor index only, so this form reaches descriptors
// 0-31. The destination starts at bit 24 and covers the low three opcode bits: with dst 0x10 the
// six-bit opcode field reads 0x3C, and 0x38-0x3F all mean the same instruction.
uint32_t mad(uint32_t dst, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t desc, uint32_t rel = 0) {
    return (0x38u << 26) | ((dst & 0x1F) << 24) | ((rel & 3) << 22) | ((s1 & 0x1F) << 17) | ((s2 & 0x7F) << 10) |
           ((s3 & 0x1F) << 5) | (desc & 0x1F);
}
// The counterpart with the wide field on source 3, at bits 5-11, while source 2 shrinks to five
// bits at 12-16. Its destination overlaps the opcode in the same way, giving 0x30-0x37.
uint32_t madi(uint32_t dst, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t desc, uint32_t rel = 0) {
    return (0x30u << 26) | ((dst & 0x1F) << 24) | ((rel & 3) << 22) | ((s1 & 0x1F) << 17) | ((s2 & 0x1F) << 12) |
           ((s3 & 0x7F) << 5) | (desc & 0x1F);
}
// Two bits per component with x in the highest pair: 0x1B is 00 01 10 11, which selects x, y, z,
// w. The reverse order wzyx is 11 10 01 00, or 0xE4.
constexpr uint32_t kIdentity = 0x1B;
// The write mask counts from the other end than a component index: 8 is x, 4 is y, 2 is z and 1 is
// w, so 0xA writes x and z. Each source has a negate bit with its eight-bit swizzle directly above
// it. The swizzles are not masked here, so a value above 0xFF would spill into the next source's
// bits.
uint32_t descriptor(uint32_t mask, uint32_t swz1 = kIdentity, bool neg1 = false, uint32_t swz2 = kIdentity,
                    bool neg2 = false, uint32_t swz3 = kIdentity, bool neg3 = false) {
    return (mask & 0xF) | (neg1 ? 0x10u : 0) | (swz1 << 5) | (neg2 ? 1u << 13 : 0) | (swz2 << 14) |
           (neg3 ? 1u << 22 : 0) | (swz3 << 23);
}

// The random program maker relies on two runs of consecutive values: DPHI to SLTI is tested as a
// range, and CALL + 0..2 yields CALL, CALLC or CALLU. CMP also answers to 0x2F, because the top
// bit of its x mode falls on bit 26, the lowest opcode bit.
enum : uint32_t {
    ADD = 0x00, DP3 = 0x01, DP4 = 0x02, DPH = 0x03, DST = 0x04, EX2 = 0x05, LG2 = 0x06, LITP = 0x07, MUL = 0x08,
    SGE = 0x09, SLT = 0x0A, FLR = 0x0B, MAX = 0x0C, MIN = 0x0D, RCP = 0x0E, RSQ = 0x0F, MOVA = 0x12, MOV = 0x13,
    DPHI = 0x18, DSTI = 0x19, SGEI = 0x1A, SLTI = 0x1B,
    BREAK = 0x20, NOP = 0x21, END = 0x22, BREAKC = 0x23, CALL = 0x24, CALLC = 0x25, CALLU = 0x26, IFU = 0x27,
    IFC = 0x28, LOOP = 0x29, EMIT = 0x2A, SETEMIT = 0x2B, JMPC = 0x2C, JMPU = 0x2D, CMP = 0x2E,
};

using kdtest::run_shell;

// glslang compiles the Vulkan text to SPIR-V that spirv-val accepts, for
// both Vulkan versions the renderer runs on (1.1 with render passes, 1.3).
// The two run side by side: spirv-val takes most of a minute over the
// largest program.
::testing::AssertionResult vulkan_accepts(const std::string &glsl) {
    kdtest::TempTree tree;
    std::string src = tree.write_file("s.vert", glsl), dir = tree.path(), out;
    // The outcome travels through files, because a plain wait does not report what the background
    // jobs returned. Each target works in its own subshell under its own file names. A .failed
    // file holds the name of the tool that refused, and its presence also keeps spirv-val from
    // running when glslang has already failed.
    run_shell("cd " + dir + " && for env in vulkan1.1 vulkan1.3; do (glslangValidator -V --target-env $env -o "
              "$env.spv s.vert >$env.glslang 2>&1 || echo glslangValidator >$env.failed; [ -e $env.failed ] || "
              "spirv-val --target-env $env $env.spv >$env.val 2>&1 || echo spirv-val >$env.failed) & done; wait",
              &out);
    // Version 1.1 is looked at first, so a text that both versions refuse is reported for
    // vulkan1.1; the test of this check depends on that order.
    for (const char *env : {"vulkan1.1", "vulkan1.3"}) {
        std::string e(env);
        // With neither an output nor a failure mark the subshell did not get as far as a verdict,
        // for instance because the cd failed. Without this test such a run would count as
        // accepted.
        if (!tree.exists(e + ".spv") && !tree.exists(e + ".failed"))
            return ::testing::AssertionFailure() << "the tools did not run for " << env << ": " << out;
        if (tree.exists(e + ".failed")) {
            std::string tool = tree.read_file(e + ".failed");
            // The mark was written by echo, so its closing newline is cut off before the name goes
            // into the message.
            return ::testing::AssertionFailure()
                   << tool.substr(0, tool.size() - 1) << " (" << env << "): " << tree.read_file(e + ".glslang")
                   << tree.read_file(e + ".val") << "\n"
                   << glsl;
        }
    }
    return ::testing::AssertionSuccess();
}

// The OpenGL text checked under OpenGL's own GLSL rules, then as OpenGL SPIR-V.
::testing::AssertionResult opengl_accepts(const std::string &glsl) {
    kdtest::TempTree tree;
    std::string src = tree.write_file("s.vert", glsl);
    std::string spv = tree.path() + "/s.spv", out;
    // Without -V or -G glslang only parses and checks the text, which applies the desktop GLSL
    // rules without demanding the explicit locations that SPIR-V needs.
    if (run_shell("glslangValidator " + src, &out) != 0)
        return ::testing::AssertionFailure() << "glslangValidator (opengl): " << out << "\n" << glsl;
    // The automatic mapping supplies locations and bindings for SPIR-V where the text gives none;
    // without it a valid desktop text could be refused here.
    if (run_shell("glslangValidator -G --auto-map-locations --auto-map-bindings -o " + spv + " " + src, &out) != 0)
        return ::testing::AssertionFailure() << "glslangValidator -G: " << out << "\n" << glsl;
    if (run_shell("spirv-val --target-env opengl4.5 " + spv, &out) != 0)
        return ::testing::AssertionFailure() << "spirv-val (opengl): " << out;
    return ::testing::AssertionSuccess();
}

// Every text a test has the translator write, whether or not the test looks
// at it: each goes through the tools once, at the test's end.
struct Generated {
    // Sets, so that a text written several times in one test costs one tool run. The two targets
    // are kept apart because they go through different checks.
    std::set<std::string> vulkan, opengl;
};
// Allocated once and not deleted, so it remains usable while other static objects are being
// destroyed.
Generated &generated() {
    static Generated *g = new Generated;
    return *g;
}

// Returns a copy, so a test can keep one text while it has the translator write the next.
std::string text() { return std::string(vsgen_text(), vsgen_text_size()); }
// Tests call this wrapper and not vsgen_emit_structured itself, because only texts recorded here
// reach the tools in TearDown. A refused program adds nothing, and its result is handed on for the
// test to judge.
int emit_structured() {
    int r = vsgen_emit_structured();
    if (r == 0)
        generated().vulkan.insert(text());
    return r;
}
// Records into the same Vulkan set as the structured form; a dispatcher text for OpenGL comes
// through gl_text instead.
int emit_dispatcher() {
    int r = vsgen_emit_dispatcher();
    if (r == 0)
        generated().vulkan.insert(text());
    return r;
}

// Each test starts from reset GPU state and an empty record of texts. The tools run in TearDown,
// so a text they refuse fails the test that produced it, even if its own assertions all passed.
struct Vsgen : testing::Test {
    void SetUp() override {
        pica_test_reset();
        vsgen_key_test_reset();
        generated() = {};
    }
    void TearDown() override {
        env_switch_test_clear();
        pica_test_reset();
        vsgen_key_test_reset();
        // The strings are copies, so resetting the GPU state first does not affect them. EXPECT
        // keeps going after a refusal, and the remaining texts are still checked.
        for (const std::string &t : generated().vulkan)
            EXPECT_TRUE(vulkan_accepts(t));
        for (const std::string &t : generated().opengl)
            EXPECT_TRUE(opengl_accepts(t));
        generated() = {};
    }
    // Fills program memory from word 0 with NOP padding, as loaded by the
    // data ports would be (written straight, then the generation bumped).
    static void load(const std::vector<uint32_t> &words, uint32_t entry = 0) {
        // Covers all program words, so nothing of a longer earlier program survives; words past
        // the end of program memory are dropped. The descriptors behind them are left alone, so
        // set_desc may be called before or after load.
        for (uint32_t i = 0; i < kPicaProgramWords; i++)
            g_pica.shader_memory[i] = i < words.size() ? words[i] : flow(NOP);
        g_pica.shader_generation++;
        g_pica.regs[0x2BA] = entry;
    }
    // Descriptors sit in the same array directly after the program words. This write bypasses the
    // data ports too, so it has to raise the generation itself.
    static void set_desc(uint32_t index, uint32_t value) {
        g_pica.shader_memory[kPicaProgramWords + index] = value;
        g_pica.shader_generation++;
    }
    // The helper returns a value, so it uses EXPECT and not ASSERT: a failed emission marks the
    // test as failed and still returns what the text buffer holds.
    static std::string vk_structured() {
        EXPECT_EQ(emit_structured(), 0) << vsgen_fail_reason();
        return text();
    }
    static std::string vk_dispatcher() {
        EXPECT_EQ(emit_dispatcher(), 0);
        return text();
    }
};

// Copies the ranges left by the latest analysis, so it means something only after an emission. The
// order is kept, as some tests compare it.
std::vector<VsgenRange> table() { return {vsgen_ranges(), vsgen_ranges() + vsgen_range_count()}; }
// Matches both bounds exactly; the end is exclusive, so a two-word body at 100 is (100, 102).
bool has_range(uint32_t s, uint32_t e) {
    for (const VsgenRange &r : table())
        if (r.start == s && r.end == e)
            return true;
    return false;
}

// Goes into the OpenGL text as the body of a two-parameter macro, where it evaluates to z. The
// comma and the member access show that the expression is carried over unchanged.
const char kClip[] = "vec2(z, w).x";

// On failure the string is empty and the code is passed out through result if the caller gave a
// pointer. Successful texts are recorded for the OpenGL tools, so tests use this and not
// vsgen_gl_source directly.
std::string gl_text(int *result = nullptr) {
    const char *t = nullptr;
    size_t n = 0;
    int r = vsgen_gl_source(kClip, &t, &n);
    if (result)
        *result = r;
    if (r == 0)
        generated().opengl.insert(std::string(t, n));
    return r == 0 ? std::string(t, n) : std::string();
}

// The check itself: a text glslang refuses fails it, naming the tool and
// the version, and a plain one passes.
TEST(VsgenCheck, RefusesABrokenTextAndPassesAPlainOne) {
    ::testing::AssertionResult broken = vulkan_accepts("#version 450\nvoid main() { gl_Position = nothing; }\n");
    // The undeclared name makes glslang fail for both versions. This test does not use the Vsgen
    // fixture, so the deliberately broken text is not queued for the end-of-test check.
    EXPECT_FALSE(broken);
    EXPECT_NE(std::string(broken.message()).find("glslangValidator (vulkan1.1)"), std::string::npos)
        << broken.message();
    EXPECT_TRUE(vulkan_accepts("#version 450\nvoid main() { gl_Position = vec4(0.0); }\n"));
}

// ---------------------------------------------------------------- analysis

TEST_F(Vsgen, AnalysisTableFollowsTheNestingAndNamesEachFailure) {
    // A successful row with no ranges listed skips the comparison of the table, as the eight-deep
    // one does; its count and depth are checked after the loop.
    struct Row {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t entry;
        int result;
        const char *reason;
        std::vector<std::pair<uint32_t, uint32_t>> ranges; // in table order
    };
    // An IF at 10 with target 20 and count 5 has its then-body from the next word up to the
    // target, (11, 20), and its else-body from the target for count words, (20, 25).
    std::vector<uint32_t> if10(30, flow(NOP));
    if10[10] = flow(IFU, 20, 5);
    if10[25] = flow(END);
    // The target is behind the IF, but 8 + 4 = 12 lies past it, so it is not refused as ending
    // before itself. The later row with target 0 and count 1 at word 2 ends at 1, and that one is.
    std::vector<uint32_t> if_back(20, flow(NOP));
    if_back[10] = flow(IFU, 8, 4);
    if_back[12] = flow(END);
    // A LOOP's target names the last word of its body, so the body of one at 30 is (31, target +
    // 1). Target 29 puts the end at 30, before the start; target 30 puts it at 31, which is empty
    // but allowed.
    std::vector<uint32_t> loop29(40, flow(NOP));
    loop29[30] = flow(LOOP, 29);
    std::vector<uint32_t> loop30 = loop29;
    loop30[30] = flow(LOOP, 30);
    loop30[31] = flow(END);
    // A body that calls itself.
    std::vector<uint32_t> self(20, flow(NOP));
    self[0] = flow(CALL, 10, 2);
    self[1] = flow(END);
    self[10] = flow(CALL, 10, 2);
    // The called body (10, 13) has its END at 11, so the jump at 12 is inside the range but cannot
    // be reached, and the program still has a structured form. Turning that END into a NOP in the
    // copy below makes the jump count.
    std::vector<uint32_t> jmp_after_end = {flow(CALL, 10, 3), flow(END), 0, 0, 0, 0, 0, 0, 0, 0,
                                           flow(NOP), flow(END), flow(JMPU, 0, 1)};
    std::vector<uint32_t> jmp_reached = jmp_after_end;
    jmp_reached[11] = flow(NOP);
    // Eight nested calls are fine, nine are not.
    std::vector<uint32_t> eight(200, flow(NOP));
    // Calls at 0, 10, ... 70 lead to bodies at 10, 20, ... 80, so the last body lies at depth 8.
    // The ninth call, put at 80 in the copy, goes one past the bound.
    for (uint32_t k = 0; k < 8; k++)
        eight[k * 10] = flow(CALL, (k + 1) * 10, 2);
    eight[1] = flow(END);
    std::vector<uint32_t> nine = eight;
    nine[80] = flow(CALL, 90, 2);
    const Row rows[] = {
        {"straight", {arith(MOV, 0, 0, 0, 0), flow(END)}, 0, 0, "", {{0, 4096}}},
        {"if at 10", if10, 0, 0, "", {{0, 4096}, {11, 20}, {20, 25}}},
        // Its else-body (8, 12) holds the IF itself, so it nests in itself
        // until the depth bound: a structured text would be a recursive function.
        {"if target behind", if_back, 0, -1, "nesting deeper than 8", {}},
        {"loop target 29", loop29, 0, -1, "a LOOP ending before itself", {}},
        {"loop target 30", loop30, 0, 0, "", {{0, 4096}}},
        {"self call", self, 0, -1, "nesting deeper than 8", {}},
        {"eight deep", eight, 0, 0, "", {}},
        {"nine deep", nine, 0, -1, "nesting deeper than 8", {}},
        {"jmpu after end", jmp_after_end, 0, 0, "", {{0, 4096}, {10, 13}}},
        {"jmpu reached", jmp_reached, 0, -1, "jumps (JMPC/JMPU)", {}},
        {"jmpc at top", {flow(JMPC, 5), flow(END)}, 0, -1, "jumps (JMPC/JMPU)", {}},
        {"if ending before itself", {flow(NOP), flow(NOP), flow(IFC, 0, 1)}, 0, -1, "an IF ending before itself", {}},
        {"entry 4096", {flow(END)}, 4096, -1, "entry point out of range", {}},
        {"entry 0xF000", {flow(END)}, 0xF000, -1, "entry point out of range", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        load(r.words, r.entry);
        EXPECT_EQ(emit_structured(), r.result);
        // Checked for successes too: their reason must be empty, so a good program that follows a
        // refused one must not keep the old message.
        EXPECT_STREQ(vsgen_fail_reason(), r.reason);
        if (r.result == 0 && !r.ranges.empty()) {
            std::vector<std::pair<uint32_t, uint32_t>> got;
            for (const VsgenRange &g : table())
                got.emplace_back(g.start, g.end);
            EXPECT_EQ(got, r.ranges);
        }
    }
    // The LOOP at 30 with target 30 has the empty body (31, 31): never entered
    // in the table, and its call is "0".
    load(loop30);
    std::string t = vk_structured();
    EXPECT_NE(t.find("int r_ = 0; if (r_ == 1)"), std::string::npos);
    load(eight);
    ASSERT_EQ(emit_structured(), 0);
    // The program itself takes one entry and the eight bodies one each.
    EXPECT_EQ(vsgen_range_count(), 9);
    EXPECT_EQ(table().back().depth, 8);
}

TEST_F(Vsgen, ABodyIsWalkedAgainOnlyWhenMetDeeper) {
    // Body B at 100 (two words) is called from depth 1 (via A) and from depth
    // 4 (via C -> D -> E); whichever comes first, the table keeps depth 5
    // and B keeps its first-met place.
    std::vector<uint32_t> w(200, flow(NOP));
    // Words 0 and 1 hold the two top-level calls, and the flag decides which of them is met first.
    // Everything is reset to NOP on each use, so the two arrangements do not mix.
    auto callee_chain = [&](bool shallow_first) {
        for (uint32_t &x : w)
            x = flow(NOP);
        uint32_t shallow = shallow_first ? 0 : 1, deep = shallow_first ? 1 : 0;
        w[shallow] = flow(CALL, 100, 2);            // B at depth 1... via top level
        w[deep] = flow(CALL, 10, 2);                // C at depth 1
        w[2] = flow(END);
        w[10] = flow(CALL, 20, 2);                  // D at depth 2
        w[20] = flow(CALL, 30, 2);                  // E at depth 3
        w[30] = flow(CALL, 40, 2);                  // F at depth 4
        w[40] = flow(CALL, 100, 2);                 // B at depth 5
        w[100] = flow(CALL, 150, 1);                // G below B
        load(w);
    };
    // B is first met at depth 1 with G at 2. The long chain then reaches B at 5, which must raise
    // B and, by walking it again, raise G to 6.
    callee_chain(true);
    ASSERT_EQ(emit_structured(), 0);
    // Makes sure B is in the table; otherwise the loop below would find nothing to compare and
    // pass.
    ASSERT_TRUE(has_range(100, 102));
    for (const VsgenRange &r : table()) {
        if (r.start == 100) {
            EXPECT_EQ(r.depth, 5);
        }
        if (r.start == 150) { // walked again below the deeper B
            EXPECT_EQ(r.depth, 6);
        }
    }
    EXPECT_EQ(table()[1].start, 100); // first met, first listed
    // Now the chain comes first, so B and G already stand at 5 and 6 when the direct call is met.
    // The entries are listed as program, C, D, E, F, B, G, which puts G last and makes seven.
    callee_chain(false);
    ASSERT_EQ(emit_structured(), 0);
    for (const VsgenRange &r : table()) {
        if (r.start == 100) {
            EXPECT_EQ(r.depth, 5);
        }
        if (r.start == 150) { // the later shallow call did not lower it
            EXPECT_EQ(r.depth, 6);
        }
    }
    EXPECT_EQ(table().back().start, 150);
    EXPECT_EQ(vsgen_range_count(), 7);
}

TEST_F(Vsgen, The513thBodyIsTooMany) {
    // 511 distinct CALL bodies plus the program fill the table exactly; one more fails.
    auto build = [](uint32_t calls) {
        // The bodies are single NOPs from word 1000 up, clear of the calls themselves, which end
        // by word 512. No two share a start, so none can be merged: 511 + 1 for the program makes
        // 512.
        std::vector<uint32_t> w;
        for (uint32_t k = 0; k < calls; k++)
            w.push_back(flow(CALL, 1000 + k, 1)); // all different bodies
        w.push_back(flow(END));
        load(w);
    };
    build(511);
    EXPECT_EQ(emit_structured(), 0);
    EXPECT_EQ(vsgen_range_count(), 512);
    build(512);
    EXPECT_EQ(emit_structured(), -1);
    EXPECT_STREQ(vsgen_fail_reason(), "too many ranges");
}

// ---------------------------------------------------------------- texts

TEST_F(Vsgen, InstructionTextsAreExact) {
    struct Row {
        const char *name;
        uint32_t word;
        uint32_t desc;
        const char *want;
    };
    // A uniform's printed index is its number less 0x20: 0x7F reads d.c[95], and 0x25 with mode 2
    // reads cr(5 + a0y). Modes 1, 2 and 3 add a0x, a0y and aL. In the cmp row the x mode sits in
    // bits 24-26 and the y mode in 21-23, so mode 7 also sets the lowest opcode bit; the text then
    // overwrites cx with false.
    const Row rows[] = {
        {"relative uniform, negated", arith(MOV, 0x10, 0x25, 0, 0, 2), descriptor(0xF, kIdentity, true),
         "    { vec4 t_ = -(cr(5 + a0y).xyzw); r0.xyzw = t_.xyzw; }\n"},
        {"temporary 3", arith(MOV, 0x10, 0x13, 0, 0), descriptor(0xF), "= (r3.xyzw);"},
        {"uniform 95 direct", arith(MOV, 0x10, 0x7F, 0, 0), descriptor(0xF), "= (d.c[95].xyzw);"},
        {"aL relative", arith(MOV, 0x10, 0x20, 0, 0, 3), descriptor(0xF), "(cr(0 + aL).xyzw)"},
        {"swizzle wzyx", arith(MOV, 0x10, 1, 0, 0), descriptor(0xF, 0xE4), "(v1.wzyx)"},
        {"mul mask x and z", arith(MUL, 0x12, 1, 2, 0), descriptor(0xA),
         "    { vec4 t_ = pmul4((v1.xyzw), (v2.xyzw)); r2.xz = t_.xz; }\n"},
        {"add to output", arith(ADD, 3, 1, 2, 0), descriptor(0x1), "(v1.xyzw) + (v2.xyzw)); o3.w = t_.w;"},
        {"mova y only", arith(MOVA, 0, 4, 0, 0), descriptor(0x4), "    { vec4 a_ = (v4.xyzw); a0y = int(a_.y); }\n"},
        {"mova x and y", arith(MOVA, 0, 4, 0, 0), descriptor(0xC),
         "    { vec4 a_ = (v4.xyzw); a0x = int(a_.x); a0y = int(a_.y); }\n"},
        {"cmp x mode 7", arith(CMP, 0, 1, 2, 0) | (7u << 24) | (2u << 21), descriptor(0),
         "    { vec4 a_ = (v1.xyzw), b_ = (v2.xyzw); cx = a_.x != b_.x; cy = a_.y < b_.y; }\n    cx = false;\n"},
        {"litp", arith(LITP, 0x11, 1, 0, 0), descriptor(0x9),
         "    { vec4 a_ = (v1.xyzw); cx = a_.x >= 0.0; cy = a_.y >= 0.0;\n    { vec4 t_ = vec4(max(a_.x, 0.0), "
         "max(a_.y, 0.0), a_.z, clamp(a_.w, -127.9961, 127.9961)); r1.xw = t_.xw; }\n    }\n"},
        {"dphi relative on source 2", arith_i(DPHI, 0x10, 3, 0x21, 0, 1), descriptor(0xF),
         "vec4(dph((v3.xyzw), (cr(1 + a0x).xyzw)))"},
        {"mad relative on source 2", mad(0x10, 1, 0x22, 2, 0, 1), descriptor(0xF, kIdentity, false, kIdentity, true),
         "pmul4((v1.xyzw), -(cr(2 + a0x).xyzw)) + (v2.xyzw)"},
        {"madi relative on source 3", madi(0x10, 1, 2, 0x23, 0, 3), descriptor(0xF, kIdentity, false, kIdentity,
         false, kIdentity, true), "pmul4((v1.xyzw), (v2.xyzw)) + -(cr(3 + aL).xyzw)"},
        {"ex2 reads x", arith(EX2, 0x10, 1, 0, 0), descriptor(0xF), "vec4(exp2(((v1.xyzw)).x))"},
        {"rsq", arith(RSQ, 0x10, 1, 0, 0), descriptor(0xF), "vec4(inversesqrt(((v1.xyzw)).x))"},
        {"slti", arith_i(SLTI, 0x10, 1, 0x20, 0), descriptor(0xF), "vec4(lessThan((v1.xyzw), (d.c[0].xyzw)))"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        load({r.word, flow(END)});
        // The rows all use descriptor 0, so each one replaces the swizzles, signs and mask of the
        // row before.
        set_desc(0, r.desc);
        std::string t = vk_structured();
        EXPECT_NE(t.find(r.want), std::string::npos) << t.substr(t.find("int f0_4096() {"));
    }
    // A zero mask writes nothing; the unused opcodes write nothing.
    for (uint32_t word : {arith(MUL, 0x12, 1, 2, 0), arith(0x10, 0x12, 1, 2, 1), arith(0x1C, 0x12, 1, 2, 1)}) {
        load({word, flow(END)});
        // The first word uses descriptor 0 with its empty mask. The two unused opcodes use
        // descriptor 1, whose mask is full, so their silence comes from the opcode and not from
        // the mask.
        set_desc(0, descriptor(0));
        set_desc(1, descriptor(0xF));
        std::string t = vk_structured();
        EXPECT_NE(t.find("int f0_4096() {\n    return 1;\n}\n"), std::string::npos) << t;
    }
}

TEST_F(Vsgen, ConditionsAndFlowTexts) {
    // Bits 25 and 24 are the values cx and cy are compared with, and bits 22-23 join the tests: 0
    // is or, 1 is and, 2 is x alone, 3 is y alone. For IFU and CALLU bits 22-25 are a bool number
    // instead. A body returns 0 when it runs off its end, 1 for END and 2 for BREAK; callers and
    // loops act on that status.
    struct Row {
        uint32_t word;
        const char *want;
    };
    // IFC at 0 with target 3, count 1: then (1, 3), else (3, 4).
    const Row rows[] = {
        {flow(IFC, 3, 1, (1u << 25) | (0u << 22)), "if (((cx == true) || (cy == false))) r_ = f1_3(); else r_ = f3_4();"},
        {flow(IFC, 3, 1, (1u << 24) | (1u << 22)), "if (((cx == false) && (cy == true))) r_ = f1_3();"},
        {flow(IFC, 3, 1, (2u << 22)), "if ((cx == false)) r_ = f1_3();"},
        {flow(IFC, 3, 1, (1u << 24) | (3u << 22)), "if ((cy == true)) r_ = f1_3();"},
        {flow(IFU, 3, 1, (9u << 22)), "if (bu(9u)) r_ = f1_3();"},
        {flow(IFU, 1, 2, 0), "if (bu(0u)) r_ = 0; else r_ = f1_3();"}, // empty then-body
        {flow(IFU, 3, 0, 0), "r_ = f1_3(); else r_ = 0;"},              // empty else-body
        {flow(CALLU, 3, 1, 5u << 22), "    if (bu(5u)) { if (f3_4() == 1) return 1; }\n"},
        {flow(CALLC, 3, 1, 2u << 22), "    if ((cx == false)) { if (f3_4() == 1) return 1; }\n"},
        {flow(BREAKC, 0, 0, (1u << 25) | (2u << 22)), "    if ((cx == true)) return 2;\n"},
        {flow(LOOP, 2, 0, 2u << 22), "    { uint iu_ = d.iu[2]; aL = int((iu_ >> 8) & 0xffu); int n_ = int(iu_ & "
                                     "0xffu), s_ = int(iu_ << 8) >> 24;\n      for (int k_ = 0; k_ <= n_; k_++) { "
                                     "int r_ = f1_3(); if (r_ == 1) return 1; if (r_ == 2) break; aL += s_; } }\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        // One layout serves all the rows: three NOPs at 1-3 give the bodies something to cover,
        // and END at 4 lies outside them. In the LOOP row the count is inclusive, so n_ = 2 means
        // three passes, and the shift pair sign-extends the step byte: 0xFD becomes -3.
        load({r.word, flow(NOP), flow(NOP), flow(NOP), flow(END)});
        std::string t = vk_structured();
        EXPECT_NE(t.find(r.want), std::string::npos) << t.substr(t.find("int f0_4096() {"));
    }
    // A CALL with count 0 writes nothing here, but still pushes and jumps in
    // the dispatcher.
    load({flow(CALL, 3, 0), flow(END), flow(NOP), flow(END)});
    std::string s = vk_structured();
    EXPECT_NE(s.find("int f0_4096() {\n    return 1;\n}\n"), std::string::npos);
    // Here the call is not dropped: its entry gets start 3, final 3 + 0 = 3 and return address 1,
    // and control still goes to word 3. The two forms therefore treat the same word differently.
    std::string dsp = vk_dispatcher();
    EXPECT_NE(dsp.find("    case 0u: {\n      if (true) {\n      if (sp < 16) { st_start[sp] = 3u; st_final[sp] = 3u; "
                       "st_ret[sp] = 1u; st_rep[sp] = 0; st_inc[sp] = 0; st_loop[sp] = false; sp++; }\n"
                       "      pc = 3u; } else pc = 1u;\n      break;\n    }\n"),
              std::string::npos)
        << dsp;
}

TEST_F(Vsgen, StraightLineProgramHasOneFunctionAndOneCase) {
    std::vector<uint32_t> w;
    // Instruction k adds c[k] and v[k] into r[k], so the first and last lines can be told apart in
    // the text.
    for (int k = 0; k < 5; k++)
        w.push_back(arith(ADD, 0x10 + k, 0x20 + k, k, 0));
    w.push_back(flow(END));
    load(w);
    set_desc(0, descriptor(0xF));
    std::string s = vk_structured();
    // The prototype comes before the definition, which lets bodies call each other whatever order
    // they are written in.
    EXPECT_NE(s.find("int f0_4096();\nint f0_4096() {\n    { vec4 t_ = ((d.c[0].xyzw) + (v0.xyzw)); r0.xyzw = t_.xyzw; }\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("r4.xyzw = t_.xyzw; }\n    return 1;\n}\nvoid main() {\n"), std::string::npos);
    // The search resumes one character after the entry function's definition, so a hit would mean
    // a second function. The case count below is taken in the same way.
    EXPECT_EQ(s.find("int f", s.find("int f0_4096() {") + 1), std::string::npos);
    std::string d = vk_dispatcher();
    EXPECT_NE(d.find("    case 0u: {\n    { vec4 t_"), std::string::npos);
    EXPECT_NE(d.find("r4.xyzw = t_.xyzw; }\n      pc = 4096u; break;\n    }\n    default:"), std::string::npos) << d;
    EXPECT_EQ(d.find("case", d.find("case 0u") + 1), std::string::npos);
    // The stack arrays are left out when the program has no call or loop to push.
    EXPECT_EQ(d.find("st_final"), std::string::npos);
    // A pc of 4096 or more means finished, and the step limit ends a program that would otherwise
    // circle for ever.
    EXPECT_NE(d.find("  uint pc = 0u;\n  for (int steps = 0; steps < 65536; steps++) {\n    if (pc >= 4096u) break;\n"),
              std::string::npos);
}

TEST_F(Vsgen, OutputStageMapsSemantics) {
    load({flow(END)});
    // No outputs mapped: only the defaults.
    std::string t = vk_structured();
    // Unmapped components fall back to 0, except the w of the position and of the colour, which
    // are 1. The near factor is used only when both its settings are positive, which also avoids
    // dividing by a zero distance. With xf.z = 0.5, xf.w = 10 and w = 15 the clamp gives 0.5 and
    // the mix 0.75.
    EXPECT_NE(t.find("  float near_ = (d.xf.z > 0.0 && d.xf.w > 0.0) ? mix(d.xf.z, 1.0, clamp(((1.0) - d.xf.w) / "
                     "d.xf.w, 0.0, 1.0)) : 1.0;\n"
                     "  gl_Position = vec4((0.0) * d.xf.x * near_, (0.0) * d.xf.y * near_, -(0.0), 1.0);\n"
                     "  v_col = min(abs(vec4(0.0, 0.0, 0.0, 1.0)), vec4(1.0));\n"
                     "  v_uv01 = vec4(0.0, 0.0, 0.0, 0.0);\n  v_uv2tw = vec3(0.0, 0.0, 0.0);\n"
                     "  v_quat = vec4(0.0, 0.0, 0.0, 0.0);\n  v_view = vec3(0.0, 0.0, 0.0);\n}\n"),
              std::string::npos)
        << t;
    // o0 position, o3 (third set bit) colour with a 0x1F byte, o5 texture
    // coordinates beyond the count of three.
    g_pica.regs[0x04F] = 3;
    // Map registers are handed out to the set mask bits in order: 0x050 to o0, 0x051 to o2, 0x052
    // to o3 and 0x053 to o5. The count of three cuts off the last.
    g_pica.regs[0x2BD] = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5);
    g_pica.regs[0x050] = 0x03020100;
    g_pica.regs[0x051] = 0x16171810; // o2: 16 -> uv0 w, 24 ignored (x is 0x10, so 16), y 0x18 = 24 ignored
    g_pica.regs[0x052] = 0x1F0A0908;
    g_pica.regs[0x053] = 0x0D0C0D0C;
    t = vk_structured();
    EXPECT_NE(t.find("gl_Position = vec4((o0.x) * d.xf.x * near_, (o0.y) * d.xf.y * near_, -(o0.z), o0.w);"),
              std::string::npos)
        << t;
    // The top byte of that map is 0x1F, which names nothing, so alpha keeps its default of 1.0.
    EXPECT_NE(t.find("v_col = min(abs(vec4(o3.x, o3.y, o3.z, 1.0)), vec4(1.0));"), std::string::npos) << t;
    // The lowest map byte belongs to x. In 0x16171810 the w byte 0x16 is uv2's first coordinate,
    // the z byte 0x17 its second and the x byte 0x10 uv0's w, hence o2.w, o2.z, o2.x. The pairs
    // for v_uv01 were in the map past the count, so that stays zero.
    EXPECT_NE(t.find("v_uv01 = vec4(0.0, 0.0, 0.0, 0.0);\n  v_uv2tw = vec3(o2.w, o2.z, o2.x);"), std::string::npos)
        << t;
    EXPECT_NE(t.find("clamp(((o0.w) - d.xf.w)"), std::string::npos);
    int r = 0;
    std::string gl = gl_text(&r);
    ASSERT_EQ(r, 0);
    // rfind with position 0 can match only at the start, so this checks the exact opening lines:
    // the version, the caller's clip expression as a macro, and the vertex index name mapped to
    // OpenGL's.
    EXPECT_EQ(gl.rfind("#version 330 core\n#define CLIP_Z(z, w) vec2(z, w).x\n#define gl_VertexIndex gl_VertexID\n", 0),
              0u);
    EXPECT_NE(gl.find("CLIP_Z(-(o0.z), o0.w), o0.w);"), std::string::npos);
    EXPECT_NE(gl.find("#define RAW(i) texelFetch(raw_buf, int(i) + int(d.perm.w)).r\n"), std::string::npos);
}

TEST_F(Vsgen, InputFetchesFollowThePermutation) {
    load({flow(END)});
    g_pica.regs[0x202] = 13u << 28; // 14 attributes
    // Each hex digit gives the input register for one attribute, lowest digit first. The exclusive
    // or turns the last digit from 0 into F, so attribute 0 lands in v15 while the others keep
    // their own number.
    g_pica.regs[0x2BB] = 0x76543210 ^ 0x0000000F; // attribute 0 in v15
    g_pica.regs[0x2BC] = 0xFEDCBA98;
    std::string t = vk_structured();
    EXPECT_NE(t.find("void main() {\n  v15 = fetch(0u);\n  v1 = fetch(1u);\n"), std::string::npos) << t;
    EXPECT_NE(t.find("  v11 = fetch(11u);\n  f0_4096();\n"), std::string::npos) << t;
    // Fourteen attributes are asked for, but fetching stops after twelve, the number of entries
    // that fa and fdef hold.
    EXPECT_EQ(t.find("fetch(12u)"), std::string::npos);
    // Immediate draws take the count from 0x242.
    g_pica.immediate_drawing = 1;
    // The field holds the count less one, so 1 means two attributes. Register 0x202 still says
    // fourteen, which shows that it is not consulted for an immediate draw.
    g_pica.regs[0x242] = 1;
    t = vk_structured();
    EXPECT_NE(t.find("  v1 = fetch(1u);\n  f0_4096();\n"), std::string::npos) << t;
}

TEST_F(Vsgen, VsDrawDeclarationAndReflectedLayout) {
    load({flow(END)});
    std::string t = vk_structured();
    EXPECT_NE(t.find("layout(set = 0, binding = 5, std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 "
                     "perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;\n"),
              std::string::npos);
    // glslang's reflection of a shader that reads every member gives the
    // offsets the C++ record holds.
    std::string probe = t.substr(0, t.find("uint rb("));
    probe += "void main() { gl_Position = d.c[int(d.perm.w)] + d.fdef[int(d.fa[int(d.ib.x)].y)] + d.xf + "
             "vec4(d.iu + d.omap[int(d.perm.x)]); }\n";
    kdtest::TempTree tree;
    std::string src = tree.write_file("p.vert", probe), out;
    // The -q option makes glslang print its reflection, and out then serves as the input for the
    // offset and size checks below.
    ASSERT_EQ(run_shell("glslangValidator -V --target-env vulkan1.1 -q -o " + tree.path() + "/p.spv " + src, &out),
              0)
        << out;
    struct Member {
        const char *name;
        size_t offset;
    };
    const Member members[] = {
        {"VsDraw.c", offsetof(VsDraw, c)},         {"VsDraw.ib", offsetof(VsDraw, ib)},     {"VsDraw.iu", offsetof(VsDraw, iu)},
        {"VsDraw.perm", offsetof(VsDraw, perm)},   {"VsDraw.omap", offsetof(VsDraw, omap)}, {"VsDraw.fa", offsetof(VsDraw, fa)},
        {"VsDraw.fdef", offsetof(VsDraw, fdef)},   {"VsDraw.xf", offsetof(VsDraw, xf)},
    };
    for (const Member &m : members) {
        // Lines look like "VsDraw.ib: offset 1536, type ...".
        std::string key = std::string(m.name);
        size_t at = out.find(key + ":");
        ASSERT_NE(at, std::string::npos) << key << "\n" << out;
        size_t off = out.find("offset ", at);
        ASSERT_NE(off, std::string::npos);
        // Seven characters skip the word "offset " itself; strtoul then stops at the comma after
        // the number.
        EXPECT_EQ(strtoul(out.c_str() + off + 7, nullptr, 10), m.offset) << key;
    }
    size_t size_at = out.find("\nVsDraw:");
    ASSERT_NE(size_at, std::string::npos) << out;
    size_t sz = out.find("size ", size_at);
    ASSERT_NE(sz, std::string::npos) << out;
    // The sizes must agree as well as the offsets. The declaration adds up to 96 + 3 + 2 + 12 + 12
    // + 1 = 126 four-component rows, which is 2016 bytes under std140.
    EXPECT_EQ(strtoul(out.c_str() + sz + 5, nullptr, 10), sizeof(VsDraw));
}

// ---------------------------------------------------------------- forms

TEST_F(Vsgen, FormChoiceAndTraceLine) {
    struct Row {
        const char *name;
        std::vector<uint32_t> words;
        uint32_t entry;
        bool flat;
        int result;
        const char *reason;
        bool dispatcher;
    };
    const std::vector<uint32_t> jumps = {flow(JMPU, 2, 1), flow(END), flow(END)};
    const std::vector<uint32_t> plain = {flow(NOP), flow(END)};
    // The call at word 0 has the body (0, 2), which contains the call itself, so the nesting never
    // ends.
    const std::vector<uint32_t> self = {flow(CALL, 0, 2), flow(END)};
    // When the structured form is refused, the dispatcher takes over and the refusal becomes the
    // reason in the trace. A bad entry point defeats both forms, whether or not the flat switch is
    // set.
    const Row rows[] = {
        {"structured", plain, 0, false, 0, "structured", false},
        {"flat", plain, 0, true, 0, "dispatcher (TRV_VSGEN_FLAT)", true},
        {"jumps", jumps, 0, false, 0, "jumps (JMPC/JMPU)", true},
        {"self call", self, 0, false, 0, "nesting deeper than 8", true},
        {"entry 4096", plain, 4096, false, -1, "not generated", false},
        {"entry 4096 flat", plain, 4096, true, -1, "not generated", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        env_switch_test_override("TRV_VSGEN_TRACE", "1");
        env_switch_test_override("TRV_VSGEN_FLAT", r.flat ? "1" : nullptr);
        load(r.words, r.entry);
        // Starts at a value no row expects, so a call that left it unwritten would fail the
        // comparison.
        int result = 1;
        std::string gl;
        // Capturing covers the one call only, and the whole capture is compared, so an extra line
        // or a missing newline is noticed.
        testing::internal::CaptureStderr();
        gl = gl_text(&result);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, r.result);
        char want[128];
        snprintf(want, sizeof want, "vsgen: %016llx %s (OpenGL)\n", static_cast<unsigned long long>(vsgen_shader_key()),
                 r.reason);
        EXPECT_EQ(err, want);
        if (r.result == 0) {
            EXPECT_EQ(gl.find("switch (pc)") != std::string::npos, r.dispatcher);
        }
        // The target switch is cleared: the next text is the Vulkan one.
        if (r.entry < 4096) {
            ASSERT_EQ(emit_dispatcher(), 0);
            EXPECT_EQ(text().rfind("#version 450\n", 0), 0u);
        } else {
            // The dispatcher refuses the bad entry point too, so this asks for its failure and
            // records no text.
            EXPECT_EQ(emit_dispatcher(), -1);
        }
    }
    // Without the trace switch nothing is printed.
    env_switch_test_override("TRV_VSGEN_TRACE", nullptr);
    load(plain);
    testing::internal::CaptureStderr();
    gl_text();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Vsgen, BreakInsideACalledBodyDiffersBetweenForms) {
    // LOOP over a body that CALLs a body ending in BREAK.
    load({flow(LOOP, 2), flow(CALL, 5, 2), flow(NOP), flow(END), flow(NOP), flow(BREAK), flow(NOP)});
    std::string s = vk_structured();
    // The called body returns 2, which the caller ignores: only the call ends.
    EXPECT_NE(s.find("int f5_7() {\n    return 2;\n}\n"), std::string::npos) << s;
    // The loop body passes on only status 1, so the 2 from the called body stops here, the rest of
    // the loop body runs and the next pass follows.
    EXPECT_NE(s.find("int f1_3() {\n    if (true) { if (f5_7() == 1) return 1; }\n    return 0;\n}\n"), std::string::npos)
        << s;
    // At word 5 the stack holds the loop's entry with the call's on top. The while drops entries
    // until a loop is found, then its return address 3 becomes pc and that entry goes as well.
    std::string d = vk_dispatcher();
    // The dispatcher drops the CALL entry and leaves the innermost loop.
    EXPECT_NE(d.find("    case 5u: {\n      while (sp > 0 && !st_loop[sp - 1]) sp--;\n      if (sp == 0) { pc = 4096u; "
                     "break; }\n      pc = st_ret[sp - 1]; sp--; break;\n    }\n"),
              std::string::npos)
        << d;
    // Target 2 is the last word of the body, so final is 3, and leaving the loop continues at the
    // same word. st_loop = true is what lets a BREAK tell this entry from a call's.
    EXPECT_NE(d.find("      aL = int((d.iu[0] >> 8) & 0xffu);\n      if (sp < 16) { st_start[sp] = 1u; st_final[sp] = 3u; "
                     "st_ret[sp] = 3u; st_rep[sp] = int(d.iu[0] & 0xffu); st_inc[sp] = (int(d.iu[0] << 8) >> 24); "
                     "st_loop[sp] = true; sp++; }\n      pc = 1u; break;\n"),
              std::string::npos)
        << d;
    // A LOOP body ending in BREAK: the for-loop breaks on status 2.
    load({flow(LOOP, 2), flow(NOP), flow(BREAK), flow(END)});
    s = vk_structured();
    EXPECT_NE(s.find("int f1_3() {\n    return 2;\n}\n"), std::string::npos) << s;
    // With the BREAK directly in the loop body its status 2 reaches the for loop unchanged, so
    // here the structured form does leave the loop.
    EXPECT_NE(s.find("int r_ = f1_3(); if (r_ == 1) return 1; if (r_ == 2) break;"), std::string::npos);
}

TEST_F(Vsgen, DispatcherCasesForJumps) {
    // JMPC at 0 to 3; JMPU at 1 to 3 on bool 4 with bit 0 of the count.
    load({flow(JMPC, 3, 0, (1u << 25) | (2u << 22)), flow(JMPU, 3, 1, 4u << 22), flow(END), flow(NOP), flow(END)});
    // The structured form refuses jumps, so the text obtained here is the dispatcher's without the
    // flat switch being set.
    int r = 0;
    std::string gl = gl_text(&r);
    ASSERT_EQ(r, 0);
    EXPECT_NE(gl.find("    case 0u: {\n      pc = (cx == true) ? 3u : 1u; break;\n    }\n"), std::string::npos) << gl;
    // Bit 0 of the count inverts the test: the jump is taken when bool 4 is false, and otherwise
    // control goes to the next word, 2.
    EXPECT_NE(gl.find("    case 1u: {\n      pc = (bu(4u) != true) ? 3u : 2u; break;\n    }\n"), std::string::npos);
    EXPECT_NE(gl.find("    case 3u: {\n      pc = 4096u; break;\n    }\n"), std::string::npos);
    EXPECT_EQ(gl.find("st_final"), std::string::npos); // jumps need no stack
}

// ---------------------------------------------------------------- key

TEST_F(Vsgen, ShaderKeyCoversProgramAndRegisters) {
    // Through the data ports, as a game loads it.
    auto upload = [](const std::vector<uint32_t> &words) {
        // Register 0x2CB sets the word position and successive writes to 0x2CC fill the words from
        // there. The descriptors use 0x2D5 and 0x2D6 in the same way.
        pica_write_reg(0x2CB, 0);
        for (uint32_t w : words)
            pica_write_reg(0x2CC, w);
    };
    upload({arith(ADD, 0x10, 0, 0x20, 0), flow(END)});
    pica_write_reg(0x2D5, 0);
    pica_write_reg(0x2D6, descriptor(0xF));
    g_pica.regs[0x2BD] = 3;
    g_pica.regs[0x04F] = 2;
    g_pica.regs[0x050] = 0x03020100;
    const uint64_t k0 = vsgen_shader_key();
    EXPECT_EQ(vsgen_shader_key(), k0);
    // The same words again raise the generation but keep the key.
    const uint32_t gen = g_pica.shader_generation;
    // The key must depend on the contents and not on the generation, so loading an identical
    // program again can find the same shader.
    upload({arith(ADD, 0x10, 0, 0x20, 0), flow(END)});
    EXPECT_NE(g_pica.shader_generation, gen);
    EXPECT_EQ(vsgen_shader_key(), k0);
    struct Row {
        const char *name;
        uint32_t reg;
        uint32_t value;
    };
    const Row rows[] = {
        {"entry", 0x2BA, 1},          {"permutation", 0x2BB, 0x10}, {"permutation high", 0x2BC, 1},
        {"output mask", 0x2BD, 7},    {"output count", 0x04F, 3},   {"map 0", 0x050, 0x03020101},
        {"map 6", 0x056, 0x1F},       {"input count", 0x202, 1u << 28},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t old = g_pica.regs[r.reg];
        g_pica.regs[r.reg] = r.value;
        // The register is written straight, with no change of generation, so the key has to take
        // registers into account on each call. Restoring the old value must bring back k0, which
        // also keeps the rows independent of one another.
        EXPECT_NE(vsgen_shader_key(), k0);
        g_pica.regs[r.reg] = old;
        EXPECT_EQ(vsgen_shader_key(), k0);
    }
    // A changed program word and a changed descriptor change it.
    pica_write_reg(0x2CB, 1);
    // Replaces the END at word 1; the later upload of the first two words puts it back.
    pica_write_reg(0x2CC, flow(NOP));
    EXPECT_NE(vsgen_shader_key(), k0);
    upload({arith(ADD, 0x10, 0, 0x20, 0), flow(END)});
    EXPECT_EQ(vsgen_shader_key(), k0);
    pica_write_reg(0x2D5, 0);
    // Only the write mask differs, 0x7 in place of 0xF, which drops x.
    pica_write_reg(0x2D6, descriptor(0x7));
    EXPECT_NE(vsgen_shader_key(), k0);
    // The hash follows the written rule: computed here independently.
    pica_write_reg(0x2D5, 0);
    pica_write_reg(0x2D6, descriptor(0xF));
    // The start value and the multiplier are those of 64-bit FNV-1a, applied to whole words.
    // Multiplication carries changes upwards only, so the shift by 31 folds high bits back down
    // after each step. The loop covers program and descriptors alike.
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t w : g_pica.shader_memory) {
        h = (h ^ w) * 0x100000001B3ull;
        h ^= h >> 31;
    }
    // A second chain starts from the memory hash and takes in the registers, folding before each
    // multiplication. The values match what was set above: mask 3, output count 2 shifted to 0x200
    // and the first map; the rest are zero. Changing the order or the packing changes the key.
    uint64_t o = (0 ^ h) * 0x100000001B3ull;
    for (uint32_t v : {0u, 0u, 3u, 0u | (2u << 8), 0x03020100u, 0u, 0u, 0u, 0u, 0u, 0u})
        o = (v ^ o ^ (o >> 31)) * 0x100000001B3ull;
    EXPECT_EQ(vsgen_shader_key(), o ^ (o >> 31));
}

// ---------------------------------------------------------------- random programs

// Random programs in two families; every text must pass glslang and
// spirv-val for both targets.
struct ProgramMaker {
    // The engine's sequence is fixed by the C++ standard, so a failing seed can be run again. How
    // pick turns it into numbers is left to the standard library, so another library may build
    // other programs from the same seed.
    std::mt19937 rng;
    // Full size from the start, because called bodies are written far above the main run;
    // untouched words stay NOP.
    std::vector<uint32_t> w = std::vector<uint32_t>(kPicaProgramWords, flow(NOP));
    uint32_t next = 0;

    explicit ProgramMaker(uint32_t seed) : rng(seed) {}
    // Gives 0 to n - 1. n must be at least 1, as 0 would wrap the upper bound around to the
    // largest value.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    // Half of the picks are uniforms, 0x20-0x7F, and half are the 32 input and temporary
    // registers.
    uint32_t src7() { return pick(2) ? 0x20 + pick(96) : pick(32); }
    uint32_t src5() { return pick(32); }
    uint32_t dst() { return pick(32); }
    uint32_t arith_word() {
        static const uint32_t kOps[] = {ADD, DP3, DP4, DPH, DST, EX2, LG2, LITP, MUL, SGE, SLT, FLR, MAX,
                                        MIN, RCP, RSQ, MOVA, MOV, DPHI, DSTI, SGEI, SLTI, CMP, 0x38, 0x30};
        uint32_t op = kOps[pick(sizeof kOps / sizeof kOps[0])];
        // The three-source forms get descriptors 0-31 only, matching their five-bit field; the
        // others choose from 128.
        if (op == 0x38)
            return mad(dst(), src5(), src7(), src5(), pick(32), pick(4));
        if (op == 0x30)
            return madi(dst(), src5(), src5(), src7(), pick(32), pick(4));
        if (op >= DPHI && op <= SLTI)
            return arith_i(op, dst(), src5(), src7(), pick(128), pick(4));
        uint32_t word = arith(op, dst(), src7(), src5(), pick(128), pick(4));
        // Six random bits give both comparison modes. They overlay the destination bits 21-25 and
        // may set bit 26, so 0x2F turns up as well as 0x2E.
        if (op == CMP)
            word |= pick(64) << 21;
        return word;
    }
    // A straight run, then maybe a nested construct, into [next, ...).
    void body(int depth, int len) {
        // Growth stops at word 3000, short of the called bodies that are placed from 3100 up.
        for (int i = 0; i < len && next < 3000; i++) {
            uint32_t choice = pick(10);
            // The word is reserved before the nested bodies are built and filled in afterwards,
            // since its target and count are known only once they are in place. At depth 4 the
            // first three choices fall through to plain arithmetic, which bounds the recursion.
            uint32_t at = next++;
            if (depth < 4 && choice == 0) { // IF with then and else
                uint32_t start = next;
                body(depth + 1, 1 + pick(3));
                uint32_t target = next;
                // The else-body may come out empty, which gives a count of 0; the then-body has at
                // least one word.
                body(depth + 1, pick(3));
                uint32_t op = pick(2) ? IFU : IFC;
                w[at] = flow(op, target, next - target, pick(16) << 22);
                (void)start;
            } else if (depth < 4 && choice == 1) { // LOOP
                body(depth + 1, 1 + pick(3));
                if (pick(3) == 0)
                    w[next++] = flow(pick(2) ? BREAK : BREAKC, 0, 0, pick(16) << 22);
                // The target is the last word written, because a LOOP includes the word it names.
                w[at] = flow(LOOP, next - 1, 0, pick(4) << 22);
            } else if (depth < 4 && choice == 2) { // CALL of a body placed high
                // The highest start is 3999 and a body has at most four words, so it ends inside
                // program memory. Bodies may overlap or overwrite earlier ones. They contain no
                // calls or nested constructs, so they add just one level of depth.
                uint32_t sub = 3100 + pick(900);
                uint32_t n = 1 + pick(4);
                for (uint32_t k = 0; k < n; k++)
                    w[sub + k] = pick(4) ? arith_word() : flow(pick(2) ? BREAK : NOP);
                uint32_t op = CALL + pick(3);
                w[at] = flow(op, sub, n, pick(16) << 22);
            } else if (choice == 3) {
                // Placed without regard to loops, so the translator also meets a BREAKC where none
                // is open.
                w[at] = flow(BREAKC, 0, 0, pick(16) << 22);
            } else {
                w[at] = arith_word();
            }
        }
    }
    // Overwrites words of a finished program, so an IF, a LOOP or the END may be lost and a target
    // may point into the middle of a body.
    void jumps() {
        for (int k = 0; k < 6; k++)
            w[pick(60)] = flow(pick(2) ? JMPC : JMPU, pick(80), pick(4), pick(16) << 22);
    }
};

TEST_F(Vsgen, RandomProgramsCompileForBothTargets) {
    int structured = 0, dispatched = 0;
    for (uint32_t seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        ProgramMaker m(seed);
        // Eight of the 24 seeds get jumps, which leaves sixteen programs of the nesting kind.
        const bool with_jumps = seed % 3 == 0;
        m.body(0, 30 + m.pick(30));
        m.w[m.next++] = flow(END);
        if (with_jumps)
            m.jumps();
        load(m.w, 0);
        // Load fills only the program words, so the descriptors are set here, after it. All their
        // bits are random, including swizzles and signs for sources an instruction does not have.
        for (uint32_t i = 0; i < kPicaDescriptorWords; i++)
            g_pica.shader_memory[kPicaProgramWords + i] = m.rng();
        g_pica.regs[0x202] = m.pick(16) << 28;
        g_pica.regs[0x2BB] = m.rng();
        g_pica.regs[0x2BC] = m.rng();
        g_pica.regs[0x2BD] = m.rng() & 0xFFFF;
        g_pica.regs[0x04F] = m.pick(8);
        for (uint32_t r = 0x050; r <= 0x056; r++)
            g_pica.regs[r] = m.rng();
        if (emit_structured() == 0) {
            structured++;
        } else if (with_jumps) {
            // A program with jumps can still be structured when they all land on words that are
            // never reached, so only the reason for a refusal is checked, not that one happens.
            EXPECT_STREQ(vsgen_fail_reason(), "jumps (JMPC/JMPU)");
        }
        // The dispatcher has to accept every program here, whatever the structured form said. Its
        // text and the OpenGL one are recorded and go through the tools in TearDown.
        ASSERT_EQ(emit_dispatcher(), 0);
        dispatched++;
        int r = 0;
        std::string gl = gl_text(&r);
        ASSERT_EQ(r, 0);
    }
    // Guards against the test passing with hardly any structured text to check, should most
    // programs be refused.
    EXPECT_GT(structured, 10); // the nesting family mostly stays structured
    EXPECT_EQ(dispatched, 24);
}

TEST_F(Vsgen, TextBufferGrowsForLargePrograms) {
    // 4000 instructions with long operands need more than 64 KiB, several times over.
    std::vector<uint32_t> w;
    // Source 3 is a uniform addressed through aL, the longest operand text. With the END the
    // program has 4001 words, which still fits in program memory.
    for (uint32_t k = 0; k < 4000; k++)
        w.push_back(madi(0x10 + k % 16, k % 16, (k + 1) % 32, 0x20 + k % 96, 0, 3));
    w.push_back(flow(END));
    load(w);
    // The identity swizzle with all three signs set. The sign on source 1 also yields the
    // "pmul4(-(" that is counted below, once per instruction.
    set_desc(0, descriptor(0xF, 0x1B, true, 0x1B, true, 0x1B, true));
    std::string t = vk_structured();
    EXPECT_GT(t.size(), 256u * 1024);
    // Equal lengths show that the text is terminated right at its reported size and has no zero
    // byte inside after the buffer has grown.
    EXPECT_EQ(t.size(), strlen(vsgen_text()));
    // Every instruction is there, the last one intact and the program closed.
    size_t count = 0;
    for (size_t at = t.find("pmul4(-("); at != std::string::npos; at = t.find("pmul4(-(", at + 1))
        count++;
    EXPECT_EQ(count, 4000u);
    EXPECT_NE(t.find("    return 1;\n}\nvoid main() {\n"), std::string::npos);
    // The text must end with the closing brace of main, so a tail lost while growing would show
    // here.
    EXPECT_EQ(t.substr(t.size() - 2), "}\n");
}

} // namespace
