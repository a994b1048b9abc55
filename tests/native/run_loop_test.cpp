// The run loop on the fixture program: slices and budgets, hooks, the guest's
// floating-point mode, exit reasons, missing code and the fatal report.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "native/context.h"
#include "native/fp_mode.h"
#include "native/hooks.h"
#include "native/interp/interp.h"
#include "native/interp_ranges.h"
#include "native/native_loader.h"
#include "native/native_run.h"
#include "support/guest_program.h"

using kdtest::guest_symbol;
using kdtest::host_call_context;
using kdtest::load_fixture_program;

namespace {

// Guest code is run through native_run, natively or on the interpreter, and the tests then check
// registers, guest memory, stderr and the host's MXCSR. Most tests take a context from
// host_call_context, set its inputs and run it until r15 is KD_RETURN_TO_HOST. The module, the
// hooks, the switches and the interpreted ranges are shared by the whole process, so the RunLoop
// fixture resets them around each test, and hook functions pass their findings back through
// globals. Runs that end in the fatal report happen in death-test children, where only stderr and
// the files written reach the parent.
uint32_t rd(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
// Writes guest memory directly, both for data and for placing instruction words. The copy needs no
// alignment.
void wr(uint32_t a, uint32_t v) { std::memcpy(guest_base + a, &v, 4); }

// The rounding tests compare bit patterns because their two possible results differ only in the
// last bit.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A file that cannot be opened gives an empty string, so comparing with "" accepts a list that was
// never created as well as an empty one.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RunLoop : public ::testing::Test {
protected:
    // The ranges are read from the switch once and then kept, so clearing the switch without
    // resetting them would leave an earlier test's ranges in force.
    void SetUp() override {
        env_switch_test_clear();
        native_interp_ranges_test_reset();
        native_run_test_reset();
        ASSERT_EQ(load_fixture_program("ok").status, 0);
    }
    void TearDown() override {
        hook_table_test_reset();
        env_switch_test_clear();
        native_interp_ranges_test_reset();
    }
};

// A permanently undefined ARM word outside the module's code: no native code,
// and no interpreter can run it.
constexpr uint32_t kUndefinedAt = 0x00300000;
constexpr uint32_t kUndefinedWord = 0xE7FFFFFF;

TEST_F(RunLoop, ReturnAddressAtEntryRunsNothing) {
    GuestContext ctx = host_call_context(guest_symbol("main"));
    ctx.r[15] = KD_RETURN_TO_HOST;
    // A slice starts by setting executed to 0, so a surviving 77 shows that none was started.
    ctx.executed = 77;
    native_run(&ctx);
    EXPECT_EQ(ctx.executed, 77u);
    EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
}

int g_slices = 0;
// The call of count_slice, counted from 1, that tells the guest to stop.
int g_stop_after = 0;
std::vector<uint64_t> g_seen_budget, g_seen_executed;

// Runs when the run loop dispatches spin_loop, which happens once a slice because the guest leaves
// the loop only when its budget is spent. The function still runs after the hook, so the slice
// that sees the stop adds one last block.
void count_slice(GuestContext *ctx) {
    g_seen_budget.push_back(ctx->budget);
    g_seen_executed.push_back(ctx->executed);
    if (++g_slices == g_stop_after)
        wr(guest_symbol("spin_stop"), 1);
}

TEST_F(RunLoop, SlicesEndAtTheBudgetAndStartAgain) {
    // spin adds 1000 a block and checks the budget between blocks: the first
    // slice runs ceil(268111 / 1000) blocks, so does each slice after it, and
    // the stop takes one block more.
    g_slices = 0;
    g_stop_after = 3;
    g_seen_budget.clear();
    g_seen_executed.clear();
    // The hook sits on spin_loop while the run enters at spin, so the first slice passes unseen.
    // The three calls belong to slices two, three and four, and the last of these only runs the
    // stopping block.
    ASSERT_EQ(hook_add(guest_symbol("spin_loop"), count_slice), 1);
    GuestContext ctx = host_call_context(guest_symbol("spin"));
    native_run(&ctx);
    EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
    // Rounded up, since the budget is checked only between blocks: (268111 + 999) / 1000 = 269,
    // which makes the final count 269 * 3 + 1 = 808.
    const uint32_t blocks = (kSliceBudget + 999) / 1000;
    EXPECT_EQ(rd(guest_symbol("spin_count")), blocks * 3 + 1);
    ASSERT_EQ(g_seen_budget.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(g_seen_budget[i], kSliceBudget);
        EXPECT_EQ(g_seen_executed[i], 0u); // each slice starts from nothing
    }
}

std::vector<std::string> g_hook_log;
void fast_hook(GuestContext *) { g_hook_log.push_back("fast"); }
void table_hook_a(GuestContext *) { g_hook_log.push_back("a"); }
void table_hook_late(GuestContext *) { g_hook_log.push_back("late"); }
// While hooks run, r15 holds the dispatched pc, so the new hook goes on the address being served.
// The walk has to notice the table growing for "late" to appear in the log.
void table_hook_adds(GuestContext *ctx) {
    g_hook_log.push_back("adds");
    hook_add(ctx->r[15], table_hook_late); // seen in this same walk
}
void redirect_hook(GuestContext *ctx) {
    g_hook_log.push_back("redirect");
    ctx->r[15] = guest_symbol("chain0");
}

// The fast hook is logged ahead of the table's hooks, which follow in the order they were added.
// r0 going from 5 to 6 shows that the function itself still runs once after them.
TEST_F(RunLoop, HooksRunFastFirstThenTheTableInOrder) {
    g_hook_log.clear();
    uint32_t pc = guest_symbol("hooked");
    native_set_fast_hook(pc, fast_hook);
    hook_add(pc, table_hook_a);
    hook_add(pc, table_hook_adds);
    GuestContext ctx = host_call_context(pc);
    ctx.r[0] = 5;
    native_run(&ctx);
    EXPECT_EQ(g_hook_log, (std::vector<std::string>{"fast", "a", "adds", "late"}));
    EXPECT_EQ(ctx.r[0], 6u);
}

// The function is settled by the dispatched pc, not by what a hook leaves in r15, and its own
// return then overwrites the hook's value. A hook that wants to skip the function has to call
// hook_end_call.
TEST_F(RunLoop, AHookThatMovesR15DoesNotChangeTheFunctionThatRuns) {
    g_hook_log.clear();
    uint32_t pc = guest_symbol("hooked");
    hook_add(pc, redirect_hook);
    GuestContext ctx = host_call_context(pc);
    ctx.r[0] = 5;
    ctx.r[1] = 1000;
    native_run(&ctx);
    // hooked ran (one increment, back to the host); the chain never did.
    EXPECT_EQ(ctx.r[0], 6u);
    EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
    EXPECT_EQ(g_hook_log, (std::vector<std::string>{"redirect"}));
}

void end_call_hook(GuestContext *ctx) {
    g_hook_log.push_back("end");
    hook_end_call(ctx);
}
// Ends the call at hooked_thumb, which then returns to the host.
void end_call_to_thumb_hook(GuestContext *ctx) {
    // hook_end_call takes the return address from r14 at the moment it is called, with bit 0
    // choosing Thumb state. That is why r14 is set before the call and can be given a new value
    // after it, for hooked_thumb's own return.
    ctx->r[14] = guest_symbol("hooked_thumb") | 1;
    hook_end_call(ctx);
    ctx->r[14] = KD_RETURN_TO_HOST;
}

TEST_F(RunLoop, AHookThatEndsTheCallSkipsTheFunction) {
    g_hook_log.clear();
    uint32_t pc = guest_symbol("hooked");
    hook_add(pc, end_call_hook);
    GuestContext ctx = host_call_context(pc);
    ctx.r[0] = 5;
    native_run(&ctx);
    // hooked never ran: no increment.
    EXPECT_EQ(ctx.r[0], 5u);
    EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
    EXPECT_EQ(g_hook_log, (std::vector<std::string>{"end"}));
    // The request was this dispatch's only: the next call runs the function.
    hook_table_test_reset();
    // The first run left r15 at the host's return address, so the context has to be built anew for
    // the function to be dispatched again.
    ctx = host_call_context(pc);
    ctx.r[0] = 5;
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 6u);
}

