// The first game's extras at start: the rewrite rows, the code checks of the
// start hooks, and the hooks themselves reached through native_run with the
// fixture module's functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "games/first/kd_patches.h"
#include "games/first/kd_patches_draw_lists.h"
#include "games/first/kd_patches_extras.h"
#include "games/first/kd_patches_guest_calls.h"
#include "native/context.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "main/frame_rate.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "native/hooks.h"
#include "native/interp_ranges.h"
#include "services/mods.h"
#include "tests/support/kd_bench.h"
#include "tests/support/missing_device.h"

using kdtest::KdBench;

namespace {

// Takes a callable so results can leave through its captures, as run() does in several tests.
// GoogleTest allows one stderr capture at a time, so these calls must not be nested.
template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// The rows as the game's code has them and as the extras leave them, typed
// from the game's listing: bits, address, the game's word, the new word.
struct Row {
    // bits is a mask, not an index: a row can serve two extras at once, as 0x42 at 0x4E3430 does
    // for bits 0x02 and 0x40.
    uint32_t bits, address, game, extra;
};
// The order matters to the disassembler test: the one branch, at 0x4E30C8, is the thirteenth row,
// so it lands at offset 0x30 of the binary file and its printed target depends on that place. By
// bit there are 12 rows for 0x01, 6 for 0x02, 2 for 0x40 and 8 for 0x04; with the shared row
// counted once that makes 27.
const std::vector<Row> kRows = {
    {0x02, 0x3F8D40, 0xE59D0088, 0xE3A00001}, {0x02, 0x3F8D44, 0xEBF7D3B1, 0xE5C30000},
    {0x01, 0x3F8E10, 0xE59D0088, 0xE3A00001}, {0x01, 0x3F8E14, 0xEBF7D37D, 0xE5C30000},
    {0x01, 0x3F8E38, 0xE59D0088, 0xE3A00001}, {0x01, 0x3F8E3C, 0xEBF7D373, 0xE5C30000},
    {0x01, 0x3F8E60, 0xE59D0088, 0xE3A00001}, {0x01, 0x3F8E64, 0xEBF7D369, 0xE5C30000},
    {0x02, 0x4D828C, 0xE5D0006C, 0xE3A00001}, {0x02, 0x4DD3F4, 0xE5D0006C, 0xE3A00001},
    {0x02, 0x4E2134, 0xE5D1106C, 0xE3A01001}, {0x42, 0x4E3430, 0xE5D00068, 0xE3A00001},
    {0x40, 0x4E30C8, 0xE92D41F0, 0xEA0000C4}, {0x01, 0x492504, 0xE58D4000, 0xE3A00001},
    {0x01, 0x492508, 0xEBF56DC0, 0xE5C30000}, {0x01, 0x495BC8, 0xE58D4000, 0xE3A00001},
    {0x01, 0x495BCC, 0xEBF5600F, 0xE5C30000}, {0x01, 0x495D54, 0xE58D4000, 0xE3A00001},
    {0x01, 0x495D58, 0xEBF55FAC, 0xE5C30000}, {0x04, 0x10D438, 0xE5D01059, 0xE3A01001},
    {0x04, 0x2707A0, 0xE5D01059, 0xE3A01001}, {0x04, 0x143EF8, 0xE7D00006, 0xE3A00001},
    {0x04, 0x404080, 0xE5D01059, 0xE3A01001}, {0x04, 0x3A83D4, 0xE5D00059, 0xE3A00001},
    {0x04, 0x250448, 0xE5D00059, 0xE3A00001}, {0x04, 0x453468, 0xE5D00059, 0xE3A00001},
    {0x04, 0x473544, 0xE5D00059, 0xE3A00001},
};

// ARM bl from site to target, encoded from the instruction format.
uint32_t bl(uint32_t site, uint32_t target) { return 0xEB000000u | (((target - site - 8) >> 2) & 0xFFFFFFu); }

// The values index kFailLines and kPatchHooks, so all three must keep the same order.
enum Patch { kHardMode, kHeap, kFloor };
// A word that has to match before its patch goes in. One differing word leaves the whole patch
// out, not just the hook next to it.
struct CheckWord {
    Patch patch;
    uint32_t address, word;
};
// 0x704B18 is special here: it is checked like the others, but the heap patch also writes it, from
// 0x03800000 to 0x04000000. Tests that install more than once have to put it back first.
const std::vector<CheckWord> kChecks = {
    {kHardMode, 0x4E346C, bl(0x4E346C, 0x4E40A0)}, {kHardMode, 0x4DD4D0, bl(0x4DD4D0, 0x4E40A0)},
    {kHardMode, 0x4DF37C, bl(0x4DF37C, 0x1913C0)}, {kHardMode, 0x4DDDEC, bl(0x4DDDEC, 0x1913C0)},
    {kHardMode, 0x4DF2D8, bl(0x4DF2D8, 0x1913C0)}, {kHardMode, 0x4E36F8, bl(0x4E36F8, 0x4C1570)},
    {kHardMode, 0x4E3550, bl(0x4E3550, 0x4C1570)}, {kHardMode, 0x4E3894, bl(0x4E3894, 0x4C1570)},
    {kHeap, 0x704B18, 0x03800000},                  {kHeap, 0x108EC8, 0xE5940018},
    {kHeap, 0x51BC00, 0xE2855505},                  {kHeap, 0x51BBD0, 0xE2407507},
    {kHeap, 0x51BC10, bl(0x51BC10, 0x51BB14)},      {kHeap, 0x51BC30, bl(0x51BC30, 0x51BB14)},
    {kFloor, 0x5440AC, 0xE92D5FFF},                 {kFloor, 0x5440DC, 0xE59F02D4},
    {kFloor, 0x5443B8, 0x006E76EC},                 {kFloor, 0x5440E0, 0xE58D0010},
    {kFloor, 0x5440F8, 0xE5900000},                 {kFloor, 0x544104, 0xE350030D},
    {kFloor, 0x5440F0, 0xED8D0AE9},                 {kFloor, 0x5443B0, 0x3DCCCCCD},
    {kFloor, 0x6E76EC, 0x006BAEA8},                 {kFloor, 0x6BAEAC, 0xE2814E39},
    {kFloor, 0x6BAEC4, 0xEC941A02},
};
const char *const kFailLines[] = {
    "kd: Hard Mode from the start: not this game's code, a new file starts on Normal\n",
    "kd: package heap: not this game's code, left at 20 MB\n",
    "kd: floor contacts: not this game's code, the collision keeps its 30 FPS minimum\n",
};
// The hook addresses that each patch adds, so a test can subtract them from the full list when
// that patch is refused.
const std::vector<uint32_t> kPatchHooks[] = {{0x4E40A0, 0x1913C0, 0x4C1570}, {0x51BB14}, {0x5440AC, 0x6BAEA8}};
const char *const kFloorOn = "kd: floor contacts: the collision's minimum follows the frame time above 30 FPS\n";

// The fixture's functions that hold rewritable words, as ARM words.
constexpr uint32_t kRow12Fn = 0x4E3430;
// The limiter compares r0 with 33 and returns 0 below it, 1 from it on: 20 gives 0 and 40 gives 1.
// Its first word, the push, is the one exchanged for the trap word.
constexpr uint32_t kLimiter = 0x156450;
const std::vector<std::pair<uint32_t, uint32_t>> kFunctionWords = {
    {0x4E3434, 0xE12FFF1E}, // bx lr
    {0x156450, 0xE92D4070}, // push {r4, r5, r6, lr}
    {0x156484, 0xE3500021}, // cmp r0, #33
    {0x156488, 0xB3A00000}, // movlt r0, #0
    {0x15648C, 0xE2606021}, // rsb r6, r0, #33
    {0x156490, 0xA3A00001}, // movge r0, #1
    {0x156494, 0xE8BD8070}, // pop {r4, r5, r6, pc}
};

// kAny is the fixture's caller that loads the registers and jumps to a chosen target. kOther is
// the default return address and stands for a caller that the hooks checking lr do not know.
constexpr uint32_t kAny = 0x100040, kOther = 0x100050;
// Five register words from +0x40 end at +0x53, so lr follows directly at +0x54, then the target at
// +0x58. The results go to their own block at +0x60 and do not overwrite the inputs.
constexpr uint32_t kAnyRegs = kdtest::kKdArgs + 0x40, kAnyLr = kdtest::kKdArgs + 0x54;
constexpr uint32_t kAnyTarget = kdtest::kKdArgs + 0x58, kAnyOut = kdtest::kKdArgs + 0x60;

// Mixes whole words over the half-open range from..to. Each step multiplies the running value, so
// the position of a word counts as well as its value; the unsigned overflow wraps and is intended.
uint64_t checksum(const KdBench &b, uint32_t from, uint32_t to) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t a = from; a < to; a += 4)
        h = (h ^ b.get(a)) * 1099511628211ull;
    return h;
}

