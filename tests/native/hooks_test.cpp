// The hook table, its filter, the fast hook and the call trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/env_switch.h"
#include "native/context.h"
#include "native/hooks.h"

namespace {

// Hooks are plain function pointers that receive a context and nothing else, so they record their
// calls in a global.
std::vector<std::string> g_calls;

// The pc is logged in decimal, so a hook run at 0x104 appears as "a@260".
void hook_a(GuestContext *ctx) { g_calls.push_back("a@" + std::to_string(ctx->r[15])); }
void hook_b(GuestContext *ctx) { g_calls.push_back("b@" + std::to_string(ctx->r[15])); }
void hook_move_to_200(GuestContext *ctx) {
    g_calls.push_back("move");
    ctx->r[15] = 0x200;
}

// The hook table is global to the process, so it is emptied both before and after a test. run_at
// keeps the order the tests rely on: the fast hook is tried first, and the table is walked only
// when that returns false.
struct HookTest : testing::Test {
    void SetUp() override {
        hook_table_test_reset();
        g_calls.clear();
    }
    void TearDown() override { hook_table_test_reset(); }
    static void run_at(uint32_t pc) {
        GuestContext ctx{};
        ctx.r[15] = pc;
        if (!hook_run_fast(&ctx))
            hook_run_table(&ctx);
    }
};

TEST_F(HookTest, RegistrationRules) {
    EXPECT_EQ(hook_add(0x100, nullptr), 0);
    EXPECT_EQ(g_hooks.count.load(), 0u);
    EXPECT_EQ(g_hooks.filter.load(), 0u) << "a refused hook sets no filter bit";
    // Fills the table to its limit. The next registration must return 0 and leave count, last
    // entry and filter as they were.
    for (uint32_t i = 0; i < kMaxHooks; i++)
        ASSERT_EQ(hook_add(0x1000 + 4 * i, hook_a), 1) << i;
    uint64_t filter = g_hooks.filter.load();
    EXPECT_EQ(hook_add(0x9000, hook_b), 0);
    EXPECT_EQ(g_hooks.count.load(), kMaxHooks);
    EXPECT_EQ(g_hooks.pc[kMaxHooks - 1].load(), 0x1000u + 4 * (kMaxHooks - 1));
    EXPECT_EQ(g_hooks.fn[kMaxHooks - 1].load(), &hook_a);
    EXPECT_EQ(g_hooks.filter.load(), filter);
}

// The bit number is (pc >> 2) & 63. For 0x00100204 the low part 0x204 >> 2 is 0x81, which leaves
// bit 1. Bits 0 and 1 of the pc play no part, so 0x3 falls on bit 0.
TEST_F(HookTest, FilterBitIsBitsTwoToSevenOfThePc) {
    struct Row {
        uint32_t pc;
        int bit;
    } rows[] = {{0x0, 0}, {0x4, 1}, {0xFC, 63}, {0x100, 0}, {0x00100204, 1}, {0xFFFFFFFC, 63},
                {0x3, 0}};
    for (const Row &r : rows) {
        // Filter bits accumulate over registrations, so an exact comparison with one bit needs an
        // empty table for each row.
        hook_table_test_reset();
        ASSERT_EQ(hook_add(r.pc, hook_a), 1);
        EXPECT_EQ(g_hooks.filter.load(), uint64_t{1} << r.bit) << std::hex << r.pc;
    }
}

TEST_F(HookTest, HooksAtOnePcRunInRegistrationOrder) {
    // 0x104 and 0x204 share filter bit 1, so the filter lets the walk start and the full pc
    // comparison has to drop the hook at 0x204. 0x108 maps to bit 2, which is not set.
    hook_add(0x104, hook_b);
    hook_add(0x204, hook_a); // same filter bit, another pc
    hook_add(0x104, hook_a);
    run_at(0x104);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b@260", "a@260"}));
    g_calls.clear();
    run_at(0x108); // no bit: nothing runs
    EXPECT_TRUE(g_calls.empty());
}

// The table walk compares against r15 as it stands at that entry, not against a copy from the
// start. The first hook moves r15 to 0x200 (512), which skips the second entry and lets the third
// one match. 0x100 and 0x200 share filter bit 0.
TEST_F(HookTest, EachComparisonSeesTheCurrentPc) {
    hook_add(0x100, hook_move_to_200);
    hook_add(0x100, hook_a); // r15 moved away: does not run
    hook_add(0x200, hook_b); // r15 now matches: runs
    run_at(0x100);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"move", "b@512"}));
}

