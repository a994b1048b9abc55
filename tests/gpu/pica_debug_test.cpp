// The command stream's debug aids: register and list logs, and the list
// dumps written into the working folder.
#include "gpu/pica_support.h"

#include <functional>
#include <sstream>

namespace {

using kdtest::PicaList;
using PicaDebug = kdtest::PicaTest;
using PicaDebugDeathTest = kdtest::PicaTest;


// Each row gives the setting's text and the registers that should be logged from it. Reading stops
// at the first place where no hex number follows a single separator, so "110,,111" yields only
// 110.
TEST_F(PicaDebug, TheRegisterLogReadsUpToEightNumbersWithAnySeparator) {
    struct Row {
        const char *text;
        std::vector<uint32_t> logged;
    };
    const Row rows[] = {
        {"110,111", {0x110, 0x111}},
        {"110 0x111", {0x110, 0x111}},
        {"110;zz,111", {0x110}},
        {"110,,111", {0x110}},
        {"1,2,3,4,5,6,7,8,9", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"zz", {}},
        {"", {}},
    };
    for (const Row &r : rows) {
        pica_test_reset();
        env_switch_test_override("TRV_PICA_REGLOG", r.text);
        PicaList l;
        // Written first because each logged line also prints this register, here as fb 00001234.
        // It is in no row's list, so it gets no line itself.
        l.write(0x11D, 0x1234);
        // Written in the order the rows list them, as lines appear in stream order. Register 9 is
        // there to show that a ninth number is dropped.
        for (uint32_t reg : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 0x110u, 0x111u})
            l.write(reg, reg * 3, 0x7);
        std::string err = kdtest::stderr_of([&] { kdtest::run_list(l); });
        std::string want;
        for (uint32_t reg : r.logged) {
            char b[96];
            // Every row expects list 1, so the reset above has to restart the list numbering.
            std::snprintf(b, sizeof b, "pica: list 1 reg %03x = %08x mask 7 (fb 00001234)\n", reg, reg * 3);
            want += b;
        }
        EXPECT_EQ(err, want) << r.text;
    }
}

TEST_F(PicaDebug, TheListLogNamesEveryList) {
    env_switch_test_override("TRV_PICA_LISTLOG", "1");
    PicaList l = PicaList().write(0x110, 1);
    std::vector<uint8_t> copy = l.bytes();
    std::string err = kdtest::stderr_of([&] {
        // The same host bytes run under two addresses, so the logged va must come from the
        // argument. Size 8 is one value word and one header word.
        pica_run_list(copy.data(), 0x14001230, l.size());
        pica_run_list(copy.data(), 0x1F000000, l.size());
    });
    EXPECT_EQ(err, "pica: run list 1 va 14001230 size 8\npica: run list 2 va 1f000000 size 8\n");
}