// Every code word but the rows'.
uint64_t outside_rows(const KdBench &b) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t a = 0x100000; a < 0x800000; a += 4) {
        // A row's word is fed in as 0 instead of being skipped, so the sum is the same whether or
        // not the rows were rewritten, while a change at another address in the range still shows.
        bool row = std::any_of(kRows.begin(), kRows.end(), [a](const Row &r) { return r.address == a; });
        h = (h ^ (row ? 0 : b.get(a))) * 1099511628211ull;
    }
    return h;
}

// Base for the tests that start from the game's unchanged words. The mask and the randomizer flag
// are globals that outlive a test, so SetUp keeps their values and TearDown puts them back.
struct KdExtras : testing::Test {
    KdBench bench;
    uint32_t mask = 0;
    uint8_t randomizer = 0;
    void SetUp() override {
        mask = ExtrasMask.load();
        randomizer = mods_randomizer_active.load();
        mods_randomizer_active.store(0);
        env_switch_test_clear();
        native_interp_ranges_test_reset();
        kd_draw_lists_test_reset();
        kd_extras_test_reset();
        for (const Row &r : kRows)
            bench.put(r.address, r.game);
        for (const CheckWord &c : kChecks)
            bench.put(c.address, c.word);
        bench.words(kdtest::kKdDrawListWords);
        bench.words(kFunctionWords);
        // Fills the twelve words between the limiter's push at 0x156450 and its compare at
        // 0x156484 with instructions that do nothing, so the interpreter can run from the entry to
        // the pop.
        for (uint32_t a = 0x156454; a < 0x156484; a += 4)
            bench.put(a, 0xE1A00000); // mov r0, r0
        // Loaded after the words are in place. A fatal failure here makes GoogleTest skip the test
        // body.
        ASSERT_TRUE(bench.load_module());
    }
    void TearDown() override {
        ExtrasMask.store(mask);
        mods_randomizer_active.store(randomizer);
        env_switch_test_clear();
        native_interp_ranges_test_reset();
        kd_draw_lists_test_reset();
        kd_extras_test_reset();
    }
    std::string apply(uint32_t m) {
        ExtrasMask.store(m);
        return stderr_of([] { kd_apply_extras(); });
    }
    // The lines of kd_install_hooks without the interpreter's count line.
    std::string install() {
        // Splits the output into lines, and takes a last line without a newline as it is.
        std::string all = stderr_of([] { kd_install_hooks(); }), kept;
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            end = end == std::string::npos ? all.size() : end + 1;
            std::string line = all.substr(at, end - at);
            // rfind with position 0 is a starts-with test. The 33 is part of the prefix, so a line
            // with another count is kept and breaks the exact comparison in the callers.
            if (line.rfind("native: 33 of the extras' instructions: ", 0) != 0)
                kept += line;
            at = end;
        }
        return kept;
    }
    // The hook addresses in table order, which is the order of installation. The tests compare
    // that order too, not just the set.
    std::vector<uint32_t> hooked() const {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < g_hooks.count.load(); i++)
            out.push_back(g_hooks.pc[i].load());
        return out;
    }
    // Through the fixture's caller: r0-r4 and lr into the target; the
    // registers as the return point saw them.
    std::vector<uint32_t> run(uint32_t target, std::vector<uint32_t> regs, uint32_t lr = kOther) {
        // Missing registers become 0, so a test lists just the leading ones it cares about; a list
        // longer than five is cut.
        regs.resize(5, 0);
        for (uint32_t i = 0; i < 5; i++)
            bench.put(kAnyRegs + 4 * i, regs[i]);
        bench.put(kAnyLr, lr);
        bench.put(kAnyTarget, target);
        // Marks the result words first, so a run that never reaches the return point cannot pass
        // with the results of an earlier run.
        for (uint32_t i = 0; i < 5; i++)
            bench.put(kAnyOut + 4 * i, 0xDEADBEEF);
        GuestContext ctx = bench.call(kAny);
        EXPECT_EQ(ctx.r[15], KD_RETURN_TO_HOST);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < 5; i++)
            out.push_back(bench.get(kAnyOut + 4 * i));
        return out;
    }
};

