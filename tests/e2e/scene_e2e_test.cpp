// The fixture program run as a game: its main takes the tick, creates the
// more urgent child, waits on the child's thread and returns, which ends the
// session with status 0. The child's way out comes from the program's
// child_mode word, set in a copy of the code that kd_mkdump turns into a dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/guest_program.h"
#include "support/harness.h"

namespace {

using kdtest::fixture;
using kdtest::TempTree;

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

size_t line_at(const std::string &text, const std::string &line) { return text.find(line + "\n"); }

TEST(SceneRun, MainWaitsForTheChildAndReturns) {
    struct Row {
        const char *name;
        uint32_t child_mode;
        const char *child_end; // the child's last trace line
    } rows[] = {
        {"the child exits", 0, "[k1] ExitThread"},
        {"the child returns", 2, "[k1] thread returned"},
    };
    // Natively, and the same program with every instruction on the
    // interpreter: the scene must come out the same.
    for (const Row &r : rows)
    for (bool interpreted : {false, true}) {
        SCOPED_TRACE(std::string(r.name) + (interpreted ? ", interpreted" : ", native"));
        TempTree t;
        std::string dump = kdtest::make_program_dump(t.path(), {{"child_mode", r.child_mode}});
        kdtest::EnvList env = {{"TRV_TRACE", "1"}};
        if (interpreted)
            env.emplace_back("TRV_INTERP", "all");
        auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", fixture("libfixture_ok.so"),
                                       "--input=none", "--mute"},
                                      env, t.path());
        EXPECT_EQ(run.err.find("dispatch: 1 address range(s) interpreted (TRV_INTERP)") != std::string::npos,
                  interpreted)
            << run.err;
        EXPECT_EQ(run.err.find("the native code lacks it"), std::string::npos) << run.err;
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("unimplemented svc"), std::string::npos) << run.err;
        size_t create = run.err.find("[k0] CreateThread entry=");
        size_t start = line_at(run.err, "[k1] thread start entry=" + hex8(kdtest::guest_symbol("child")) +
                                            " arg=00000000 sp=" + hex8(kdtest::guest_symbol("child_stack_top")));
        size_t end = line_at(run.err, r.child_end);
        size_t back = line_at(run.err, "[k0] main thread returned r0=00000000");
        ASSERT_NE(create, std::string::npos) << run.err;
        EXPECT_NE(run.err.find(" prio=24 "), std::string::npos) << run.err;
        ASSERT_NE(start, std::string::npos) << run.err;
        ASSERT_NE(end, std::string::npos) << run.err;
        ASSERT_NE(back, std::string::npos) << run.err;
        EXPECT_LT(create, start);
        EXPECT_LT(start, end);
        EXPECT_LT(end, back) << "main went on only after the child had ended";
        EXPECT_NE(run.err.find("exit: the session ended (the game's main returned)"), std::string::npos) << run.err;
    }
}

} // namespace
