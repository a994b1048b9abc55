// The fixture program's graphics scene run as a game: it finds "gsp::Gpu"
// through "srv:", registers, maps the shared block, queues a DMA and a
// two-range fill, triggers and prints the interrupt ids it popped.
#include <gtest/gtest.h>

#include <string>

#include "support/guest_program.h"
#include "support/harness.h"

namespace {

using kdtest::fixture;
using kdtest::TempTree;

TEST(GspRun, TheGameSeesItsCommandsInterruptsInOrder) {
    // Natively, and with every instruction of the program on the interpreter.
    for (bool interpreted : {false, true}) {
        SCOPED_TRACE(interpreted ? "interpreted" : "native");
        TempTree t;
        std::string dump = kdtest::make_program_dump(t.path(), {{"main_gsp", 1}});
        ASSERT_FALSE(dump.empty());
        kdtest::EnvList env;
        if (interpreted)
            env.emplace_back("TRV_INTERP", "all");
        auto run = kdtest::run_kordyn({"--play", "--dump", dump, "--module", fixture("libfixture_ok.so"),
                                       "--input=none", "--mute"},
                                      env, t.path());
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("game: gsp interrupts: 6 0 1\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("unhandled gsp::Gpu"), std::string::npos) << run.err;
        // Not the second game's enqueue routine: lists run from guest memory.
        EXPECT_NE(run.err.find("gsp: no GX enqueue fast path for this program (it is Kaeda Descent'): command "
                               "lists run from guest memory\n"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("unimplemented svc"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("exit: the session ended (the game's main returned)"), std::string::npos) << run.err;
    }
}

} // namespace