TEST_F(KdExtras, RewritesTheRowsOfTheExtrasThatFit) {
    // log is the exact text expected; written_bits picks the rows that must hold the new word
    // afterwards. It is smaller than mask when an extra is refused.
    struct Case {
        const char *name;
        uint32_t mask;
        uint32_t broken; // a row's address given another word, 0 none
        bool randomizer_code;
        const char *log;
        uint32_t written_bits; // rows sharing these bits end up rewritten
    };
    // An extra is applied whole or not at all. With 0x4E3430 changed, mask 0x42 writes nothing,
    // because both extras need that row. With 0x495D58 changed, mask 0x03 loses all 12 gallery
    // rows but still writes the 6 of Amalgam Mode.
    const Case cases[] = {
        {"none", 0x00, 0, false, "kd: extras : 0 instructions rewritten\n", 0},
        {"all four", 0x47, 0, false,
         "kd: extras [galleries][Amalgam Mode][Hard Mode][Amalgam suit]: 27 instructions rewritten\n", 0x47},
        {"cheats only", 0x38, 0, false, "kd: extras : 0 instructions rewritten\n", 0},
        {"row 12 blocks both", 0x42, 0x4E3430, false,
         "kd: patch at 004e3430 does not fit this program (e5d00078)\nkd: extras : 0 instructions rewritten\n", 0},
        {"a gallery row", 0x03, 0x495D58, false,
         "kd: patch at 00495d58 does not fit this program (ebf55fbc)\n"
         "kd: extras [Amalgam Mode]: 6 instructions rewritten\n",
         0x02},
        {"hard mode alone", 0x40, 0, false, "kd: extras [Hard Mode]: 2 instructions rewritten\n", 0x40},
        {"randomizer", 0x05, 0, true,
         "kd: randomizer code found: the Amalgam suit setting stays off\n"
         "kd: extras [galleries]: 12 instructions rewritten\n",
         0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have set the flag or rewritten rows, so both start afresh here.
        mods_randomizer_active.store(0);
        for (const Row &r : kRows)
            bench.put(r.address, r.game);
        // One flipped bit gives a word that is neither the game's nor the extra's: 0xE5D00068
        // becomes 0xE5D00078, the value quoted in the log.
        if (c.broken)
            bench.put(c.broken, bench.get(c.broken) ^ 0x10);
        // A call to 0x1EDC10 in place of the suit's row at 0x404080 is what kd_apply_extras
        // recognises as randomizer code.
        if (c.randomizer_code)
            bench.put(0x404080, bl(0x404080, 0x1EDC10));
        // Taken after the case's own changes, so a later difference can come only from
        // kd_apply_extras.
        uint64_t outside = outside_rows(bench);
        EXPECT_EQ(apply(c.mask), c.log);
        for (const Row &r : kRows) {
            uint32_t want = r.game;
            // This comes first: a row that was rewritten must hold the new word. The other two
            // branches cover rows that must still hold what the case put there.
            if (r.bits & c.written_bits)
                want = r.extra;
            else if (r.address == c.broken)
                want = r.game ^ 0x10;
            else if (c.randomizer_code && r.address == 0x404080)
                want = bl(0x404080, 0x1EDC10);
            EXPECT_EQ(bench.get(r.address), want) << std::hex << r.address;
        }
        // The flag was cleared at the start of the case, so a 1 here was set by kd_apply_extras
        // itself.
        EXPECT_EQ(mods_randomizer_active.load(), c.randomizer_code ? 1 : 0);
        EXPECT_EQ(outside_rows(bench), outside);
    }
    // A set flag is not announced again and still keeps the suit's rows.
    for (const Row &r : kRows)
        bench.put(r.address, r.game);
    // The last case left the flag at 1. The rows are the game's again, with no randomizer call in
    // them, so the flag alone holds the suit back.
    EXPECT_EQ(apply(0x04), "kd: extras : 0 instructions rewritten\n");
    EXPECT_EQ(bench.get(0x10D438), 0xE5D01059u);

    // The second game: nothing read or written.
    kd_first_game.store(0);
    EXPECT_EQ(apply(0x47), "");
    EXPECT_EQ(bench.get(0x10D438), 0xE5D01059u);
    kd_first_game.store(1);
}

TEST_F(KdExtras, TheRowWordsMeanWhatTheirNamesSay) {
    // The new words through an ARM disassembler nobody here wrote.
    std::string bin = testing::TempDir() + "kd_extras_rows.bin";
    // Raw words without a header: objdump then numbers them from 0, four bytes apart, in the order
    // of kRows.
    FILE *f = std::fopen(bin.c_str(), "wb");
    ASSERT_TRUE(f);
    for (const Row &r : kRows)
        std::fwrite(&r.extra, 4, 1, f);
    std::fclose(f);
    // The binary format carries no machine type, so -marm names it, and -D disassembles the data
    // as code. Standard error is joined in so that the shell's or objdump's message reaches the
    // report below.
    std::string cmd = "arm-none-eabi-objdump -D -b binary -marm " + bin + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    // Not 0 both when the shell cannot find the program and when objdump fails.
    int status = pclose(p);
    std::remove(bin.c_str());
    if (status != 0)
        KDTEST_MISSING("arm-none-eabi-objdump cannot read the rows: " + out);
    // One line per word, in order: "   30:\tea0000c4 \tb\t0x348".
    std::vector<std::string> lines;
    size_t at = 0;
    // A colon followed by a tab marks an instruction line, which leaves objdump's headings out.
    // The text kept starts after the tab, with the word itself.
    while ((at = out.find(":\t", at)) != std::string::npos) {
        size_t end = out.find('\n', at);
        lines.push_back(out.substr(at + 2, end - at - 2));
        at = end;
    }
    ASSERT_EQ(lines.size(), kRows.size()) << out;
    // What is not one of the three named words must be the branch. Its offset field is 0xC4
    // instructions, 0x310 bytes, counted from 8 past the branch: 0x30 + 8 + 0x310 = 0x348.
    for (size_t i = 0; i < kRows.size(); i++) {
        const char *want = kRows[i].extra == 0xE3A00001   ? "mov\tr0, #1"
                           : kRows[i].extra == 0xE3A01001 ? "mov\tr1, #1"
                           : kRows[i].extra == 0xE5C30000 ? "strb\tr0, [r3]"
                                                          : "b\t0x348"; // 0x4E33E0 from 0x4E30C8, here at 0x30
        EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
    }
}

TEST_F(KdExtras, EachCheckWordLeavesItsPatchOut) {
    ExtrasMask.store(0);
    // The order of installation: three hooks for Hard Mode, one for the heap, two for the floor
    // contacts, then the two for the draw lists.
    const std::vector<uint32_t> all = {0x4E40A0, 0x1913C0, 0x4C1570, 0x51BB14, 0x5440AC, 0x6BAEA8, 0x58AC30, 0x58B4EC};
    EXPECT_EQ(install(), "kd: floor contacts: the collision's minimum follows the frame time above 30 FPS\n");
    EXPECT_EQ(hooked(), all);
    // The heap word grows by 0x800000, which is 8 MB.
    EXPECT_EQ(bench.get(0x704B18), 0x04000000u);

    for (const CheckWord &c : kChecks) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        // Each round needs an empty table and the game's own heap word, because the install before
        // it has filled the one and may have raised the other.
        hook_table_test_reset();
        bench.put(0x704B18, 0x03800000);
        // For a bl word the lowest bit is flipped: it stays a bl but goes to the next or previous
        // instruction, so the check must compare the target and not just the kind of instruction.
        // Other words change in bit 8.
        bench.put(c.address, c.word ^ (c.word >> 24 == 0xEB ? 0x1 : 0x100));
        uint64_t before = checksum(bench, 0x100000, 0x800000);
        std::string want = kFailLines[c.patch];
        // The patches are independent: the floor line still appears when the Hard Mode or heap
        // check fails.
        if (c.patch != kFloor)
            want += kFloorOn;
        EXPECT_EQ(install(), want);
        std::vector<uint32_t> left;
        for (uint32_t a : all)
            if (std::find(kPatchHooks[c.patch].begin(), kPatchHooks[c.patch].end(), a) == kPatchHooks[c.patch].end())
                left.push_back(a);
        EXPECT_EQ(hooked(), left);
        // When another patch is refused, the heap still grows, so its word is checked and put back
        // before the checksum. When the heap is the one refused, nothing is put back: the checksum
        // must match as memory stands.
        if (c.patch != kHeap) {
            EXPECT_EQ(bench.get(0x704B18), 0x04000000u);
            bench.put(0x704B18, 0x03800000);
        }
        EXPECT_EQ(checksum(bench, 0x100000, 0x800000), before);
        bench.put(0x704B18, 0x03800000);
        bench.put(c.address, c.word);
    }
}