TEST_F(RunLoop, AnEndedCallGoesOnAtItsReturnInThumbState) {
    hook_add(guest_symbol("hooked"), end_call_to_thumb_hook);
    GuestContext ctx = host_call_context(guest_symbol("hooked"));
    ctx.r[0] = 5;
    native_run(&ctx);
    // Only hooked_thumb's increment.
    EXPECT_EQ(ctx.r[0], 6u);
    EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
}

// Shared by the test and its hook: the flags say which of the two runs asks to end its call, depth
// tells the hook which run it is in, and inner keeps the nested context for the test to read.
struct NestedEnd {
    bool outer_ends, inner_ends;
    int depth;
    GuestContext inner;
};
NestedEnd g_nested;
// The nested run dispatches hooked too and so enters this hook a second time. With depth at 1 that
// entry takes the first branch and returns, which limits the nesting to one level.
void nested_end_hook(GuestContext *ctx) {
    if (g_nested.depth > 0) {
        if (g_nested.inner_ends)
            hook_end_call(ctx);
        return;
    }
    // The outer request is made before the nested run on purpose.
    if (g_nested.outer_ends)
        hook_end_call(ctx);
    // Has to be set before native_run, or the inner entry would take itself for the outer one and
    // nest without end.
    g_nested.depth = 1;
    g_nested.inner = host_call_context(guest_symbol("hooked"));
    g_nested.inner.r[0] = 10;
    native_run(&g_nested.inner);
    g_nested.depth = 0;
}

