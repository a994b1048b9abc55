// The command-list walk, row by row in a child: each row's list runs with
// TRV_PICA_DUMP naming it, and the register log, the final registers and
// what was printed must be exactly the row's.
#include "gpu/pica_support.h"

#include <cstring>
#include <functional>
#include <sstream>

namespace {

using kdtest::kJumpGuest;
using kdtest::kJumpPhys;
using kdtest::PicaList;

using RegValue = std::pair<uint32_t, uint32_t>;

// One case of the table. check_row applies the fields in order: registers, jump target, list, then
// the three comparisons.
struct WalkRow {
    const char *what;
    std::vector<RegValue> preset;   // written before the list runs
    std::function<PicaList()> list; // the list that runs, as a host copy
    std::function<PicaList()> jumped; // placed at kJumpGuest; empty: none
    std::vector<std::string> lines; // the register log, exactly
    std::vector<RegValue> regs;     // registers afterwards
    std::string err;                // everything printed, exactly; %N is the list number
    uint32_t guest_address = 0;     // nonzero: the list runs from guest memory there
};

// The log's own format: at least three hex digits of register, eight of value, one of mask.
// Register 0xFFFF simply prints four digits, as the width is a minimum.
std::string line(uint32_t reg, uint32_t value, uint32_t mask = 0xF) {
    char b[32];
    std::snprintf(b, sizeof b, "%03x %08x %x", reg, value, mask);
    return b;
}

// Returns the text of what differs, empty when the row holds. The presets are written before the
// dump is switched on, and they aren't among the expected log lines.
std::string check_row(const WalkRow &r, const kdtest::TempTree &tree) {
    for (const RegValue &p : r.preset)
        pica_write_reg(p.first, p.second);
    // The jump target must be in guest memory before the list runs, because the walk goes there in
    // the middle of the run.
    if (r.jumped) {
        PicaList j = r.jumped();
        guest_copy_to(kJumpGuest, j.words().data(), j.size());
    }
    uint32_t lists, draws;
    pica_stats_counts(&lists, &draws);
    // The dump is chosen by list number. The count so far plus one is the number of the list about
    // to run, and the same number replaces %N below.
    env_switch_test_override("TRV_PICA_DUMP", std::to_string(lists + 1).c_str());
    PicaList list = r.list();
    // Captures just the run itself, so setup can't add to the text that is compared exactly.
    testing::internal::CaptureStderr();
    if (r.guest_address) {
        guest_copy_to(r.guest_address, list.words().data(), list.size());
        // The size passed is 0x100 bytes more than the list has. For the row at 0xFFFFFFF8 the
        // 8-byte list ends exactly at 2^32, and the walk has to stop there although the size says
        // more follows.
        pica_run_list(nullptr, r.guest_address, list.size() + 0x100);
    } else {
        kdtest::run_list(list);
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::ostringstream problems;
    std::vector<std::string> got = kdtest::lines_of(tree.read_file("pica_dump.txt"));
    // Once the list is done only the finished dump may be there, under its final name.
    if (tree.exists("pica_dump.txt.tmp"))
        problems << "the temporary dump was left\n";
    if (got != r.lines) {
        problems << "register log:\n";
        // Cut at 40 lines because the self-jump row has 16387 of them. The comparison above still
        // covers the whole log.
        for (size_t i = 0; i < got.size() && i < 40; i++)
            problems << "  " << got[i] << "\n";
        problems << "expected:\n";
        for (size_t i = 0; i < r.lines.size() && i < 40; i++)
            problems << "  " << r.lines[i] << "\n";
    }
    // Only the registers a row names are compared. A row that wants a write not to have happened
    // lists that register with its old value, such as 0x150 with 0.
    for (const RegValue &p : r.regs)
        if (g_pica.regs[p.first] != p.second)
            problems << std::hex << "register " << p.first << " is " << g_pica.regs[p.first] << ", not " << p.second
                     << "\n";
    std::string want_err = r.err;
    std::string list_no = std::to_string(lists + 1);
    // Ends because the number put in is all digits and can't bring a new %N.
    for (size_t at; (at = want_err.find("%N")) != std::string::npos;)
        want_err.replace(at, 2, list_no);
    if (err != want_err)
        problems << "printed \"" << err << "\" instead of \"" << want_err << "\"\n";
    return problems.str();
}

// The first three lines are the jump from the starting list. Then come 4096 passes of four writes,
// one for each jump taken; the last pass asks for jump 4097, which is refused. The size is 4
// because the target is four 8-byte packets, 32 bytes, and the register counts in eights.
std::vector<std::string> self_jump_lines() {
    std::vector<std::string> l = {line(0x238, 4), line(0x23A, kJumpPhys / 8), line(0x23C, 1)};
    for (int i = 0; i < 4096; i++)
        for (const std::string &s : {line(0x160, 1), line(0x238, 4), line(0x23A, kJumpPhys / 8), line(0x23C, 1)})
            l.push_back(s);
    return l;
}

// Distinct values, so a lost or repeated one shows in the log: 256 of them run from 0x1000 to
// 0x10FF.
std::vector<uint32_t> counting(uint32_t n) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; i++)
        v.push_back(0x1000 + i);
    return v;
}