// Fills table slots; the addresses given to it are never run here.
void nothing_hook(GuestContext *) {}

TEST_F(KdExtras, AFullTableLeavesTheHeapWordAndTheSecondFloorHook) {
    ExtrasMask.store(0);
    // Room for the Hard Mode hooks only: the heap word stays, no floor line.
    for (uint32_t i = 0; i + 3 < kMaxHooks; i++)
        ASSERT_EQ(hook_add(0x200000 + 4 * i, nothing_hook), 1);
    // The three free slots go to Hard Mode. The heap hook finds none, and its word is written only
    // together with the hook, so it must still be 0x03800000.
    EXPECT_EQ(install(), "kd: level pieces: no room for the hooks, the 3DS's budget of 300 stays\n");
    EXPECT_EQ(bench.get(0x704B18), 0x03800000u);
    // Room for one more than Hard Mode's: the heap hook and word, then no
    // floor hook at all.
    hook_table_test_reset();
    for (uint32_t i = 0; i + 5 < kMaxHooks; i++)
        ASSERT_EQ(hook_add(0x200000 + 4 * i, nothing_hook), 1);
    EXPECT_EQ(install(), "kd: level pieces: no room for the hooks, the 3DS's budget of 300 stays\n");
    EXPECT_EQ(bench.get(0x704B18), 0x04000000u);
    // Of the five free slots Hard Mode takes three, the heap one and the first floor hook the
    // last. The second floor hook finds no room, so the line announcing the floor change is
    // missing from the output.
    std::vector<uint32_t> h = hooked();
    EXPECT_EQ(std::vector<uint32_t>(h.end() - 5, h.end()),
              (std::vector<uint32_t>{0x4E40A0, 0x1913C0, 0x4C1570, 0x51BB14, 0x5440AC}));
}

TEST_F(KdExtras, NoContactFixKeepsTheGamesMinimum) {
    env_switch_test_override("TRV_NO_CONTACT_FIX", "");
    EXPECT_EQ(install(), "kd: floor contacts: the game's 0.1 minimum at every frame rate (TRV_NO_CONTACT_FIX)\n");
    // Only the two floor hooks are absent; the others keep their order.
    EXPECT_EQ(hooked(), (std::vector<uint32_t>{0x4E40A0, 0x1913C0, 0x4C1570, 0x51BB14, 0x58AC30, 0x58B4EC}));
}

