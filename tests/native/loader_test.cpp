// Loading fixture module variants in this process: what is accepted, what is
// counted, and what the lookups then find.
#include <gtest/gtest.h>

#include <string>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "native/hooks.h"
#include "native/interp_ranges.h"
#include "native/native_loader.h"
#include "support/guest_program.h"
#include "support/harness.h"

namespace {

using kdtest::fixture;
using kdtest::guest_symbol;
using kdtest::load_fixture_program;

TEST(NativeLoader, VariantsInProcess) {
    struct Row {
        const char *variant;
        int status;
        const char *line; // %s: the path
        bool spans;
        size_t entries = 0; // counted by hand from the fixture's tables
    } rows[] = {
        {"ok", 0, nullptr, true, 64},      // 55 ARM entries, 9 in the ring shard
        {"nospans", 0, nullptr, false, 64},
        {"edges", 0, nullptr, true, 66},   // + the second Thumb entry and the last word

        {"abi2", -1, "native: %s was built for another version of the recompiler\n", false},
        {"ctx361", -1, "native: %s was built for another version of the recompiler\n", false},
        {"otherfp", -1, "native: %s was built for another version of the recompiler\n", false},
        {"digest0", -1, "native: %s was built for another version of the recompiler\n", false},
        {"nodesc", -1, "native: %s was built for another version of the recompiler\n", false},
        {"nulldesc", -1, "native: %s was built for another version of the recompiler\n", false},
        // Its spans export aborts: reaching it would end this test process.
        {"spansboom", -1, "native: %s was built for another version of the recompiler\n", false},
        {"undef", -1, "native: cannot load %s (", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.variant);
        std::string path = fixture(std::string("libfixture_") + r.variant + ".so");
        auto load = load_fixture_program(r.variant);
        ASSERT_EQ(load.status, r.status) << load.err;
        uint32_t span_count = 99;
        const RegionSpan *spans = native_spans(&span_count);
        if (r.status != 0) {
            std::string want = r.line;
            want.replace(want.find("%s"), 2, path);
            EXPECT_EQ(load.err.rfind(want, 0), 0u) << load.err;
            EXPECT_EQ(native_module(), nullptr);
            EXPECT_FALSE(native_has_entry(kdtest::kProgramBase));
            EXPECT_EQ(native_lookup(kdtest::kProgramBase, 0), nullptr);
            EXPECT_EQ(span_count, 0u);
            continue;
        }
        const NativeModule *m = native_module();
        ASSERT_NE(m, nullptr);
        size_t expect = r.entries;
        // The edges' second Thumb entry for one pc still counts.
        EXPECT_EQ(native_entry_count(), expect);
        EXPECT_EQ(load.err, "native: " + std::to_string(expect) + " entry points in " +
                                std::to_string(m->shard_count) + " shards from " + path + "\n");
        EXPECT_EQ(spans != nullptr, r.spans);
        if (r.spans) {
            EXPECT_GT(span_count, 0u);
            for (uint32_t i = 0; i < span_count; i++)
                EXPECT_LT(spans[i].begin, spans[i].end) << i;
        } else {
            EXPECT_EQ(span_count, 0u);
        }
    }
}

TEST(NativeLoader, EdgesCountAgainstOk) {
    ASSERT_EQ(load_fixture_program("ok").status, 0);
    size_t ok = native_entry_count();
    ASSERT_EQ(load_fixture_program("edges").status, 0);
    // Of the five extra entries only the second Thumb one and the one in
    // the last slot count; past the end, null and off-grid do not.
    EXPECT_EQ(native_entry_count(), ok + 2);
}

const NativeEntry *entry_in(const NativeModule *m, uint32_t shard, uint32_t index) {
    return &m->shards[shard].entries[index];
}

TEST(NativeLoader, Lookups) {
    ASSERT_EQ(load_fixture_program("ok").status, 0);
    const NativeModule *m = native_module();
    const uint32_t main_pc = guest_symbol("main"), thumb_pc = guest_symbol("hooked_thumb");
    const uint32_t end = m->code_base + m->code_size;
    EXPECT_EQ(native_lookup(main_pc, 0), entry_in(m, 0, 0)->fn);
    struct Row {
        const char *name;
        uint32_t pc, thumb;
        bool found;
    } rows[] = {
        {"ARM entry", main_pc, 0, true},
        {"ARM entry asked as Thumb", main_pc, 1, false},
        {"off the word grid", main_pc + 2, 0, false},
        {"Thumb entry", thumb_pc, 1, true},
        {"Thumb entry asked as ARM", thumb_pc, 0, false},
        {"code without native code", guest_symbol("guest_only_arm"), 0, false},
        {"Thumb code without native code", guest_symbol("guest_only_thumb"), 1, false},
        {"return-to-host address", KD_RETURN_TO_HOST, 0, false},
        {"return-to-host address, Thumb", KD_RETURN_TO_HOST, 1, false},
        {"the end of the code", end, 0, false},
        {"below the code", m->code_base - 4, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(native_lookup(r.pc, r.thumb) != nullptr, r.found);
    }
    struct HasRow {
        uint32_t address;
        bool has;
    } has_rows[] = {
        {main_pc, true},          {main_pc | 1, false},     {main_pc + 2, false},
        {thumb_pc | 1, true},     {thumb_pc, false},        {guest_symbol("guest_only_thumb") | 1, false},
        {KD_RETURN_TO_HOST, false}, {end, false},
    };
    for (const HasRow &r : has_rows)
        EXPECT_EQ(native_has_entry(r.address), r.has) << std::hex << r.address;
}

// The span answer agrees with the plain lookup, and every address of a span
// it reports has no native code in either state; with an interpreted range
// the span is that range.
TEST(NativeLoader, LookupSpansHoldNoNativeCode) {
    ASSERT_EQ(load_fixture_program("ok").status, 0);
    const NativeModule *m = native_module();
    const uint32_t base = m->code_base, end = m->code_base + m->code_size;
    const uint32_t main_pc = guest_symbol("main"), thumb_pc = guest_symbol("hooked_thumb");
    auto check = [&](uint32_t pc, uint32_t thumb, uint32_t want_low, uint32_t want_high) {
        SCOPED_TRACE(testing::Message() << std::hex << pc << (thumb ? " Thumb" : " ARM"));
        uint32_t low = 1, high = 1;
        NativeFn fn = native_lookup_span(pc, thumb, &low, &high);
        EXPECT_EQ(fn, native_lookup(pc, thumb));
        EXPECT_EQ(low, want_low);
        EXPECT_EQ(high, want_high);
        if (low == high)
            return;
        for (uint64_t a = low; a < high; a += (high - low) / 64 + 1)
            for (uint32_t t : {0u, 1u})
                EXPECT_EQ(native_lookup(static_cast<uint32_t>(a), t), nullptr) << std::hex << a;
        EXPECT_EQ(native_lookup(high - 4, 0), nullptr);
    };
    check(main_pc, 0, main_pc, main_pc);   // native code: no span
    check(thumb_pc, 1, thumb_pc, thumb_pc);
    uint32_t bare = guest_symbol("guest_only_arm");
    check(bare, 0, bare, bare);            // inside the code without an entry: only pc is known
    check(base - 4, 0, 0, base);
    check(0, 1, 0, base);
    check(end, 0, end, 0xFFFFFFFFu);
    check(KD_RETURN_TO_HOST, 0, end, 0xFFFFFFFFu);

    // An interpreted range over the entries: the range, entries and all.
    env_switch_test_override("TRV_INTERP", "100000-100800");
    native_interp_ranges_test_reset();
    testing::internal::CaptureStderr();
    check(main_pc, 0, 0x00100000, 0x00100800);
    testing::internal::GetCapturedStderr();
    env_switch_test_clear();
    native_interp_ranges_test_reset();
}

TEST(NativeLoader, EdgeEntries) {
    ASSERT_EQ(load_fixture_program("edges").status, 0);
    const NativeModule *m = native_module();
    const uint32_t end = m->code_base + m->code_size;
    auto run = [](NativeFn fn) {
        GuestContext ctx = kdtest::host_call_context(0);
        ctx.r[0] = 1;
        fn(&ctx);
        return ctx.r[0];
    };
    // The first function given for a Thumb pc is kept (it adds 1).
    NativeFn thumb = native_lookup(guest_symbol("hooked_thumb"), 1);
    ASSERT_NE(thumb, nullptr);
    EXPECT_EQ(run(thumb), 2u);
    // base + size - 4 is the last slot.
    NativeFn last = native_lookup(end - 4, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(run(last), 0xED6E0002u);
    EXPECT_EQ(native_lookup(end, 0), nullptr);
    // The entry at base + 2 does not shadow main at base.
    EXPECT_EQ(native_lookup(m->code_base, 0), entry_in(m, 0, 0)->fn);
    EXPECT_EQ(native_lookup(m->code_base + 2, 0), nullptr);
    // A null function leaves its pc without native code.
    EXPECT_EQ(native_lookup(guest_symbol("guest_only_arm"), 0), nullptr);
}

TEST(NativeLoader, CallTraceHooksFollowTheLoad) {
    env_switch_test_override("TRV_CALL_TRACE", "1000a0,1000b0z,1000c0");
    auto rejected = load_fixture_program("abi2");
    EXPECT_EQ(rejected.status, -1);
    EXPECT_EQ(g_hooks.count.load(), 0u) << "a rejected module registers no hooks";
    auto load = load_fixture_program("ok");
    env_switch_test_clear();
    ASSERT_EQ(load.status, 0);
    ASSERT_EQ(g_hooks.count.load(), 2u);
    EXPECT_EQ(g_hooks.pc[0].load(), 0x1000a0u);
    EXPECT_EQ(g_hooks.pc[1].load(), 0x1000b0u);
    EXPECT_EQ(g_hooks.fn[0].load(), &native_call_trace_hook);
}

} // namespace