// The log of a burst to a single register, followed by one line from the packet after it. That
// last line shows the walk found the next packet at the right place.
std::vector<std::string> burst_then(uint32_t reg, const std::vector<uint32_t> &values, const std::string &last) {
    std::vector<std::string> l;
    for (uint32_t v : values)
        l.push_back(line(reg, v));
    l.push_back(last);
    return l;
}

// Packets given as raw words are a value, a header, then the extra values. The header has the
// register in bits 0-15, the mask in 16-19, the number of extras from bit 20 and the consecutive
// flag in bit 31. So 0x802F0110 is register 0x110, full mask, two extras, consecutive. A packet is
// padded to a multiple of 8 bytes: one extra makes 12, which becomes 16.
const std::vector<WalkRow> &rows() {
    // Jump addresses and sizes are in units of 8 bytes. In the row that passes 2^32, 0x24000000
    // times 8 is 0x120000000; cut to 32 bits it would be 0x20000000, an address in FCRAM, so the
    // walk must notice the overflow before it looks at the range. In the row cut by the list's
    // end, the header promises four extras but only two are there, so three values are logged in
    // all.
    static const std::vector<WalkRow> kRows = {
        {"a whole write", {}, [] { return PicaList().write(0x110, 0x12345678); }, nullptr,
         {line(0x110, 0x12345678)}, {{0x110, 0x12345678}}, ""},
        {"mask 0x3 changes only the low 16 bits", {{0x111, 0xAAAAAAAA}},
         [] { return PicaList().write(0x111, 0x12345678, 0x3); }, nullptr, {line(0x111, 0x12345678, 3)},
         {{0x111, 0xAAAA5678}}, ""},
        {"mask 0x5 changes bytes 0 and 2", {{0x111, 0xAAAAAAAA}},
         [] { return PicaList().write(0x111, 0x12345678, 0x5); }, nullptr, {line(0x111, 0x12345678, 5)},
         {{0x111, 0xAA34AA78}}, ""},
        {"mask 0 stores nothing", {{0x111, 0xAAAAAAAA}}, [] { return PicaList().write(0x111, 0x12345678, 0); },
         nullptr, {line(0x111, 0x12345678, 0)}, {{0x111, 0xAAAAAAAA}}, ""},
        {"one extra value to the same register, padded to 16 bytes", {},
         [] { return PicaList().raw({1, 0x001F00C3, 2, 0xDEAD}).write(0x0C4, 7); }, nullptr,
         {line(0x0C3, 1), line(0x0C3, 2), line(0x0C4, 7)}, {{0x0C3, 2}, {0x0C4, 7}}, ""},
        {"0x110 with two consecutive extras occupies 16 bytes", {},
         [] { return PicaList().raw({0xA, 0x802F0110, 0xB, 0xC, 0xD, 0x000F0113}); }, nullptr,
         {line(0x110, 0xA), line(0x111, 0xB), line(0x112, 0xC), line(0x113, 0xD)},
         {{0x110, 0xA}, {0x111, 0xB}, {0x112, 0xC}, {0x113, 0xD}}, ""},
        {"0x110 with one consecutive extra also occupies 16 bytes", {},
         [] { return PicaList().raw({0xA, 0x801F0110, 0xB, 0xBAD, 0xD, 0x000F0113}); }, nullptr,
         {line(0x110, 0xA), line(0x111, 0xB), line(0x113, 0xD)},
         {{0x110, 0xA}, {0x111, 0xB}, {0x112, 0}, {0x113, 0xD}}, ""},
        {"the consecutive flag with no extra value", {},
         [] { return PicaList().raw({5, 0x800F0120}).write(0x121, 6); }, nullptr, {line(0x120, 5), line(0x121, 6)},
         {{0x120, 5}, {0x121, 6}}, ""},
        {"255 extra values to one register", {},
         [] { return PicaList().burst(0x0C0, counting(256)).write(0x0C1, 9); }, nullptr,
         burst_then(0x0C0, counting(256), line(0x0C1, 9)), {{0x0C0, 0x10FF}, {0x0C1, 9}}, ""},
        {"the consecutive flag carries the mask to every register", {{0x131, 0xFFFFFFFF}},
         [] { return PicaList().burst(0x130, {0x11223344, 0x55667788}, true, 0x1); }, nullptr,
         {line(0x130, 0x11223344, 1), line(0x131, 0x55667788, 1)}, {{0x130, 0x44}, {0x131, 0xFFFFFF88}}, ""},
        {"a jump requested by a packet's first value skips its other values and the old list", {},
         [] {
             // The write to 0x23C is the trigger, and the burst's two 0xBAD values and the write
             // to 0x131 come after it. None of them may be logged. Size 1 is 8 bytes, exactly the
             // single write at the target, where the walk then ends.
             return PicaList().write(0x238, 1).write(0x23A, kJumpPhys / 8).burst(0x23C, {1, 0xBAD, 0xBAD}).write(
                 0x131, 5);
         },
         [] { return PicaList().write(0x130, 0x77); },
         {line(0x238, 1), line(0x23A, kJumpPhys / 8), line(0x23C, 1), line(0x130, 0x77)},
         {{0x130, 0x77}, {0x131, 0}, {0x23C, 1}}, ""},
        {"a packet cut by the list's end is written as far as its values go", {},
         [] { return PicaList().raw({1, 0x004F0140, 2, 3}); }, nullptr,
         {line(0x140, 1), line(0x140, 2), line(0x140, 3)}, {{0x140, 3}}, ""},
        {"a trailing half packet is left alone", {}, [] { return PicaList().write(0x170, 1).raw({0x99}); }, nullptr,
         {line(0x170, 1)}, {{0x170, 1}}, ""},
        {"registers above 0x2ff are logged and nothing is stored", {},
         [] { return PicaList().write(0x300, 5).write(0xFFFF, 6).burst(0x2FF, {7, 8}, true); }, nullptr,
         {line(0x300, 5), line(0xFFFF, 6), line(0x2FF, 7), line(0x300, 8)}, {{0x000, 0}, {0x2FF, 7}}, ""},
        {"a jump of size 0 is not taken and ends the walk", {},
         [] { return PicaList().write(0x239, 0).write(0x23B, kJumpPhys / 8).write(0x23D, 1).write(0x150, 1); },
         [] { return PicaList().write(0x151, 1); },
         {line(0x239, 0), line(0x23B, kJumpPhys / 8), line(0x23D, 1)}, {{0x150, 0}, {0x151, 0}},
         "pica: list %N: a jump to 14100000 (0 bytes) not taken\n"},
        {"a jump outside VRAM and FCRAM is not taken", {},
         [] { return PicaList().jump(0, 0x10000000, 8).write(0x150, 1); }, nullptr,
         {line(0x238, 1), line(0x23A, 0x10000000 / 8), line(0x23C, 1)}, {{0x150, 0}},
         "pica: list %N: a jump to 00000000 (8 bytes) not taken\n"},
        {"a jump address whose times 8 passes 2^32 is not taken", {},
         [] { return PicaList().write(0x238, 1).write(0x23A, 0x24000000).write(0x23C, 1); }, nullptr,
         {line(0x238, 1), line(0x23A, 0x24000000), line(0x23C, 1)}, {},
         "pica: list %N: a jump to 00000000 (8 bytes) not taken\n"},
        {"a list that jumps to itself ends after 4096 jumps", {}, [] { return PicaList().jump(0, kJumpPhys, 32); },
         [] { return PicaList().write(0x160, 1).jump(0, kJumpPhys, 32); }, self_jump_lines(), {{0x160, 1}},
         "pica: list %N: a jump to 14100000 (32 bytes) not taken\n"},
        {"a list at the top of guest memory stops at 2^32", {}, [] { return PicaList().write(0x171, 4); }, nullptr,
         {line(0x171, 4)}, {{0x171, 4}}, "", 0xFFFFFFF8},
    };
    return kRows;
}

using PicaWalkDeathTest = kdtest::PicaTest;

TEST_F(PicaWalkDeathTest, PacketTable) {
    // A fresh process for each row keeps registers from one list out of the next; rows that expect
    // an untouched register to be 0 depend on it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The row is judged by the child's exit status. The empty pattern accepts any stderr, since
    // check_row has already compared the printed text itself.
    for (const WalkRow &r : rows())
        EXPECT_EXIT(kdtest::child_in_tree([&r](const kdtest::TempTree &tree) { return check_row(r, tree); }),
                    testing::ExitedWithCode(0), "")
            << r.what;
}

} // namespace