TEST_F(KdExtras, RewrittenWordsTakeEffectOnTheInterpreter) {
    constexpr uint32_t object = kdtest::kKdHeap + 0x100;
    // The function at 0x4E3430 loads the byte at r0 + 0x68, so this 0 is its result until the row
    // is rewritten to load 1.
    bench.put(object + 0x68, 0); // Hard Mode not unlocked in the save
    // Natively, before anything: the game's own load.
    EXPECT_EQ(run(kRow12Fn, {object})[0], 0u);
    EXPECT_EQ(run(kLimiter, {20})[0], 0u);

    // Written but not handed over: the native code still does the old thing.
    apply(0x40);
    // Guest memory has the new word, but the module's function was translated beforehand and does
    // not read it.
    ASSERT_EQ(bench.get(kRow12Fn), 0xE3A00001u);
    EXPECT_EQ(run(kRow12Fn, {object})[0], 0u);

    // The install hands the functions with rewritable words to the interpreter, which reads each
    // word from guest memory when it gets there.
    install();
    EXPECT_EQ(run(kRow12Fn, {object})[0], 1u);
    // A cheat switching the row back is seen at once.
    guest_word(kRow12Fn).store(0xE5D00068);
    EXPECT_EQ(run(kRow12Fn, {object})[0], 0u);

    // The limiter at 30 and at 60 frames per second (cmp r0, #16).
    EXPECT_EQ(run(kLimiter, {20})[0], 0u);
    EXPECT_EQ(run(kLimiter, {40})[0], 1u);
    // With the limit at 16 instead of 33, the same argument 20 now gives 1 while 10 still gives 0.
    guest_word(0x156484).store(0xE3500010);
    EXPECT_EQ(run(kLimiter, {20})[0], 1u);
    EXPECT_EQ(run(kLimiter, {10})[0], 0u);
}

TEST_F(KdExtras, PackageHeapGrowsForItsTwoCallersOnly) {
    install();
    std::string line;
    std::vector<uint32_t> out;
    // r1 and r2 are the start and the end of the heap. The return address 0x51BC14 follows the bl
    // at 0x51BC10, and for it the end moves up by 0x800000, turning 20 MB into 28.
    line = stderr_of([&] { out = run(0x51BB14, {0, 0x10000000, 0x11400000}, 0x51BC14); });
    EXPECT_EQ(line, "kd: package heap 10000000-11c00000 (28 MB, 8 MB more for the Amalgam suit switched in play)\n");
    EXPECT_EQ(out[1], 0x10000000u);
    EXPECT_EQ(out[2], 0x11C00000u);
    // The second caller, returning to 0x51BC34, has its start moved up by the same 8 MB while its
    // end stays, and no line is written.
    line = stderr_of([&] { out = run(0x51BB14, {0, 0x10000000, 0x11400000}, 0x51BC34); });
    EXPECT_EQ(line, "");
    EXPECT_EQ(out[1], 0x10800000u);
    EXPECT_EQ(out[2], 0x11400000u);
    line = stderr_of([&] { out = run(0x51BB14, {0, 0x10000000, 0x11400000}, kOther); });
    EXPECT_EQ(line, "");
    EXPECT_EQ(out[1], 0x10000000u);
    EXPECT_EQ(out[2], 0x11400000u);
}

// The distance between two floats in steps of the last bit. It works by comparing the bit patterns
// as integers, which is right for values of the same sign; those compared here are positive.
uint32_t ulps(float a, float b) {
    int32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return static_cast<uint32_t>(std::abs(x - y));
}

TEST_F(KdExtras, FloorContactMinimumFollowsTheFrameTime) {
    install();
    constexpr uint32_t time_at = kdtest::kKdHeap + 0x40, body = kdtest::kKdHeap + 0x1000;
    struct Case {
        uint32_t time_pointer;
        float t, want;
    };
    // At 1/60 and 1/120 the expected value is 0.1 * (t * 30) squared: a half squared gives 0.025,
    // a quarter squared 0.00625. A time of 0.03, 1/30 or 0 keeps 0.1, and so does a time pointer
    // that is too low or unmapped.
    const Case cases[] = {
        {time_at, 1.0f / 60, 0.025f}, {time_at, 1.0f / 120, 0.00625f}, {time_at, 0.03f, 0.1f},
        {time_at, 1.0f / 30, 0.1f},   {time_at, 0.0f, 0.1f},           {0x80000, 1.0f / 60, 0.1f},
        {0x3000000, 1.0f / 60, 0.1f}, // unmapped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        bench.putf(time_at, c.t);
        bench.putf(body + 916, 0.1f);
        // The order matters: the first hook takes the frame time through the pointer in r2, and
        // the second, which is given only the body in r1, works with the time noted there.
        run(0x5440AC, {0, 0, c.time_pointer});
        run(0x6BAEA8, {0, body});
        EXPECT_LE(ulps(bench.getf(body + 916), c.want), 1u) << bench.getf(body + 916);
    }
    // A minimum the game already changed, and a body below the data, stay.
    bench.putf(time_at, 1.0f / 60);
    run(0x5440AC, {0, 0, time_at});
    // The second hook acts only on a field that still holds 0.1, so 0.2 must survive although the
    // frame time would call for a smaller minimum.
    bench.putf(body + 916, 0.2f);
    run(0x6BAEA8, {0, body});
    EXPECT_EQ(bench.getf(body + 916), 0.2f);
    run(0x6BAEA8, {0, 0x1000});
    EXPECT_EQ(bench.get(0x1000 + 916), 0u);
}