TEST_F(RunLoop, ANestedRunKeepsItsOwnEndOfCall) {
    struct Row {
        bool outer_ends, inner_ends;
        uint32_t outer_r0, inner_r0;
    } rows[] = {{false, false, 6, 11}, {true, false, 5, 11}, {false, true, 6, 10}, {true, true, 5, 10}};
    hook_add(guest_symbol("hooked"), nested_end_hook);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string("outer ") + (r.outer_ends ? "ends" : "runs") + ", inner " +
                     (r.inner_ends ? "ends" : "runs"));
        g_nested = NestedEnd{r.outer_ends, r.inner_ends, 0, {}};
        GuestContext ctx = host_call_context(guest_symbol("hooked"));
        ctx.r[0] = 5;
        native_run(&ctx);
        EXPECT_EQ(ctx.r[0], r.outer_r0);
        EXPECT_EQ(g_nested.inner.r[0], r.inner_r0);
        EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
        EXPECT_EQ(g_nested.inner.r[15], KD_RETURN_TO_HOST);
    }
}

TEST_F(RunLoop, NoHookRunsInThumbState) {
    g_hook_log.clear();
    // Both hooks are registered at the address without bit 0, while the context's pc carries it to
    // select Thumb state.
    uint32_t pc = guest_symbol("hooked_thumb");
    hook_add(pc, table_hook_a);
    native_set_fast_hook(pc, fast_hook);
    GuestContext ctx = host_call_context(pc | 1);
    ctx.r[0] = 1;
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 2u);
    EXPECT_TRUE(g_hook_log.empty());
}

// 1/3 has no exact binary form, so the quotient gives away the rounding mode: 3eaaaaaa when cut
// toward zero, 3eaaaaab when rounded to nearest.
GuestContext fp_context() {
    GuestContext ctx = host_call_context(guest_symbol("fp"));
    ctx.s[0] = 1.0f;
    ctx.s[1] = 3.0f;
    ctx.fpscr = KD_FPSCR_INITIAL;
    return ctx;
}

TEST_F(RunLoop, GuestRoundingHoldsWhileGuestCodeRuns) {
    uint32_t host_before = _mm_getcsr();
    GuestContext ctx = fp_context();
    native_run(&ctx);
    EXPECT_EQ(bits(ctx.s[2]), 0x3EAAAAAAu); // toward zero, as FPSCR said
    EXPECT_EQ(bits(ctx.s[3]), 0x3EAAAAABu); // FPSCR 0 after the svc: to nearest
    // The whole register has to match, so exception flags raised by the guest's division must not
    // reach the host either.
    EXPECT_EQ(_mm_getcsr(), host_before);
}

TEST_F(RunLoop, GuestRoundingHoldsOnTheInterpreter) {
    uint32_t host_before = _mm_getcsr();
    // Follows the load done in SetUp and takes every address away from the native code, so the
    // same function now has to give the same two roundings on the interpreter.
    native_interpret_all();
    GuestContext ctx = fp_context();
    native_run(&ctx);
    EXPECT_EQ(bits(ctx.s[2]), 0x3EAAAAAAu); // toward zero, as FPSCR said
    EXPECT_EQ(bits(ctx.s[3]), 0x3EAAAAABu); // the guest's own FPSCR write: to nearest
    EXPECT_EQ(_mm_getcsr(), host_before);
}

TEST_F(RunLoop, AnFpscrWriteRoundsTheNextInstructionTheNewWay) {
    uint32_t host_before = _mm_getcsr();
    // These words lie outside the module's code, so the run loop has no native function for them
    // and interprets them.
    wr(kUndefinedAt, 0xEEE10A10);     // vmsr fpscr, r0
    wr(kUndefinedAt + 4, 0xEEC01A20); // vdiv.f32 s3, s0, s1
    wr(kUndefinedAt + 8, 0xE12FFF1E); // bx lr
    GuestContext ctx = fp_context();
    ctx.r[15] = kUndefinedAt;
    ctx.r[0] = 0; // to nearest
    ::testing::internal::CaptureStderr();
    native_run(&ctx); // one slice, no svc between the write and the division
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bits(ctx.s[3]), 0x3EAAAAABu);
    EXPECT_EQ(_mm_getcsr(), host_before);
}

