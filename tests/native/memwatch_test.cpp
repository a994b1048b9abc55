// The memory watch: which interpreted accesses are reported, how often, and
// the TRV_WATCH text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "native/interp/interp.h"
#include "native/interp/memwatch.h"
#include "native/interp_oracle.h"

namespace {

// These tests run hand-encoded ARM words through the interpreter one step at a time and compare
// what the memory watch writes to stderr with the exact text expected. A test sets the range with
// watch_env, seeds registers and guest data, then calls run, which stores the words, steps them
// and returns the captured output; line builds the text to compare with. The watch keeps its range
// and the accesses already reported between steps, so the fixture resets it whenever the range
// changes and again at the end. The last test exercises the range parser alone.
constexpr uint32_t kCode = 0x00100000;
constexpr uint32_t kData = 0x00300000;

using kdtest::guest_poke32;

class MemWatch : public ::testing::Test {
protected:
    // Also called by hand between the rows of the access table, so it has to undo everything a row
    // leaves in guest memory and in the watch.
    void SetUp() override {
        ASSERT_TRUE(kdtest::guest_ready());
        std::memset(guest_base + kCode, 0, 0x1000);
        // The cleared window starts 0x100 below kData because some rows read just under it: the
        // word at kData - 2 is ff000000 only if the two bytes before kData are zero.
        std::memset(guest_base + kData - 0x100, 0, 0x200);
        kdtest::context_at(&c, kCode);
        watch_env(nullptr);
    }
    void TearDown() override {
        env_switch_test_clear();
        memwatch_test_reset();
    }
    // Null stands for an unset switch, which turns the watch off. The reset comes after the
    // override so that the next access works from the new text and from an empty list of reported
    // accesses.
    void watch_env(const char *text) {
        env_switch_test_override("TRV_WATCH", text);
        memwatch_test_reset();
    }
    // Runs the words from kCode (one step each) and returns what the watch wrote.
    std::string run(const std::vector<uint32_t> &words, uint32_t at = kCode) {
        uint32_t a = at;
        for (uint32_t w : words) {
            guest_poke32(a, w);
            a += 4;
        }
        c.r[15] = at;
        testing::internal::CaptureStderr();
        // One step for each word, so the words must be straight-line code: a taken branch would
        // leave some of them unexecuted.
        for (size_t i = 0; i < words.size(); i++)
            EXPECT_GE(interp_step(&c), 0);
        return testing::internal::GetCapturedStderr();
    }
    GuestContext c;
};

// The longest result, with "writes" as the verb, is 46 characters, so the buffer holds it with
// room to spare.
std::string line(uint32_t pc, const char *verb, uint32_t addr, uint32_t value) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "watch: pc %08x %s %08x = %08x\n", pc, verb, addr, value);
    return buf;
}

struct AccessRow {
    const char *name;
    const char *env;
    std::vector<uint32_t> words;
    uint32_t r0, r1; // r1 is the base of every row
    std::string want; // relative to kData; pc is kCode
};