TEST_F(KdExtras, HardModeHooksActOnlyForTheirCallers) {
    install();
    // object + 3920 -> a, a + 340 -> b, byte b + 84: 0 while locked.
    constexpr uint32_t object = kdtest::kKdHeap + 0x2000, a = kdtest::kKdHeap + 0x4000,
                       b = kdtest::kKdHeap + 0x5000;
    bench.put(object + 3920, a);
    bench.put(a + 340, b);
    bench.put(b + 84, 0);
    bench.put(0x707AD4, 77);
    // Locked needs the whole chain to be readable. A bad object or a link into unmapped memory
    // gives 0, the same answer as unlocked, so the hooks then leave the game alone.
    EXPECT_EQ(kd_hard_mode_locked(object), 1);
    EXPECT_EQ(kd_hard_mode_locked(0x1000), 0);
    bench.put(a + 340, 0x3000000);
    EXPECT_EQ(kd_hard_mode_locked(object), 0);
    bench.put(a + 340, b);

    // The menu: 42 with state 14 moves to 40; 18 with state 42 becomes 13.
    bench.put(object + 312, 14);
    // r1 carries the requested value and object + 312 the current state. The hook changes that
    // state itself here, whereas for 18 it changes r1 and lets the game's function go on with it.
    run(0x4E40A0, {object, 42, 0, 0});
    EXPECT_EQ(bench.get(object + 312), 40u);
    bench.put(object + 312, 14);
    run(0x4E40A0, {object, 42, 0, 1}); // r3 not 0
    EXPECT_EQ(bench.get(object + 312), 14u);
    bench.put(object + 312, 42);
    EXPECT_EQ(run(0x4E40A0, {object, 18, 0, 0})[1], 13u);
    bench.put(b + 84, 1); // unlocked
    EXPECT_EQ(run(0x4E40A0, {object, 18, 0, 0})[1], 18u);
    bench.put(b + 84, 0);

    // The choice: r1 becomes the word at 0x707AD4 for the three callers.
    for (uint32_t lr : {0x4DDDF0u, 0x4DF2DCu, 0x4DF380u})
        EXPECT_EQ(run(0x1913C0, {0, 5, 0, 0, object}, lr)[1], 77u);
    // The three addresses above are those right after the checked bl words, such as 0x4DDDEC + 4.
    // With another return address r1 must come through as it was.
    EXPECT_EQ(run(0x1913C0, {0, 5, 0, 0, object}, kOther)[1], 5u);

    // The unlock: the byte at r0 + 3996 and r3 for the three callers.
    for (uint32_t lr : {0x4E3554u, 0x4E36FCu, 0x4E3898u}) {
        // Cleared in each round, so the 1 has to come from this caller and not from the one
        // before.
        guest_base[object + 3996] = 0;
        EXPECT_EQ(run(0x4C1570, {object, 0, 0, 0}, lr)[3], 1u);
        EXPECT_EQ(guest_base[object + 3996], 1);
    }
    guest_base[object + 3996] = 0;
    EXPECT_EQ(run(0x4C1570, {object, 0, 0, 0}, kOther)[3], 0u);
    EXPECT_EQ(guest_base[object + 3996], 0);
}

} // namespace