// Runs in a child process and returns a text of the problems found, which stays empty when every
// check holds. Lists are numbered as they run: 1 plain, 2 into, 3 outside, then 4 to 23 into
// again.
std::string fb_dumps(const kdtest::TempTree &tree) {
    std::ostringstream problems;
    env_switch_test_override("TRV_PICA_DUMP_FB", "1f000000-1f100000");
    PicaList plain = PicaList().write(0x110, 1);
    // The burst writes 0x11C and 0x11D. The colour address 0x18080000 is guest address 1f080000,
    // inside the range.
    PicaList into = PicaList().write(0x2BA, 0x7FFF0044).burst(0x11C, {0x18400000 / 8, 0x18080000 / 8}, true);
    // 0x18100000 is guest address 1f100000, exactly the end of the range, which does not belong to
    // it.
    PicaList outside = PicaList().write(0x11D, 0x18100000 / 8);
    std::string err = kdtest::stderr_of([&] {
        kdtest::run_list(plain);
        kdtest::run_list(into);
        kdtest::run_list(outside);
        for (int i = 0; i < 20; i++)
            kdtest::run_list(into);
    });
    if (tree.exists("pica_dump_fb_1.txt") || tree.exists("pica_dump_fb_3.txt"))
        problems << "a list without a write into the range was dumped\n";
    std::string want_first = "# at start: 2ba 00000000 11e 00000000 11d 00000000 1c5..: lists before 2\n"
                             "2ba 7fff0044 f\n11c 03080000 f\n11d 03010000 f\n";
    if (tree.read_file("pica_dump_fb_2.txt") != want_first)
        problems << "pica_dump_fb_2.txt:\n" << tree.read_file("pica_dump_fb_2.txt");
    // The start line shows the registers before the list runs: 2ba was left by list 2, and 11d by
    // list 3, 0x18100000 / 8 = 0x03020000.
    std::string want_later = "# at start: 2ba 7fff0044 11e 00000000 11d 03020000 1c5..: lists before 4\n"
                             "2ba 7fff0044 f\n11c 03080000 f\n11d 03010000 f\n";
    if (tree.read_file("pica_dump_fb_4.txt") != want_later)
        problems << "pica_dump_fb_4.txt:\n" << tree.read_file("pica_dump_fb_4.txt");
    int files = 0;
    for (int n = 1; n <= 23; n++)
        files += tree.exists("pica_dump_fb_" + std::to_string(n) + ".txt") ? 1 : 0;
    // Dumping stops after 16 files: list 2 and the fifteen lists 4 to 18. Lists 19 to 23 match as
    // well but leave nothing.
    if (files != 16 || !tree.exists("pica_dump_fb_18.txt") || tree.exists("pica_dump_fb_19.txt"))
        problems << files << " dumps instead of 16, lists 2 and 4 to 18\n";
    std::string want_err = "pica: dumping list 2 (color buffer 1f080000)\n";
    for (int n = 4; n <= 18; n++)
        want_err += "pica: dumping list " + std::to_string(n) + " (color buffer 1f080000)\n";
    if (err != want_err)
        problems << "printed:\n" << err;
    return problems.str();
}

TEST_F(PicaDebugDeathTest, ListsThatSetAColourBufferInTheRangeAreDumped) {
    // The threadsafe style starts the test binary anew for the child, so the override and the
    // count of dumps made do not reach other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kdtest::child_in_tree(fb_dumps), testing::ExitedWithCode(0), "");
}

std::string dump_at(const kdtest::TempTree &tree) {
    std::ostringstream problems;
    // With 0 the very first list is taken. The second list must neither print a line nor change
    // pica_dump.txt.
    env_switch_test_override("TRV_PICA_DUMP_AT", "0");
    std::string err = kdtest::stderr_of([] {
        kdtest::run_list(PicaList().write(0x110, 1, 3));
        kdtest::run_list(PicaList().write(0x111, 2));
    });
    if (err != "pica: dumping list 1\n")
        problems << "printed: " << err;
    if (tree.read_file("pica_dump.txt") != "110 00000001 3\n")
        problems << "pica_dump.txt:\n" << tree.read_file("pica_dump.txt");
    return problems.str();
}

TEST_F(PicaDebugDeathTest, TheTimedDumpTakesTheNextListOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kdtest::child_in_tree(dump_at), testing::ExitedWithCode(0), "");
}

std::string junk_fb(const kdtest::TempTree &tree) {
    env_switch_test_override("TRV_PICA_DUMP_FB", "zz-1f100000");
    // This buffer is guest address 1f000000, below the readable end of the range. If "zz" were
    // taken as 0, the list would match and be dumped.
    std::string err = kdtest::stderr_of([] { kdtest::run_list(PicaList().write(0x11D, 0x18000000 / 8)); });
    return err.empty() && !tree.exists("pica_dump_fb_1.txt") ? "" : "dumped with an unreadable range: " + err;
}

TEST_F(PicaDebugDeathTest, AnUnreadableColourRangeDumpsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(kdtest::child_in_tree(junk_fb), testing::ExitedWithCode(0), "");
}

} // namespace