// Each fixture function with every instruction on the interpreter leaves the
// registers and memory its native twin leaves; calls_missing goes through
// ARM and Thumb code with BL, BLX and BX, fp through the guest's FPSCR.
TEST_F(RunLoop, InterpretedFunctionsEndLikeTheirNativeTwins) {
    struct Row {
        const char *name;
        // Guest words to set before the run, as address and value.
        std::vector<std::pair<uint32_t, uint32_t>> words;
        std::vector<std::pair<int, uint32_t>> regs;
        // A bit mask by register number: 3 leaves r0 and r1 out of the comparison.
        uint32_t clock_regs = 0; // r0 and r1 after GetSystemTick: the time differs
    } rows[] = {
        {"calls_missing", {}, {{0, 10}}},
        {"fp", {}, {}, 3},
        {"chain0", {}, {{0, 0}, {1, 37}}},
        {"mem", {{guest_symbol("mem_path"), 0}}, {}},
        {"spin", {{guest_symbol("spin_stop"), 1}}, {}},
    };
    // How much of the stack below the starting sp is cleared and compared. Anything a function
    // stores further down would go unchecked.
    constexpr uint32_t kStackWindow = 0x2000;
    // Both runs use the same guest memory, so each result is copied out before the next run
    // overwrites it.
    struct End {
        GuestContext ctx;
        std::vector<uint8_t> image, stack;
    };
    // The order matters: resetting the ranges and loading gives each run the same starting
    // program, interpreting everything comes after the load, and the row's words are written last
    // so that the load cannot undo them.
    auto run = [&](const Row &row, bool interpreted) {
        native_interp_ranges_test_reset();
        EXPECT_EQ(load_fixture_program("ok").status, 0);
        if (interpreted)
            native_interpret_all();
        for (auto [addr, value] : row.words)
            wr(addr, value);
        GuestContext ctx = row.name == std::string("fp") ? fp_context() : host_call_context(guest_symbol(row.name));
        for (auto [reg, value] : row.regs)
            ctx.r[reg] = value;
        uint32_t stack_low = ctx.r[13] - kStackWindow;
        // Cleared so that values left on the stack by the run before are not taken for this run's.
        std::memset(guest_base + stack_low, 0, kStackWindow);
        ::testing::internal::CaptureStderr();
        native_run(&ctx);
        ::testing::internal::GetCapturedStderr();
        const size_t size = kdtest::guest_program_image().size();
        End end{ctx, std::vector<uint8_t>(guest_base + kdtest::kProgramBase, guest_base + kdtest::kProgramBase + size),
                std::vector<uint8_t>(guest_base + stack_low, guest_base + stack_low + kStackWindow)};
        return end;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        End native = run(row, false);
        End interp = run(row, true);
        EXPECT_EQ(interp.ctx.r[15], KD_RETURN_TO_HOST);
        // Only r0 to r12 are compared here; r15 has its own check above.
        for (int i = 0; i < 13; i++) {
            if (!(row.clock_regs & (1u << i))) {
                EXPECT_EQ(interp.ctx.r[i], native.ctx.r[i]) << "r" << i;
            }
        }
        if (row.name == std::string("calls_missing")) {
            EXPECT_EQ(interp.ctx.r[0], 13u); // + 1 in ARM state, + 2 in Thumb state
        }
        // Compares the registers' bits, so even a NaN or the sign of a zero has to match.
        EXPECT_EQ(std::memcmp(interp.ctx.s, native.ctx.s, sizeof native.ctx.s), 0);
        // A plain truth check keeps a mismatch from printing both images byte by byte.
        EXPECT_TRUE(interp.image == native.image) << "guest memory differs";
        EXPECT_TRUE(interp.stack == native.stack) << "the stack differs";
    }
    native_interp_ranges_test_reset();
}

GuestContext g_inner;
// The outer function's division comes after this hook, so it shows whether the nested run put the
// outer rounding mode back when it returned.
void nested_run_hook(GuestContext *) {
    g_inner = host_call_context(guest_symbol("hooked"));
    g_inner.fpscr = 0; // to nearest inside
    native_run(&g_inner);
}

TEST_F(RunLoop, ANestedRunLeavesTheOuterGuestMode) {
    hook_add(guest_symbol("fp"), nested_run_hook);
    GuestContext ctx = fp_context();
    native_run(&ctx);
    EXPECT_EQ(g_inner.r[15], KD_RETURN_TO_HOST);
    EXPECT_EQ(bits(ctx.s[2]), 0x3EAAAAAAu);
}