namespace {

// tests/games: arm-none-eabi-as of
//   logger: ldr r2, log_at; ldr r3, [r2]; add ip, r2, #4; add ip, ip, r3, lsl #4
//           str r0, [ip]; str r1, [ip, #4]; vmov r0, s0; str r0, [ip, #8]
//           str sp, [ip, #12]; add r3, r3, #1; str r3, [r2]
//           mvn r4, #0; mov r5, r4; vmov s0, r4; bx lr        (clobbers on purpose)
//   log_at: .word 0x00FD0000
//   thumb_logger (Thumb): ldr r2, tlog_at; str r0, [r2]; str r1, [r2, #4]; bx lr
//   tlog_at: .word 0x00FD1000
constexpr uint32_t kLogger = 0x600000, kThumbLogger = 0x600041;
// The log is a count word followed by entries of 16 bytes: r0, r1, the bits of s0, and sp.
constexpr uint32_t kLog = 0xFD0000, kThumbLog = 0xFD1000;
// The logger spoils r4, r5 and s0 on its way out, so a context that is not fully restored after a
// call shows in the tests.
const std::vector<std::pair<uint32_t, uint32_t>> kLoggerWords = {
    {0x600000, 0xE59F2034}, {0x600004, 0xE5923000}, {0x600008, 0xE282C004}, {0x60000C, 0xE08CC203},
    {0x600010, 0xE58C0000}, {0x600014, 0xE58C1004}, {0x600018, 0xEE100A10}, {0x60001C, 0xE58C0008},
    {0x600020, 0xE58CD00C}, {0x600024, 0xE2833001}, {0x600028, 0xE5823000}, {0x60002C, 0xE3E04000},
    {0x600030, 0xE1A05004}, {0x600034, 0xEE004A10}, {0x600038, 0xE12FFF1E}, {0x60003C, kLog},
    {0x600040, 0x60104A01}, {0x600044, 0x47706051}, {0x600048, kThumbLog},
};

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Builds on the installed state of KdExtras: the limiter has to be interpreted, or the trap word
// in guest memory would never be met.
struct KdGuestCalls : KdExtras {
    void SetUp() override {
        KdExtras::SetUp();
        kd_guest_calls_forget();
        bench.words(kLoggerWords);
        // 0x2000 bytes cover the thumb log at +0x1000 and also the 400 entries the thread test can
        // write, which need 4 + 400 * 16 = 6404 bytes and run past +0x1000.
        for (uint32_t a = kLog; a < kLog + 0x2000; a += 4)
            bench.put(a, 0);
        bench.put(kThumbLog, 0);
        bench.put(kThumbLog + 4, 0);
        install();
    }
    void TearDown() override {
        kd_guest_calls_forget();
        KdExtras::TearDown();
    }
    // The limiter called with r0 = 20 (below its limit of 33): 0 back.
    uint32_t limiter() {
        // Goes through native_run, so a pending trap is taken on the way. A 0 back means that the
        // limiter itself still ran to its end afterwards.
        uint32_t r0 = 0;
        stderr_of([&] { r0 = run(kLimiter, {20})[0]; });
        return r0;
    }
    uint32_t logged() const { return bench.get(kLog); }
    // Skips the count word, then entry times 16 bytes; field 0 is r0, 1 is r1, 2 the bits of s0
    // and 3 sp.
    uint32_t log(uint32_t entry, uint32_t field) const { return bench.get(kLog + 4 + 16 * entry + 4 * field); }
};

TEST_F(KdGuestCalls, TwoCallsRunInOrderAtOneTrapFromTheSameContext) {
    ASSERT_EQ(bench.get(kLimiter), kKdLimiterWord);
    kd_queue_guest_call({kLogger, 1, 2, bits_of(1.5f)});
    // Queueing the first call already exchanges the limiter's push for the trap word; the second
    // call finds it there.
    EXPECT_EQ(bench.get(kLimiter), kKdTrapWord);
    kd_queue_guest_call({kLogger, 3, 4, bits_of(-2.5f)});
    EXPECT_EQ(limiter(), 0u);
    // One trap empties the whole queue and puts the push back, so the next frame costs no trap.
    EXPECT_EQ(bench.get(kLimiter), kKdLimiterWord);
    EXPECT_EQ(kd_guest_calls_queued(), 0u);
    ASSERT_EQ(logged(), 2u);
    EXPECT_EQ(log(0, 0), 1u);
    EXPECT_EQ(log(0, 1), 2u);
    EXPECT_EQ(log(0, 2), bits_of(1.5f));
    EXPECT_EQ(log(1, 0), 3u);
    EXPECT_EQ(log(1, 1), 4u);
    EXPECT_EQ(log(1, 2), bits_of(-2.5f));
    // The trap stands in for the limiter's push: sp is still the caller's.
    EXPECT_EQ(log(0, 3), 0x0FFFF000u - 64);
    // Equal stack pointers show that the second call starts from the trapped context again and not
    // from what the first one left.
    EXPECT_EQ(log(1, 3), log(0, 3));
    // Nothing queued: the next frame runs no call.
    EXPECT_EQ(limiter(), 0u);
    EXPECT_EQ(logged(), 2u);
}

TEST_F(KdGuestCalls, TheTrappedContextIsByteForByteTheSame) {
    GuestContext ctx;
    native_context_init(&ctx, kLimiter);
    // Distinct values in the registers, so a swapped or lost one cannot go unnoticed. sp is set
    // apart afterwards, to an address that is a multiple of 4 but not of 8.
    for (int i = 0; i < 15; i++)
        ctx.r[i] = 0x11111111u * static_cast<uint32_t>(i);
    ctx.r[13] = 0x0FFF0004;
    for (int i = 0; i < 32; i++)
        ctx.s[i] = static_cast<float>(i) + 0.5f;
    ctx.fpscr = 0x03000000;
    GuestContext before;
    // Copied as raw bytes, padding included, so that memcmp can compare the whole structure.
    std::memcpy(&before, &ctx, sizeof ctx);
    static_assert(sizeof(GuestContext) == 360);
    kd_queue_guest_call({kLogger, 5, 6, bits_of(7.0f)});
    kd_queue_guest_call({kThumbLogger, 8, 9, 0});
    // 0 means handled. The pc stays at the limiter, so the push that is back in place runs next.
    EXPECT_EQ(kd_limiter_trap(&ctx), 0);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    EXPECT_EQ(logged(), 1u);
    EXPECT_EQ(log(0, 3), 0x0FFEFFC0u); // (0x0FFF0004 - 64) rounded down to 8
    EXPECT_EQ(bench.get(kThumbLog), 8u);
    EXPECT_EQ(bench.get(kThumbLog + 4), 9u);
}

TEST_F(KdGuestCalls, AThumbAddressStartsInThumbState) {
    // The entry 0x600041 is odd: bit 0 selects Thumb state and the code itself starts at 0x600040.
    // Run as ARM, these halfwords would not write the two log words.
    kd_queue_guest_call({kThumbLogger, 0xAB, 0xCD, 0});
    EXPECT_EQ(limiter(), 0u);
    EXPECT_EQ(bench.get(kThumbLog), 0xABu);
    EXPECT_EQ(bench.get(kThumbLog + 4), 0xCDu);
    EXPECT_EQ(logged(), 0u);
}

TEST_F(KdGuestCalls, CancellingKeepsTheOthersAndTheLastTakesTheTrap) {
    kd_queue_guest_call({kLogger, 1, 0, 0});
    kd_queue_guest_call({kThumbLogger, 2, 0, 0});
    kd_queue_guest_call({kLogger, 3, 0, 0});
    // Cancelling goes by address and takes out each call to it, here the first and the third. The
    // trap stays while one call is left.
    kd_cancel_guest_calls(kLogger);
    EXPECT_EQ(kd_guest_calls_queued(), 1u);
    EXPECT_EQ(bench.get(kLimiter), kKdTrapWord);
    kd_cancel_guest_calls(kThumbLogger);
    EXPECT_EQ(bench.get(kLimiter), kKdLimiterWord);
    EXPECT_EQ(limiter(), 0u);
    EXPECT_EQ(logged(), 0u);
    EXPECT_EQ(bench.get(kThumbLog), 0u);
}

TEST_F(KdGuestCalls, AForeignWordIsNeverReplaced) {
    bench.put(kLimiter, 0xE92D4FF0); // another version's push
    kd_queue_guest_call({kLogger, 1, 0, 0});
    // The call is queued all the same, but the limiter's word is exchanged only if it is the known
    // push. Without the trap word there the handler answers -1.
    EXPECT_EQ(kd_guest_calls_queued(), 1u);
    EXPECT_EQ(bench.get(kLimiter), 0xE92D4FF0u);
    GuestContext ctx;
    native_context_init(&ctx, kLimiter);
    EXPECT_EQ(kd_limiter_trap(&ctx), -1);
    kd_cancel_guest_calls(kLogger);
    EXPECT_EQ(bench.get(kLimiter), 0xE92D4FF0u);
    EXPECT_EQ(logged(), 0u);
}

TEST_F(KdGuestCalls, TheHandlerDeclinesWhatIsNotItsTrap) {
    kd_queue_guest_call({kLogger, 1, 0, 0});
    struct Case {
        const char *name;
        uint32_t pc, thumb;
        int game;
    };
    // Each case differs from a valid trap in one thing: the pc, the instruction set or the game.
    // Refusing must leave the context, the trap word and the queue as they were.
    const Case cases[] = {{"another pc", kLimiter + 4, 0, 1}, {"thumb", kLimiter, 1, 1}, {"second game", kLimiter, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GuestContext ctx;
        native_context_init(&ctx, c.pc);
        ctx.thumb = c.thumb;
        kd_first_game.store(c.game);
        GuestContext before;
        std::memcpy(&before, &ctx, sizeof ctx);
        EXPECT_EQ(kd_limiter_trap(&ctx), -1);
        // Set back before the checks, since TearDown and later tests expect the first game.
        kd_first_game.store(1);
        EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
        EXPECT_EQ(bench.get(kLimiter), kKdTrapWord);
        EXPECT_EQ(kd_guest_calls_queued(), 1u);
    }
    EXPECT_EQ(logged(), 0u);
}

TEST_F(KdGuestCalls, ATrapWordFromALoadedStateRunsNothing) {
    kd_queue_guest_call({kLogger, 1, 0, 0});
    kd_state_loaded(); // the state's memory may have the trap word: it stays
    EXPECT_EQ(kd_guest_calls_queued(), 0u);
    EXPECT_EQ(bench.get(kLimiter), kKdTrapWord);
    // The trap is taken with an empty queue: it runs no call, but still puts the push back, and
    // the limiter returns its own result.
    EXPECT_EQ(limiter(), 0u);
    EXPECT_EQ(bench.get(kLimiter), kKdLimiterWord);
    EXPECT_EQ(logged(), 0u);
}

TEST_F(KdGuestCalls, WithoutTheHandOverTheNativeLimiterNeverTraps) {
    // A module whose limiter stays native never reads the trap word: the
    // call waits. (This is why the limiter's function is interpreted.)
    ASSERT_TRUE(bench.load_module());
    // Loading the module again undoes the hand-over made by install(). The trap word is written to
    // guest memory, where the native limiter does not look.
    kd_queue_guest_call({kLogger, 1, 0, 0});
    EXPECT_EQ(limiter(), 0u);
    EXPECT_EQ(logged(), 0u);
    EXPECT_EQ(kd_guest_calls_queued(), 1u);
}

} // namespace

namespace {

TEST_F(KdExtras, TheSecondGameNeverTouchesTheGamesPages) {
    kd_first_game.store(0);
    ExtrasMask.store(0x47);
    // With the pages closed, a single read or write in the code region ends the process, so
    // reaching the checks is part of the proof. The mask asks for all four extras to give the
    // calls a reason to look.
    ASSERT_EQ(mprotect(guest_base + kdtest::kKdCodeRegion, kdtest::kKdCodeRegionSize, PROT_NONE), 0);
    std::string out = stderr_of([] {
        kd_apply_extras();
        kd_install_hooks();
    });
    GuestContext ctx;
    native_context_init(&ctx, kKdLimiterEntry);
    int trap = kd_limiter_trap(&ctx);
    // Opened again before the first check, because TearDown and later tests work on these pages.
    ASSERT_EQ(mprotect(guest_base + kdtest::kKdCodeRegion, kdtest::kKdCodeRegionSize, PROT_READ | PROT_WRITE), 0);
    kd_first_game.store(1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(trap, -1);
    EXPECT_EQ(g_hooks.count.load(), 0u);
}

} // namespace

namespace {

using KdGuestCallThreads = KdGuestCalls;

// The game's thread runs the limiter frame after frame while the main thread
// queues and cancels: every call runs at most once, whole, and the word at
// the limiter is its own or the trap, nothing else.
TEST_F(KdGuestCallThreads, AGuestThreadTrapsWhileTheMainThreadQueuesAndCancels) {
    // Written once, before the thread starts: the game thread then calls bench.call directly, as
    // run() would rewrite these words for each frame.
    bench.put(kAnyRegs, 20);
    bench.put(kAnyLr, kOther);
    bench.put(kAnyTarget, kLimiter);
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread game([&] {
        while (!stop.load()) {
            GuestContext ctx = bench.call(kAny);
            if (ctx.r[15] != KD_RETURN_TO_HOST)
                break;
            frames.fetch_add(1);
        }
    });
    constexpr uint32_t kQueued = 400;
    for (uint32_t i = 0; i < kQueued; i++) {
        kd_queue_guest_call({kLogger, i, 0, 0});
        // Cancels after every third call, so for i = 2, 5 and so on up to 398. The last call, i =
        // 399, is not cancelled and must leave through a trap.
        if (i % 3 == 2)
            kd_cancel_guest_calls(kLogger);
        // Read atomically, because the game thread may be putting the push back at the same
        // moment.
        uint32_t w = guest_word(kLimiter).load();
        EXPECT_TRUE(w == kKdLimiterWord || w == kKdTrapWord) << std::hex << w;
    }
    // The frame limit keeps a queue that never empties from hanging the test; the check after the
    // join then fails instead.
    while (kd_guest_calls_queued() != 0 && frames.load() < 100000)
        std::this_thread::yield();
    int seen = frames.load();
    // The queue can be empty while the frame that took the last call is still running it. One of
    // these two frames may be that one; the other starts after it.
    while (frames.load() < seen + 2)
        std::this_thread::yield();
    stop.store(true);
    game.join();
    EXPECT_EQ(kd_guest_calls_queued(), 0u);
    EXPECT_EQ(bench.get(kLimiter), kKdLimiterWord);
    // Each logged argument once, rising.
    uint32_t n = logged();
    // Fewer than 400 is normal, since cancelled calls are not logged.
    EXPECT_LE(n, kQueued);
    // Strictly rising arguments rule out both a call run twice and two calls in the wrong order.
    // Starting at 1 also covers a log with no entry or just one.
    for (uint32_t i = 1; i < n; i++)
        EXPECT_LT(log(i - 1, 0), log(i, 0));
    EXPECT_EQ(bench.get(kAnyOut), 0u); // the limiter's own result every frame
}

} // namespace
