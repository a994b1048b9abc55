// Spawned runs with each fixture module variant: the line the loader writes
// and the status the start ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"

using kdtest::fixture;
using kdtest::run_kordyn;
using kdtest::TempTree;

namespace {

std::vector<std::string> play(const std::string &module) {
    return {"--play", "--dump", fixture("return.3ds"), "--module", module, "--input=none", "--mute"};
}

// Looks for prefix at the start of text and just after each newline, so a match in the middle of a
// line does not count. A prefix may end in "\n", which then demands the whole line. Empty text
// gives false, even for an empty prefix.
bool has_line_starting(const std::string &text, const std::string &prefix) {
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, prefix.size(), prefix) == 0)
            return true;
        at = text.find('\n', at);
        if (at == std::string::npos)
            break;
        at++;
    }
    return false;
}

TEST(NativeLoaderRuns, VariantsGiveTheirLineAndStatus) {
    // "other" and "load" in line are not log text: they choose a branch below. A row with another
    // value goes to the count check, which searches for rest followed by the module path.
    struct Row {
        const char *variant;
        int status;
        std::string line; // the path follows, then `rest`
        std::string rest;
    } rows[] = {
        {"ok", 0, "native: ", "entry points in 2 shards from "},
        {"nospans", 0, "native: ", "entry points in 2 shards from "},
        {"edges", 0, "native: ", "entry points in 3 shards from "},
        {"abi2", 1, "other", ""},
        {"ctx361", 1, "other", ""},
        {"otherfp", 1, "other", ""},
        {"digest0", 1, "other", ""},
        {"nodesc", 1, "other", ""},
        {"nulldesc", 1, "other", ""},
        // Another interface and a spans export that aborts: the descriptor
        // is checked first, so it never runs.
        {"spansboom", 1, "other", ""},
        {"undef", 1, "load", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.variant);
        TempTree t;
        std::string module = fixture(std::string("libfixture_") + r.variant + ".so");
        auto run = run_kordyn(play(module), {}, t.path());
        // A module that is turned down must end the start through its exit status. An abort inside
        // the module, as in spansboom's export, would show up here as a signal.
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.status, r.status) << run.err;
        if (r.line == "other") {
            EXPECT_TRUE(has_line_starting(run.err, "native: " + module +
                                                       " was built for another version of the "
                                                       "recompiler\n"))
                << run.err;
        } else if (r.line == "load") {
            // The opening parenthesis leads into the reason, which must name the missing symbol.
            // The ASSERT has to come first: without a match, find gives npos and substr would
            // throw. Cutting at the newline keeps a mention on a later line from passing.
            std::string prefix = "native: cannot load " + module + " (";
            ASSERT_TRUE(has_line_starting(run.err, prefix)) << run.err;
            std::string line = run.err.substr(run.err.find(prefix));
            line = line.substr(0, line.find('\n'));
            EXPECT_NE(line.find("kd_fixture_descriptor_elsewhere"), std::string::npos) << line;
        } else {
            // "native: N entry points in S shards from PATH"
            size_t at = run.err.find(r.rest + module + "\n");
            ASSERT_NE(at, std::string::npos) << run.err;
            // Steps back from the match to the start of its line; npos means it is the first line
            // of the output.
            size_t line = run.err.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            // "native: " takes 8 characters, and the space after the number makes 9. For "native:
            // 12 entry points" at the start of the output, line is 0 and at is 11, so substr(8, 2)
            // gives "12".
            std::string count = run.err.substr(line + 8, at - line - 9);
            EXPECT_FALSE(count.empty());
            EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
        }
    }
}

TEST(NativeLoaderRuns, CallTraceLinesComeFromTheGuestThread) {
    const std::string src = KORDYN_SOURCE_DIR;
    if (std::filesystem::exists(src + "/kernel/kernel_stub.cpp") ||
        std::filesystem::exists(src + "/native/native_run_stub.cpp"))
        GTEST_SKIP() << "guest code does not run yet (the kernel or the run loop is a stand-in)";
    TempTree t;
    // The list mixes an address with "zz", which is not a hex number; the run must still end with
    // 0 and trace 00100000.
    auto run = run_kordyn(play(fixture("libfixture_return.so")), {{"TRV_CALL_TRACE", "100000,zz"}},
                          t.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has_line_starting(run.err, "call 00100000 r0=")) << run.err;
    EXPECT_NE(run.err.find(" lr=fffffff0\n"), std::string::npos) << run.err;
}

} // namespace