TEST_F(MemWatch, ReportsTheAccessesThatTouchTheRange) {
    char lo[16];
    std::snprintf(lo, sizeof lo, "%x", kData);
    // A single address watches the four bytes from it: a byte store at low + 3 is reported, one at
    // low + 4 is not. With 0080ff00 at kData the signed load at kData + 2 fetches 80, and the
    // report shows 80 although the register is sign-extended.
    const AccessRow rows[] = {
        {"byte store at low + 3", lo, {0xE5C10003}, 0x12345678, kData, line(kCode, "writes", kData + 3, 0x12345678)},
        {"byte store at low + 4", lo, {0xE5C10004}, 0x12345678, kData, ""},
        {"word load at low - 2", lo, {0xE5110002}, 0, kData, line(kCode, "reads", kData - 2, 0xFF000000)},
        {"word load at low - 4 does not overlap", lo, {0xE5110004}, 0, kData, ""},
        {"a signed byte load reports the byte zero-extended", lo, {0xE1D100D0}, 0, kData + 2,
         line(kCode, "reads", kData + 2, 0x80)},
        {"a halfword store reports the whole register", lo, {0xE1C100B0}, 0xAABBCCDD, kData,
         line(kCode, "writes", kData, 0xAABBCCDD)},
        {"LDREX is a read", lo, {0xE1910F9F}, 0, kData, line(kCode, "reads", kData, 0x0080FF00)},
        {"STREX is not checked", lo, {0xE1910F9F, 0xE1812F90}, 0, kData, // ldrex; strex r2, r0
         line(kCode, "reads", kData, 0x0080FF00)},
        {"each word of LDM is its own access", "300008", {0xE891001C}, 0, kData,
         line(kCode, "reads", kData + 8, 0x77)},
        {"STM words each have their address", "30000c-300010", {0xE881001E}, 0, kData,
         line(kCode, "writes", kData + 12, 4)},
        {"LDRD is two words", "300004", {0xE1C120D0}, 0, kData, line(kCode, "reads", kData + 4, 0)},
        {"unset: off", nullptr, {0xE5810000}, 0, kData, ""},
        {"outside the range", "400000-400100", {0xE5810000}, 0, kData, ""},
        {"the fetch is a read of the word", "100000", {0xE1A00000}, 0, kData,
         line(kCode, "reads", kCode, 0xE1A00000)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row runs at kCode, where an access reported for an earlier row would now stay
        // silent.
        SetUp();
        watch_env(row.env);
        c.r[0] = row.r0;
        c.r[1] = row.r1;
        c.r[2] = 1;
        c.r[3] = 2;
        // The STM row stores r1 to r4 upwards from kData, so r4 lands at kData + 12, the one word
        // in that row's range, and the report shows 4.
        c.r[4] = 4;
        guest_poke32(kData, 0x0080FF00);
        guest_poke32(kData + 8, 0x77);
        EXPECT_EQ(run(row.words), row.want);
        if (row.words.size() == 2) { // the store-exclusive did store
            // r2 held 1 before the run and STREX writes 0 on success, so the missing write line
            // cannot come from a store that failed.
            EXPECT_EQ(c.r[2], 0u);
        }
    }
}

// One pc can give two lines, a read and a write. By the third run memory holds the 5 stored by the
// first swap, so both of its lines show 5.
TEST_F(MemWatch, EachInstructionOnce) {
    watch_env("300000");
    c.r[0] = 5;
    c.r[1] = kData;
    guest_poke32(kData, 9);
    // swp r2, r0, [r1] twice at the same pc: a read and a write, then silence.
    EXPECT_EQ(run({0xE1012090}), line(kCode, "reads", kData, 9) + line(kCode, "writes", kData, 5));
    EXPECT_EQ(run({0xE1012090}), "");
    // Another pc is new.
    EXPECT_EQ(run({0xE1012090}, kCode + 8), line(kCode + 8, "reads", kData, 5) + line(kCode + 8, "writes", kData, 5));
}

TEST_F(MemWatch, AfterTheKeyListIsFullNewPcsAlwaysReport) {
    watch_env("300000");
    c.r[1] = kData;
    // 256 different loads fill the list.
    for (uint32_t i = 0; i < 256; i++)
        guest_poke32(kCode + 4 * i, 0xE5910000); // ldr r0, [r1]
    c.r[15] = kCode;
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 256; i++)
        ASSERT_EQ(interp_step(&c), 0);
    std::string first = testing::internal::GetCapturedStderr();
    // All 256 loads read the same address, so it is the differing pc that earns each its own line.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 256);
    // A listed pc stays silent; a new one reports every time.
    EXPECT_EQ(run({0xE5910000}, kCode + 4 * 10), "");
    EXPECT_EQ(run({0xE5910000}, kCode + 4 * 300), line(kCode + 1200, "reads", kData, 0));
    EXPECT_EQ(run({0xE5910000}, kCode + 4 * 300), line(kCode + 1200, "reads", kData, 0));
}

TEST_F(MemWatch, SetWatchTakesOverFromTheEnvironment) {
    watch_env("300000");
    // The new range replaces the old one: the load at kData, inside the range from the switch, is
    // now silent.
    interp_set_watch(kData + 0x40, kData + 0x44);
    c.r[1] = kData;
    EXPECT_EQ(run({0xE5910000}), "");
    EXPECT_EQ(run({0xE5910040}, kCode + 4), line(kCode + 4, "reads", kData + 0x40, 0));
}

TEST_F(MemWatch, TheFastStepIsNotWatched) {
    // The range covers code and data, so the silence holds for the instruction fetch as well as
    // for the store.
    watch_env("100000-400000");
    c.r[1] = kData;
    guest_poke32(kCode, 0xE5810000); // str r0, [r1]
    c.r[15] = kCode;
    testing::internal::CaptureStderr();
    EXPECT_EQ(interp_step_fast(&c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The range also covers kData, so a load done before the refusal would show up as a second line.
TEST_F(MemWatch, RefusedInstructionsReportOnlyTheirFetch) {
    watch_env("100000-400000");
    c.r[1] = kData;
    guest_poke32(kCode, 0xE8D10001); // ldm r1, {r0}^
    c.r[15] = kCode;
    testing::internal::CaptureStderr();
    EXPECT_LT(interp_step(&c), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line(kCode, "reads", kCode, 0xE8D10001));
}

TEST(MemWatchText, ParsesAsFarAsItReads) {
    struct Row {
        const char *text;
        uint32_t low, high;
    } rows[] = {
        {"1000", 0x1000, 0x1004},
        {"1000-2000", 0x1000, 0x2000},
        {"0x1000-0X2000", 0x1000, 0x2000},
        {"DeadBeef", 0xDEADBEEF, 0xDEADBEF3},
        {"fffffffe", 0xFFFFFFFE, 0x00000002},
        {"zz", 0, 4},
        {"", 0, 4},
        {"1000-", 0x1000, 0},
        {"1000x", 0x1000, 0x1004},
        {"  1000-  2000", 0x1000, 0x2000},
        {"1000 -2000", 0x1000, 0x1004},
        {"123456789", 0x23456789, 0x2345678D},
        {"1000-zz", 0x1000, 0},
    };
    for (const auto &row : rows) {
        // Neither result starts at an expected value, so a bound the parser fails to write is
        // noticed. Without a dash the high bound is low + 4 modulo 2^32, which makes fffffffe end
        // at 2; of nine digits the last eight remain.
        uint32_t low = 1, high = 1;
        memwatch_parse(row.text, &low, &high);
        EXPECT_EQ(low, row.low) << '"' << row.text << '"';
        EXPECT_EQ(high, row.high) << '"' << row.text << '"';
    }
}

} // namespace
