// The fixture module's C twins against the fixture program's own ARM and
// Thumb code, run on the Unicorn CPU emulator (a library nobody here wrote).
// Only functions that need no kernel or interpreter run here; `mem` runs
// its twin through both ways to memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "native/native_loader.h"
#include "support/guest_program.h"

#include <unicorn/unicorn.h>

namespace {

using kdtest::guest_symbol;
using kdtest::kProgramBase;

// Both runs clear or map exactly this range, 0x0FFF0000 up to 0x10000000, and compare all of it
// afterwards. The stack pointer that host_call_context hands out has to fall within it, or the
// emulator faults on the first push.
constexpr uint32_t kStackLow = 0x0FFF0000, kStackSize = 0x10000;

// One start state feeds both runners. Addresses in `words` must lie inside the program image,
// since start_image subtracts kProgramBase without a range check, and register numbers must stay
// below 15, the size of the emulator run's array.
struct Start {
    std::string name;
    uint32_t entry; // bit 0: Thumb
    std::vector<std::pair<uint32_t, uint32_t>> words; // guest address, value
    std::vector<std::pair<int, uint32_t>> regs;
    bool pattern; // fill mem_page's edges with a byte pattern
};

// Holds r0 to r14 and the bytes of program and stack after a run. The pc is left out; run_unicorn
// checks it on its own.
struct Outcome {
    uint32_t r[15];
    std::vector<uint8_t> image, stack;
};

// The two ranges are the first 0x60 bytes and the 32 bytes around offset 0x1000, so the buffer
// must be at least 0x1010 bytes long. Values wrap at 8 bits: offset 0x50 gets 0x80 + 0xF0 = 0x170,
// stored as 0x70.
void fill_pattern(uint8_t *page) {
    for (int i = 0; i < 0x60; i++)
        page[i] = uint8_t(0x80 + i * 3);
    for (int i = 0xFF0; i < 0x1010; i++)
        page[i] = uint8_t(i * 5 + 1);
}

// The start state in a buffer laid out like guest memory from kProgramBase.
std::vector<uint8_t> start_image(const Start &s) {
    // Works on a private copy and not on guest memory, so what one run leaves behind cannot reach
    // the start state of the next.
    std::vector<uint8_t> image = kdtest::guest_program_image();
    for (auto [addr, value] : s.words)
        std::memcpy(image.data() + (addr - kProgramBase), &value, 4);
    if (s.pattern)
        fill_pattern(image.data() + (guest_symbol("mem_page") - kProgramBase));
    return image;
}

Outcome run_twins(const Start &s) {
    Outcome out{};
    auto load = kdtest::load_fixture_program("ok");
    EXPECT_EQ(load.status, 0) << load.err;
    std::vector<uint8_t> image = start_image(s);
    // Program and stack are both overwritten before the run; otherwise differences left by an
    // earlier start would be reported as differences of this one.
    std::memcpy(guest_base + kProgramBase, image.data(), image.size());
    std::memset(guest_base + kStackLow, 0, kStackSize);
    GuestContext ctx = kdtest::host_call_context(s.entry);
    for (auto [reg, value] : s.regs)
        ctx.r[reg] = value;
    EXPECT_TRUE(kdtest::run_native(&ctx)) << "stopped at " << std::hex << ctx.r[15];
    std::memcpy(out.r, ctx.r, sizeof out.r);
    out.image.assign(guest_base + kProgramBase, guest_base + kProgramBase + image.size());
    out.stack.assign(guest_base + kStackLow, guest_base + kStackLow + kStackSize);
    return out;
}

// sp and lr are not numbered after r12 in Unicorn's register list.
int uc_reg(int i) {
    // r0 to r12 are consecutive in Unicorn's enumeration, so plain addition works for those; sp
    // and lr need their own names.
    return i == 13 ? UC_ARM_REG_SP : i == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + i;
}

Outcome run_unicorn(const Start &s) {
    Outcome out{};
    uc_engine *uc = nullptr;
    EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
    if (!uc)
        return out;
    // Unicorn accepts a CPU model only until the engine is initialised, so this has to come before
    // the mappings and register writes.
    EXPECT_EQ(uc_ctl(uc, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), int(UC_CPU_ARM_11MPCORE)), UC_ERR_OK);
    std::vector<uint8_t> image = start_image(s);
    // uc_mem_map takes whole 4 KiB pages, hence the rounding up: a size of 0x1234 becomes 0x2000.
    size_t mapped = (image.size() + 0xFFF) & ~size_t{0xFFF};
    EXPECT_EQ(uc_mem_map(uc, kProgramBase, mapped, UC_PROT_ALL), UC_ERR_OK);
    EXPECT_EQ(uc_mem_write(uc, kProgramBase, image.data(), image.size()), UC_ERR_OK);
    EXPECT_EQ(uc_mem_map(uc, kStackLow, kStackSize, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
    uint32_t regs[15] = {};
    // Both runs take sp from host_call_context, so stack contents and the final r13 can be
    // compared directly. lr holds the address at which emulation is told to stop, so the guest
    // function's own return ends the run.
    regs[13] = kdtest::host_call_context(0).r[13];
    regs[14] = KD_RETURN_TO_HOST;
    for (auto [reg, value] : s.regs)
        regs[reg] = value;
    for (int i = 0; i < 15; i++)
        uc_reg_write(uc, uc_reg(i), &regs[i]);
    // No time limit, but at most 100000 instructions. Reaching that count is not an error for
    // Unicorn, so a guest loop that fails to end is caught by the pc comparison below.
    uc_err err = uc_emu_start(uc, s.entry, KD_RETURN_TO_HOST, 0, 100000);
    EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
    for (int i = 0; i < 15; i++)
        uc_reg_read(uc, uc_reg(i), &out.r[i]);
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    EXPECT_EQ(pc, KD_RETURN_TO_HOST);
    out.image.resize(image.size());
    uc_mem_read(uc, kProgramBase, out.image.data(), out.image.size());
    out.stack.resize(kStackSize);
    uc_mem_read(uc, kStackLow, out.stack.data(), kStackSize);
    uc_close(uc);
    return out;
}

// First differing offset of two buffers, or -1.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    // A size mismatch is reported as offset 0, which is enough to fail the caller's comparison
    // with -1.
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return long(i);
    return -1;
}

void expect_same(const Outcome &want, const Outcome &got) {
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(got.r[i], want.r[i]) << "r" << i;
    long d = first_difference(want.image, got.image);
    EXPECT_EQ(d, -1) << "guest memory differs at " << std::hex << kProgramBase + d;
    d = first_difference(want.stack, got.stack);
    EXPECT_EQ(d, -1) << "stack differs at " << std::hex << kStackLow + d;
}

// The two `mem` starts must stay first, as the test below picks them by index 0 and 1. They differ
// in the mem_path word alone, which selects the page table (0) or the callbacks (1). Thumb entries
// carry bit 0, and `spin` gets its stop flag set in advance so that it returns.
std::vector<Start> starts() {
    const uint32_t mem_path = guest_symbol("mem_path");
    return {
        {"mem through the page table", guest_symbol("mem"), {{mem_path, 0}}, {}, true},
        {"mem through the callbacks", guest_symbol("mem"), {{mem_path, 1}}, {}, true},
        {"chain", guest_symbol("chain0"), {}, {{0, 0}, {1, 37}}, false},
        {"hooked", guest_symbol("hooked"), {}, {{0, 5}}, false},
        {"hooked, Thumb", guest_symbol("hooked_thumb") | 1, {}, {{0, 5}}, false},
        {"modded", guest_symbol("modded"), {}, {}, false},
        {"spin told to stop", guest_symbol("spin"), {{guest_symbol("spin_stop"), 1}}, {}, false},
        {"arblock without contention", guest_symbol("arblock"), {{guest_symbol("arb_loops"), 3}}, {},
         false},
    };
}

TEST(FixtureProgram, MemGivesTheSameMemoryThroughBothWays) {
    auto all = starts();
    Outcome table = run_twins(all[0]);
    Outcome callbacks = run_twins(all[1]);
    // mem_path itself differs; everything else must not.
    const size_t path_off = guest_symbol("mem_path") - kProgramBase;
    ASSERT_EQ(table.image.size(), callbacks.image.size());
    // Clearing one byte is enough: the word holds 0 or 1, and in little-endian order the two
    // differ in the lowest byte only.
    table.image[path_off] = callbacks.image[path_off] = 0;
    expect_same(table, callbacks);
    // It did change memory: the exclusive add at mem_page + 0x50.
    const size_t page = guest_symbol("mem_page") - kProgramBase;
    // Without this, two runs that did nothing would also agree. The pattern gives 0x70 at this
    // offset and the add brings it to 0x73.
    EXPECT_EQ(table.image[page + 0x50], uint8_t(0x80 + 0x50 * 3 + 3));
}

TEST(FixtureProgram, TwinsDoWhatTheGuestCodeDoes) {
    for (const Start &s : starts()) {
        SCOPED_TRACE(s.name);
        // The emulator's result is the reference. Both runs build their start from the same `s`,
        // so a difference comes from execution and not from the input.
        Outcome want = run_unicorn(s);
        Outcome got = run_twins(s);
        expect_same(want, got);
    }
}

} // namespace