TEST_F(HookTest, FastHook) {
    EXPECT_EQ(g_hooks.fast_pc.load(), kNoFastHook);
    native_set_fast_hook(0x300, hook_a);
    // While a fast hook sits at this pc it takes the place of the table, so hook_b stays silent
    // until the fast hook is removed.
    hook_add(0x300, hook_b);
    run_at(0x300);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"a@768"}));
    // A null function removes the fast hook: the pc goes back to kNoFastHook and the table entry
    // at 0x300 becomes reachable.
    native_set_fast_hook(0x300, nullptr);
    EXPECT_EQ(g_hooks.fast_pc.load(), kNoFastHook);
    EXPECT_EQ(g_hooks.fast_fn.load(), nullptr);
    g_calls.clear();
    run_at(0x300);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b@768"}));
}

TEST_F(HookTest, CallTraceList) {
    std::string many;
    for (int i = 0; i < 40; i++)
        many += (i ? "," : "") + std::to_string(1000 + i); // read as hexadecimal
    struct Row {
        const char *name;
        std::string text;
        std::vector<uint32_t> pcs;
    } rows[] = {
        {"two, then a letter", "1000a0,1000b0z", {0x1000a0, 0x1000b0}},
        {"a letter first", "z1000", {}},
        {"blanks and 0x", " 0x100, 200", {0x100, 0x200}},
        {"upper case", "ABCDEF", {0xABCDEF}},
        {"two commas stop", "10,,20", {0x10}},
        {"empty", "", {}},
        {"trailing comma", "44,", {0x44}},
        {"a full table drops the rest", many, {}},
    };
    // The decimal digits of 1000 + i are read as hexadecimal, so entry 12, "1012", becomes 0x1012
    // = 0x1000 + (1 << 4) + 2. Of the 40 entries 32 are kept. The index 7 is tied to the place of
    // that row in the table above.
    for (int i = 0; i < 32; i++)
        rows[7].pcs.push_back(0x1000 + ((i / 10) << 4) + (i % 10));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hook_table_test_reset();
        env_switch_test_override("TRV_CALL_TRACE", r.text.c_str());
        // The return value is the number of hooks registered, so for text with a bad part it
        // counts the entries read before parsing stopped.
        EXPECT_EQ(native_call_trace_register(), int(r.pcs.size()));
        ASSERT_EQ(g_hooks.count.load(), r.pcs.size());
        for (size_t i = 0; i < r.pcs.size(); i++) {
            EXPECT_EQ(g_hooks.pc[i].load(), r.pcs[i]) << i;
            EXPECT_EQ(g_hooks.fn[i].load(), &native_call_trace_hook);
        }
    }
    env_switch_test_override("TRV_CALL_TRACE", nullptr);
    EXPECT_EQ(native_call_trace_register(), 0);
    env_switch_test_clear();
}

TEST_F(HookTest, CallTraceLine) {
    GuestContext ctx{};
    for (int i = 0; i < 4; i++)
        ctx.r[i] = 0x11111111u * (i + 1);
    ctx.r[14] = 0xFFFFFFF0;
    ctx.r[15] = 0x001000a0;
    // Lets the final memcmp show that the trace hook reads the context without changing it. The
    // printed line pads its values to eight lower-case hexadecimal digits.
    GuestContext before = ctx;
    testing::internal::CaptureStderr();
    native_call_trace_hook(&ctx);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line,
              "call 001000a0 r0=11111111 r1=22222222 r2=33333333 r3=44444444 lr=fffffff0\n");
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
}

} // namespace
