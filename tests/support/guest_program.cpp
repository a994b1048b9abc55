/*
 * Prepares the fixture program for tests in two ways: as a dump file with patched bytes, or loaded
 * into this process with its native module. Both start from one cached image and find labels
 * through a cached symbol table. For the second way, load_fixture_program has to come first, then
 * host_call_context makes a context for an entry address and run_native steps it through the
 * loaded functions.
 */
#include "support/guest_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "kernel/guest_memory.h"
#include "main/game_start.h"
#include "native/context.h"
#include "native/hooks.h"
#include "native/native_loader.h"
#include "support/harness.h"

namespace kdtest {
namespace {

constexpr uint32_t kScratchStackTop = 0x0FFFF000;

// The file is parsed once, on first use, as pairs of a name and a hexadecimal address. If it
// cannot be opened the table stays empty and each lookup reports its label as absent.
const std::map<std::string, uint32_t> &symbols() {
    static const std::map<std::string, uint32_t> table = [] {
        std::map<std::string, uint32_t> t;
        std::ifstream in(fixture("guest_program.sym"));
        std::string name, addr;
        while (in >> name >> addr)
            t[name] = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
        return t;
    }();
    return table;
}

} // namespace

uint32_t guest_symbol(const std::string &name) {
    auto it = symbols().find(name);
    if (it == symbols().end()) {
        ADD_FAILURE() << "the fixture program has no label " << name;
        return 0;
    }
    return it->second;
}

const std::vector<uint8_t> &guest_program_image() {
    static const std::vector<uint8_t> image = [] {
        std::string bytes = read_whole_file(fixture("guest_program.bin"));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }();
    return image;
}

std::string make_program_dump(const std::string &dir,
                              const std::vector<std::pair<std::string, uint32_t>> &words,
                              const std::vector<std::string> &extra_args) {
    // The explicit ProgramBytes argument selects the overload that does the work.
    return make_program_dump(dir, words, ProgramBytes{}, extra_args);
}

std::string make_program_dump(const std::string &dir,
                              const std::vector<std::pair<std::string, uint32_t>> &words,
                              const ProgramBytes &blocks, const std::vector<std::string> &extra_args) {
    // Patches go into a copy, so the cached image stays as built. Words are appended after the
    // blocks and therefore win where the two overlap.
    std::vector<uint8_t> code = guest_program_image();
    ProgramBytes all = blocks;
    for (const auto &[label, value] : words) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        all.emplace_back(label, bytes);
    }
    for (const auto &[label, bytes] : all) {
        // The 64-bit subtraction makes an address below the base wrap to a huge offset. An unknown
        // label, for which guest_symbol returns 0, gives 0xFFFFFFFFFFF00000 and is stopped by the
        // range check before the copy.
        uint64_t at = uint64_t{guest_symbol(label)} - kProgramBase;
        if (at + bytes.size() > code.size()) {
            ADD_FAILURE() << label << " lies outside the program's image";
            return "";
        }
        std::memcpy(code.data() + at, bytes.data(), bytes.size());
    }
    std::string bin = dir + "/code.bin", dump = dir + "/program.3ds";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // kd_mkdump reads it.
    std::ofstream(bin, std::ios::binary)
        .write(reinterpret_cast<const char *>(code.data()), static_cast<std::streamsize>(code.size()));
    std::vector<std::string> args = {dump, "--code", bin, "--ncsd"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    RunResult made = run_process(fixture("kd_mkdump"), args, {}, dir);
    if (made.status != 0) {
        ADD_FAILURE() << "kd_mkdump: " << made.err;
        return "";
    }
    return dump;
}

ProgramLoad load_fixture_program(const std::string &variant) {
    ProgramLoad out;
    if (guest_memory_reserve() != 0) {
        ADD_FAILURE() << "cannot reserve guest memory";
        return out;
    }
    const auto &image = guest_program_image();
    if (image.empty()) {
        ADD_FAILURE() << "no fixture program image";
        return out;
    }
    std::memcpy(guest_base + kProgramBase, image.data(), image.size());
    g_game_start.code_start = kProgramBase;
    g_game_start.code_end = guest_symbol("text_end");

    // The resets come before the load, so functions and hooks of an earlier variant do not mix
    // with the new module's.
    native_loader_test_reset();
    hook_table_test_reset();
    testing::internal::CaptureStderr();
    out.status = native_load_module(fixture("libfixture_" + variant + ".so").c_str());
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

GuestContext host_call_context(uint32_t entry) {
    GuestContext ctx;
    native_context_init(&ctx, entry);
    ctx.r[13] = kScratchStackTop;
    ctx.r[14] = KD_RETURN_TO_HOST;
    ctx.budget = 268111;
    return ctx;
}

bool run_native(GuestContext *ctx, int max_calls) {
    for (int i = 0; i < max_calls; i++) {
        // The test comes before the call, so a context already at the return address succeeds
        // without running anything. The same test after the loop covers a last permitted call that
        // has just got there.
        if (ctx->r[15] == KD_RETURN_TO_HOST)
            return true;
        NativeFn fn = native_lookup(ctx->r[15], ctx->thumb);
        if (!fn)
            return false;
        // Set anew before each call, so that a reason left in the context from earlier is not
        // mistaken for this call's result.
        ctx->exit_reason = NATIVE_EXIT_BUDGET;
        fn(ctx);
        if (ctx->exit_reason != NATIVE_EXIT_BUDGET)
            return false;
    }
    return ctx->r[15] == KD_RETURN_TO_HOST;
}

} // namespace kdtest
