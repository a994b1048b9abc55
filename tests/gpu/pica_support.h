// What the PICA tests share: a fresh register file and walker, guest memory,
// and a child that runs in a scratch folder and reports through its status.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gx.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk_testing.h"
#include "support/harness.h"
#include "support/pica_list.h"

namespace kdtest {

// FCRAM: where the tests put lists that are jumped to.
constexpr uint32_t kJumpPhys = 0x20100000;
constexpr uint32_t kJumpGuest = 0x14100000;

struct PicaTest : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        pica_test_reset();
        // The software renderer, chosen before anything prints.
        env_switch_test_override("TRV_RENDERER", "sw");
        pica_vk_test_reset();
        pica_vk_select_renderer();
    }
    void TearDown() override {
        pica_vk_test_reset();
        env_switch_test_clear();
        pica_targets_test_set_clock(nullptr);
        pica_test_reset();
    }
};

// What fn printed on stderr.
template <typename Fn> std::string stderr_of(Fn &&fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

inline void run_list(const PicaList &list) {
    std::vector<uint8_t> copy = list.bytes(); // exactly the list's bytes, as a host copy holds them
    pica_run_list(copy.data(), 0x14000000, list.size());
}

// Runs body in a scratch folder as the current directory, then leaves with
// status 0 when it returned an empty text, else prints the text and leaves
// with 1.
template <typename Body> [[noreturn]] void child_in_tree(Body &&body) {
    std::string problems;
    {
        TempTree tree;
        if (chdir(tree.path().c_str()) != 0)
            std::_Exit(3);
        problems = body(tree);
        if (chdir("/") != 0)
            std::_Exit(3);
    }
    if (!problems.empty())
        std::fprintf(stderr, "%s\n", problems.c_str());
    std::fflush(stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

} // namespace kdtest