// The inner run's guest writes FPSCR on the interpreter; the outer one still
// divides in its own mode afterwards.
void nested_fpscr_write_hook(GuestContext *) {
    wr(kUndefinedAt, 0xEEE10A10);     // vmsr fpscr, r0
    wr(kUndefinedAt + 4, 0xEEC01A20); // vdiv.f32 s3, s0, s1
    wr(kUndefinedAt + 8, 0xE12FFF1E); // bx lr
    g_inner = host_call_context(kUndefinedAt);
    g_inner.fpscr = KD_FPSCR_INITIAL;
    g_inner.r[0] = 0; // to nearest
    g_inner.s[0] = 1.0f;
    g_inner.s[1] = 3.0f;
    native_run(&g_inner);
}

// Here the inner run's mode changes in mid-run, so leaving it must restore the outer mode and not
// the one the inner run began with.
TEST_F(RunLoop, AnInnerFpscrWriteLeavesTheOuterGuestMode) {
    hook_add(guest_symbol("fp"), nested_fpscr_write_hook);
    GuestContext ctx = fp_context();
    ::testing::internal::CaptureStderr();
    native_run(&ctx);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bits(g_inner.s[3]), 0x3EAAAAABu);
    EXPECT_EQ(bits(ctx.s[2]), 0x3EAAAAAAu);
}

// What a guest FPSCR write through the interpreter does: the new rounding is
// the host's at once inside a run, and nothing outside one.
uint32_t g_seen_mxcsr[3];
// Puts FPSCR back to its initial value and reloads it before returning, because the function that
// runs next is expected to round toward zero.
void fpscr_writing_hook(GuestContext *ctx) {
    g_seen_mxcsr[0] = _mm_getcsr(); // the mode FPSCR held when the slice began
    ctx->fpscr = 1u << 22;          // toward plus infinity
    native_fp_mode_reload(ctx);
    g_seen_mxcsr[1] = _mm_getcsr();
    ctx->fpscr = KD_FPSCR_INITIAL;
    native_fp_mode_reload(ctx);
    g_seen_mxcsr[2] = _mm_getcsr();
}

TEST_F(RunLoop, FpscrReloadIsTheHostModeAtOnceInsideARun) {
    // The two rounding-control bits of MXCSR: 0x6000 is toward zero, 0x4000 toward plus infinity,
    // 0 to nearest.
    constexpr uint32_t kRounding = 0x6000;
    uint32_t host_before = _mm_getcsr();
    GuestContext probe{};
    // Toward zero differs from the host's usual rounding, so a reload that acted outside a run
    // would show in MXCSR.
    probe.fpscr = 3u << 22;
    native_fp_mode_reload(&probe);
    EXPECT_EQ(_mm_getcsr(), host_before) << "outside a run nothing changes";

    hook_add(guest_symbol("fp"), fpscr_writing_hook);
    GuestContext ctx = fp_context(); // toward zero
    native_run(&ctx);
    EXPECT_EQ(g_seen_mxcsr[0] & kRounding, 0x6000u);
    EXPECT_EQ(g_seen_mxcsr[1] & kRounding, 0x4000u);
    EXPECT_EQ(g_seen_mxcsr[2] & kRounding, 0x6000u);
    EXPECT_EQ(bits(ctx.s[2]), 0x3EAAAAAAu) << "the function after the hook still rounds toward zero";
    EXPECT_EQ(_mm_getcsr(), host_before);

    // On the interpreter: the mode set before the slice holds until the
    // guest's own write, which holds from the next instruction.
    wr(kUndefinedAt, 0xEE801A20);     // vdiv.f32 s2, s0, s1
    wr(kUndefinedAt + 4, 0xEEE10A10); // vmsr fpscr, r0
    wr(kUndefinedAt + 8, 0xEEC01A20); // vdiv.f32 s3, s0, s1
    wr(kUndefinedAt + 12, 0xE12FFF1E); // bx lr
    GuestContext run = host_call_context(kUndefinedAt);
    run.fpscr = KD_FPSCR_INITIAL; // toward zero
    run.r[0] = 0;                 // to nearest
    run.s[0] = 1.0f;
    run.s[1] = 3.0f;
    ::testing::internal::CaptureStderr();
    native_run(&run);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bits(run.s[2]), 0x3EAAAAAAu);
    EXPECT_EQ(bits(run.s[3]), 0x3EAAAAABu);
    EXPECT_EQ(_mm_getcsr(), host_before);
}

