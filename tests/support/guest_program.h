// Sets up the fixture program in this process: guest memory reserved, the
// program's image at 0x00100000, the code range published, a fixture module
// variant loaded. Also a small dispatcher that runs the module's functions
// back to back, for functions that need no kernel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native/kd_abi.h"

namespace kdtest {

constexpr uint32_t kProgramBase = 0x00100000;

// The guest address of a label of guest/program.s; fails the test (and
// returns 0) when there is none.
uint32_t guest_symbol(const std::string &name);

// The program's image as built.
const std::vector<uint8_t> &guest_program_image();

struct ProgramLoad {
    int status = -1;  // native_load_module's result
    std::string err;  // what the load wrote on stderr
};

// A dump (NCSD, by kd_mkdump) in dir of the program's image with control
// words set: {label, value} pairs. Its path; empty, after a test failure,
// when kd_mkdump fails.
// extra_args go to kd_mkdump as they are (its RomFS options, say).
std::string make_program_dump(const std::string &dir,
                              const std::vector<std::pair<std::string, uint32_t>> &words,
                              const std::vector<std::string> &extra_args = {});
// The same with whole blocks of bytes placed at labels as well.
using ProgramBytes = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
std::string make_program_dump(const std::string &dir,
                              const std::vector<std::pair<std::string, uint32_t>> &words,
                              const ProgramBytes &blocks, const std::vector<std::string> &extra_args = {});

// Forgets any earlier module and hooks, copies a fresh image (so control
// words start as built), sets code_start/code_end to the text, and loads
// libfixture_<variant>.so.
ProgramLoad load_fixture_program(const std::string &variant);

// A context for a call of `entry` from the host: lr = the return-to-host
// address, sp at the top of a scratch stack.
GuestContext host_call_context(uint32_t entry);

// Calls native functions from r15 on until r15 reaches the return-to-host
// address. Stops early (returning false) at a pc without native code, at any
// exit reason but 0, or after max_calls.
bool run_native(GuestContext *ctx, int max_calls = 10000);

} // namespace kdtest