// FPSCR and MXCSR number the two directed modes the other way round: 01 in FPSCR bits 22 and 23 is
// toward plus infinity and becomes 10 in MXCSR, hence 1f80 to 5f80. In the last row host e07f
// gives 1fbf: rounding, FTZ and DAZ come from FPSCR, the exception masks are set and the low six
// flag bits stay.
TEST(GuestMxcsr, FromFpscr) {
    struct Row {
        uint32_t host, fpscr, want;
    } rows[] = {
        {0x1F80, 0x00000000, 0x1F80},           // nearest
        {0x1F80, 0x00400000, 0x5F80},           // toward +inf
        {0x1F80, 0x00800000, 0x3F80},           // toward -inf
        {0x1F80, 0x00C00000, 0x7F80},           // toward zero
        {0x1F80, 0x03C00000, 0x7F80 | 0x8040},  // the initial FPSCR: zero, FTZ, DAZ
        {0xFFFF & ~0x1F80u, 0x0, 0x1F80 | (0xFFFF & ~0x1F80u & ~0xE040u)}, // other bits kept
    };
    for (const Row &r : rows)
        EXPECT_EQ(guest_mxcsr(r.host, r.fpscr), r.want) << std::hex << r.fpscr;
}

TEST_F(RunLoop, HandedOverInstructionRunsOnTheInterpreter) {
    GuestContext ctx = host_call_context(guest_symbol("handover"));
    ctx.r[0] = 10;
    native_run(&ctx);
    // The sum is 18 only if the native part and the handed-over instruction each ran once on the
    // same r0.
    EXPECT_EQ(ctx.r[0], 10u + 1 + 7);
}

TEST_F(RunLoop, PatchedWordsGoToTheInterpreter) {
    // An ordinary patched word runs on the interpreter.
    wr(guest_symbol("patch_kind"), 0);
    GuestContext ctx = host_call_context(guest_symbol("patched"));
    native_run(&ctx);
    EXPECT_EQ(ctx.r[0], 0x11u);
    // A trap word that is not the frame limiter's is run as an instruction,
    // and the interpreter does not run an undefined one.
    wr(guest_symbol("patch_kind"), 1);
    // A fresh context, because the run above ended with r15 at the host's return address.
    ctx = host_call_context(guest_symbol("patched"));
    EXPECT_DEATH(native_run(&ctx), "native: a patched instruction interp cannot run at ");
}

TEST_F(RunLoop, FatalReportNamesTheInstructionAndTheRegisters) {
    wr(kUndefinedAt, kUndefinedWord);
    GuestContext ctx = host_call_context(kUndefinedAt);
    // Each register gets its own number as a repeated digit, so a value printed under the wrong
    // name fails the match. sp is matched only by its form, and lr is the return address
    // host_call_context set.
    for (int i = 0; i < 13; i++)
        ctx.r[i] = 0x11111111u * static_cast<uint32_t>(i % 15);
    EXPECT_DEATH(native_run(&ctx),
                 "native: no recompiled code, and an instruction the fallback interpreter cannot "
                 "run at 00300000 \\(ARM\\)\n"
                 "    r0=00000000 r1=11111111 r2=22222222 r3=33333333 r4=44444444 r5=55555555 "
                 "r6=66666666 r7=77777777\n"
                 "    r8=88888888 r9=99999999 r10=aaaaaaaa r11=bbbbbbbb r12=cccccccc sp=[0-9a-f]{8} "
                 "lr=fffffff0\n");
}

// Tests of the list of code the module lacked. Each run ends in the fatal report at the undefined
// word, so it happens in a child process and the parent reads the files it left.
class MissingCode : public RunLoop {
protected:
    // The process id keeps test processes that run at the same time out of each other's directory.
    std::string dir = ::testing::TempDir() + "kordyn-missing-" + std::to_string(getpid());
    std::string list = dir + "/recomp-jit-entries-core-native.txt";
    void SetUp() override {
        RunLoop::SetUp();
        // A list left by an earlier run would make the entry count as already listed.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        wr(kUndefinedAt, kUndefinedWord);
    }
    // The child's memory is lost when it dies, so each call behaves like a newly started process
    // and only the files carry over. The switch is overridden inside the child, which leaves the
    // parent's untouched. Null keeps the appends going to the list itself, and lr gets a value
    // that is easy to recognise in the report.
    void run_in_child(const char *entries_out = nullptr) {
        EXPECT_DEATH(
            {
                if (entries_out)
                    env_switch_test_override("KD_NATIVE_ENTRIES_OUT", entries_out);
                native_set_entry_list(list.c_str());
                GuestContext ctx = host_call_context(kUndefinedAt);
                ctx.r[14] = 0x00101234;
                native_run(&ctx);
            },
            "native: interpreting 00300000 \\(ARM\\): the native code lacks it \\(lr=00101234\\)");
    }
};

TEST_F(MissingCode, ReportedOnceAndListedOnceAcrossProcesses) {
    run_in_child();
    run_in_child(); // a second process reads the list and appends nothing
    EXPECT_EQ(slurp(list), "# kordyn: code the native code lacked (odd = Thumb), for the next "
                           "build\n0x00300000 1\n");
}

TEST_F(MissingCode, EntriesOutRedirectsTheAppends) {
    std::string out = dir + "/out.txt";
    run_in_child(out.c_str());
    EXPECT_EQ(slurp(list), "");
    // The report's line, then the fatal report's own.
    EXPECT_EQ(slurp(out), "# kordyn: code the native code lacked (odd = Thumb), for the next "
                          "build\n0x00300000 1\n0x00300000 1\n");
}

TEST_F(MissingCode, NothingReportedInsideInterpretedRangesOrAfterModCode) {
    struct Row {
        const char *name;
        // Called inside the child, so the setting is gone before the next row starts.
        void (*arrange)();
    } rows[] = {
        {"TRV_INTERP", [] { env_switch_test_override("TRV_INTERP", "300000-300100"); }},
        {"quiet range", [] { native_set_quiet_range(0x300000, 0x300004); }},
        {"reports off", [] { native_reports_disable(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DEATH(
            {
                row.arrange();
                native_set_entry_list(list.c_str());
                GuestContext ctx = host_call_context(kUndefinedAt);
                native_run(&ctx);
            },
            "fallback interpreter cannot run");
        // The death pattern matches only the fatal text and would pass with a missing-code report
        // printed as well; the empty list is what shows that nothing was recorded.
        EXPECT_EQ(slurp(list), "");
    }
}

TEST_F(MissingCode, ListLinesAreReadInPiecesAndCommentsSkipped) {
    // The real entry comes last, so the reader finds it only after passing a commented-out entry
    // and a line of 200 spaces that ends in junk.
    const std::string before = "# 0x00300000 1\n" + std::string(200, ' ') + "junk\n0x00300000 1\n";
    {
        std::ofstream f(list);
        f << before;
    }
    run_in_child();
    // Already listed: nothing appended, though this process reported it.
    EXPECT_EQ(slurp(list), before);
}

// One text for TRV_INTERP, null for unset, with addresses to probe and whether each should be
// interpreted.
struct RangeRow {
    const char *value;
    const char *line; // the dispatch line, "" for none
    std::vector<std::pair<uint32_t, bool>> probes;
};

TEST_F(RunLoop, InterpretedRangesFromTheSwitch) {
    // The decimal numbers are read back as hexadecimal digits, giving 100000-100100, 101000-101100
    // and so on. Sixteen ranges are kept, the last starting at 115000, so 116000 is no longer
    // covered.
    std::string twenty;
    for (int i = 0; i < 20; i++)
        twenty += (i ? "," : "") + std::to_string(100 + i) + "000-" + std::to_string(100 + i) + "100";
    // A range's end lies outside it: 1000-1000 is counted but holds no address, and 100000-100010
    // holds 10000c but not 100010.
    const RangeRow rows[] = {
        {nullptr, "", {{0x100000, false}}},
        {"all", "dispatch: 1 address range(s) interpreted (TRV_INTERP)\n",
         {{0, true}, {0x100000, true}, {0xFFFFFFFE, true}}},
        {"1000-1000", "dispatch: 1 address range(s) interpreted (TRV_INTERP)\n", {{0x1000, false}}},
        {"0x100000-0x100010, 200000-200004",
         "dispatch: 2 address range(s) interpreted (TRV_INTERP)\n",
         {{0x10000c, true}, {0x100010, false}, {0x200000, true}, {0x1fffff, false}}},
        {twenty.c_str(), "dispatch: 16 address range(s) interpreted (TRV_INTERP)\n",
         {{0x115000, true}, {0x116000, false}}},
        {"zz", "dispatch: 2 address range(s) interpreted (TRV_INTERP)\n", {{0, false}}},
    };
    for (const RangeRow &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        native_interp_ranges_test_reset();
        env_switch_test_override("TRV_INTERP", row.value);
        ::testing::internal::CaptureStderr();
        // The first probe reads the switch and prints the dispatch line; the later ones must add
        // nothing to it.
        for (auto [addr, inside] : row.probes)
            EXPECT_EQ(native_interp_range_test(addr), inside) << std::hex << addr;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
    }
}

TEST_F(RunLoop, InterpretAllSendsEveryLookupAway) {
    ASSERT_NE(native_lookup(guest_symbol("main"), 0), nullptr);
    native_interpret_all();
    EXPECT_EQ(native_lookup(guest_symbol("main"), 0), nullptr);
    // native_has_entry has to agree with the lookup, or a caller could be promised native code
    // that is no longer handed out.
    EXPECT_FALSE(native_has_entry(guest_symbol("main")));
}

TEST_F(RunLoop, ModCodeSendsChangedFunctionsAway) {
    const std::vector<uint8_t> &image = kdtest::guest_program_image();
    std::vector<uint8_t> changed = image;
    // The symbol is a guest address, while the image starts at kProgramBase, so the base is
    // subtracted to get an index.
    uint32_t literal = guest_symbol("modded_literal") - kdtest::kProgramBase;
    // The exclusive or changes the byte whatever it held, and one byte means one changed word. It
    // lies at modded_literal, yet modded is the function that goes: a changed word counts anywhere
    // in a function's span.
    changed[literal] ^= 0x03;
    uint32_t modded = guest_symbol("modded");
    ASSERT_NE(native_lookup(modded, 0), nullptr);
    ::testing::internal::CaptureStderr();
    native_interpret_mod_code(kdtest::kProgramBase, image.data(), image.size(), changed.data(),
                              changed.size());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "native: a game mod changes 1 words of the game's code: 1 functions (1 entry "
                   "points) run on the interpreter\n");
    EXPECT_EQ(native_lookup(modded, 0), nullptr);
    EXPECT_NE(native_lookup(guest_symbol("main"), 0), nullptr);
}

TEST_F(RunLoop, ModCodeThatChangesNothingStillTurnsReportsOff) {
    const std::vector<uint8_t> &image = kdtest::guest_program_image();
    std::vector<uint8_t> longer = image;
    // The original bytes stay as they were and only the tail is new, so no function has to leave
    // the native code.
    longer.resize(image.size() + 0x1000, 0xAB); // code added past the module's range
    ::testing::internal::CaptureStderr();
    native_interpret_mod_code(kdtest::kProgramBase, image.data(), image.size(), longer.data(),
                              longer.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "native: the game mods add code but change none of the recompiled code\n");
    wr(kUndefinedAt, kUndefinedWord);
    std::string list = ::testing::TempDir() + "kordyn-reports-off.txt";
    // A file left by an earlier run would fail the check for an empty list below.
    std::remove(list.c_str());
    EXPECT_DEATH(
        {
            native_set_entry_list(list.c_str());
            GuestContext ctx = host_call_context(kUndefinedAt);
            native_run(&ctx);
        },
        "fallback interpreter cannot run");
    EXPECT_EQ(slurp(list), "");
}

TEST_F(RunLoop, SpansDecideWhichFunctionsLeave) {
    uint32_t fp = guest_symbol("fp"), fp_end = guest_symbol("fp_end");
    uint32_t main_fn = guest_symbol("main"), after = guest_symbol("main_after_tick");
    struct Row {
        std::vector<uint32_t> words;
        bool fp_gone;
    } rows[] = {
        {{fp}, true},       // a changed word at the span's begin
        {{fp + 4}, true},   // or inside it
        {{fp_end}, false},  // one at its end is outside it
    };
    for (const Row &row : rows) {
        // native_interpret_spans takes functions out of the loaded module, so without a new load
        // fp would still be missing in the last row, which expects to find it.
        ASSERT_EQ(load_fixture_program("ok").status, 0);
        native_interpret_spans(row.words, false);
        EXPECT_EQ(native_lookup(fp, 0) == nullptr, row.fp_gone) << std::hex << row.words[0];
    }
    // A continuation inside main's span has a function of its own: it stays.
    ASSERT_EQ(load_fixture_program("ok").status, 0);
    InterpretCounts c = native_interpret_spans({main_fn}, true);
    EXPECT_EQ(c.functions, 1u);
    EXPECT_EQ(native_lookup(main_fn, 0), nullptr);
    EXPECT_NE(native_lookup(after, 0), nullptr);
    // This asks about the address, not about native code: the continuation keeps its function and
    // still counts as inside the rewritten span of main.
    EXPECT_TRUE(native_in_rewritten_span(after));
}

TEST_F(RunLoop, ExtrasWithoutSpansOnlySaySo) {
    // Replaces the module loaded by SetUp with one that has no spans. Nothing then tells which
    // function a word belongs to, so the call only prints its message and fp keeps its native
    // code.
    ASSERT_EQ(load_fixture_program("nospans").status, 0);
    uint32_t words[] = {guest_symbol("fp")};
    ::testing::internal::CaptureStderr();
    native_interpret_extras(words, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "native: this native code was built before 2026-11-02: 1 of the extras' instructions "
              "do not change the game until it is rebuilt (launcher, Native code)\n");
    EXPECT_NE(native_lookup(guest_symbol("fp"), 0), nullptr);

    // With spans loaded, the same word is traced to fp, which moves to the interpreter.
    ASSERT_EQ(load_fixture_program("ok").status, 0);
    ::testing::internal::CaptureStderr();
    native_interpret_extras(words, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "native: 1 of the extras' instructions: 1 functions (1 entry points) run on the "
              "interpreter\n");
    EXPECT_TRUE(native_in_rewritten_span(guest_symbol("fp")));
}

} // namespace
