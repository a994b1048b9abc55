// Whole freestanding ARMv6K programs on the interpreter: built from
// tests/native/interp_programs/ with the ARM Linux cross compiler (ARM,
// Thumb-1, or ARM with hard-float VFPv2), run by qemu-arm as the ARM11
// MPCore for the reference output, and loaded into guest memory here,
// stepping interp_step and serving the Linux write and exit calls. Both must
// print the same bytes.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "native/fp_mode.h"
#include "native/interp/interp.h"
#include "native/interp_oracle.h"
#include "support/harness.h"

namespace {

// load_elf keeps segments more than 1 MiB below this, leaving that room for the stack.
constexpr uint32_t kStackTop = 0x07FF0000;

// Matches the 52-byte ELF32 file header without padding, so it can be filled by memcpy on a
// little-endian host.
struct Elf32Header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Elf32Phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

// Copies the loadable segments into guest memory; the entry, or 0 on error.
uint32_t load_elf(const std::string &image, std::string *why) {
    Elf32Header h;
    // The size is tested first so that the compare stays inside the image. The two 1 bytes stand
    // for 32-bit and little-endian. The literal is split because the E would otherwise be read as
    // a hex digit of \x7f.
    if (image.size() < sizeof h || std::memcmp(image.data(), "\x7f" "ELF\x01\x01", 6) != 0) {
        *why = "not a little-endian ELF32 file";
        return 0;
    }
    std::memcpy(&h, image.data(), sizeof h);
    if (h.machine != 40) {
        *why = "not an ARM program";
        return 0;
    }
    for (uint32_t i = 0; i < h.phnum; i++) {
        Elf32Phdr p;
        // Worked out in 64 bits, as an offset of 0xFFFFFFF0 plus 32 would wrap to 0x10 in 32.
        uint64_t at = uint64_t{h.phoff} + uint64_t{i} * h.phentsize;
        if (at + sizeof p > image.size()) {
            *why = "program header past the end";
            return 0;
        }
        std::memcpy(&p, image.data() + at, sizeof p);
        if (p.type != 1) // PT_LOAD
            continue;
        // A filesz above memsz would copy beyond the range that was cleared and checked.
        if (uint64_t{p.offset} + p.filesz > image.size() || p.filesz > p.memsz ||
            uint64_t{p.vaddr} + p.memsz >= kStackTop - 0x100000) {
            *why = "a segment out of bounds";
            return 0;
        }
        // Clears the whole segment before the copy: bytes between filesz and memsz must read as
        // zero, and an earlier program in this process may have used them.
        std::memset(guest_base + p.vaddr, 0, p.memsz);
        std::memcpy(guest_base + p.vaddr, image.data() + p.offset, p.filesz);
    }
    // Bit 0 is left in, as run_on_interpreter takes the Thumb state from it.
    return h.entry;
}

// Unless the program reaches exit, status stays -1 and error says why. steps does not count the
// exit call itself.
struct ProgramRun {
    std::string out;
    int status = -1;
    std::string error;
    uint64_t steps = 0;
};

ProgramRun run_on_interpreter(uint32_t entry) {
    ProgramRun r;
    GuestContext c;
    kdtest::context_at(&c, entry & ~1u);
    c.thumb = entry & 1;
    c.r[13] = kStackTop;
    c.fpscr = 0; // as Linux starts a process: to nearest, no flush
    std::memset(guest_base + kStackTop - 0x10000, 0, 0x10000);
    // The guest's rounding mode in MXCSR, as the run loop keeps it.
    struct MxcsrScope {
        // The destructor restores this on each return path, so the guest's rounding mode does not
        // leak into the test code that follows.
        uint32_t host = _mm_getcsr();
        ~MxcsrScope() { _mm_setcsr(host); }
    } mxcsr;
    uint32_t fpscr = c.fpscr;
    _mm_setcsr(guest_mxcsr(mxcsr.host, fpscr));
    for (uint64_t limit = 400000000; r.steps < limit; r.steps++) {
        // Below zero the instruction was refused, zero needs nothing more, and above zero a system
        // call waits to be served.
        int rc = interp_step(&c);
        // Looked at after each step, so a new mode is in force for the next instruction. It starts
        // from the saved host value each time, not from the last guest setting.
        if (c.fpscr != fpscr) {
            fpscr = c.fpscr;
            _mm_setcsr(guest_mxcsr(mxcsr.host, fpscr));
        }
        if (rc < 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "refused %08x at %08x", *reinterpret_cast<uint32_t *>(guest_base + c.r[15]),
                          c.r[15]);
            r.error = buf;
            return r;
        }
        if (rc == 0)
            continue;
        // Linux passes the call number in r7, arguments from r0 up, and the result in r0. The
        // descriptor is ignored, so output to any of them is collected, and the write is reported
        // as complete.
        if (c.r[7] == 4) { // write(fd, buf, len)
            uint32_t len = c.r[2];
            std::string chunk(len, '\0');
            guest_copy_from(chunk.data(), c.r[1], len);
            r.out += chunk;
            c.r[0] = len;
        } else if (c.r[7] == 1) { // exit(status)
            r.status = static_cast<int>(c.r[0]);
            return r;
        } else {
            r.error = "unexpected system call " + std::to_string(c.r[7]);
            return r;
        }
    }
    r.error = "no exit after the step limit";
    return r;
}

// name picks the source file. A build other than "thumb" or "vfp" compiles as soft-float ARM.
struct Program {
    const char *name;
    const char *build; // "arm", "thumb" or "vfp"
};

class InterpPrograms : public ::testing::TestWithParam<Program> {};

// Compiles the program, takes qemu-arm's output as the reference and runs the same binary through
// interp_step. Steps that later ones depend on use ASSERT; the final checks use EXPECT, so error,
// status and output are all reported together.
TEST_P(InterpPrograms, PrintsWhatTheReferenceCpuPrints) {
    ASSERT_TRUE(kdtest::guest_ready());
    kdtest::TempTree tree;
    std::string name = GetParam().name, build = GetParam().build;
    std::vector<std::string> state = {"-marm", "-mfloat-abi=soft"};
    if (build == "thumb")
        state = {"-mthumb", "-mfloat-abi=soft"};
    else if (build == "vfp")
        state = {"-marm", "-mfpu=vfpv2", "-mfloat-abi=hard"};
    std::string src = std::string(KORDYN_SOURCE_DIR) + "/tests/native/interp_programs/" + name + ".c";
    std::string bin = tree.path() + "/" + name;
    kdtest::EnvList env = {{"PATH", "/usr/bin:/bin"}};
    kdtest::RunOptions slow;
    slow.timeout_s = 120;
    std::vector<std::string> args = {"-O2", "-march=armv6k"};
    args.insert(args.end(), state.begin(), state.end());
    // rt.h brings its own _start, so no startup code or libc is linked. A static, non-PIE link
    // gives fixed addresses, which load_elf needs because it applies no relocations.
    for (const char *a : {"-nostdlib", "-nostartfiles", "-static", "-ffreestanding", "-fno-pie", "-no-pie", "-o"})
        args.push_back(a);
    args.push_back(bin);
    args.push_back(src);
    auto cc = kdtest::run_process("/usr/bin/arm-linux-gnueabihf-gcc", args, env, tree.path(), slow);
    ASSERT_EQ(cc.status, 0) << "arm-linux-gnueabihf-gcc (tools/install-deps installs it): " << cc.err;
    auto ref = kdtest::run_process("/usr/bin/qemu-arm", {"-cpu", "arm11mpcore", bin}, env, tree.path(), slow);
    ASSERT_EQ(ref.status, 0) << "qemu-arm (tools/install-deps installs it): " << ref.err;
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(ref.out.empty());

    std::string why;
    uint32_t entry = load_elf(kdtest::read_whole_file(bin), &why);
    ASSERT_NE(entry, 0u) << why;
    ProgramRun ours = run_on_interpreter(entry);
    EXPECT_EQ(ours.error, "");
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.out, ref.out);
    std::printf("%s (%s): %llu instructions\n", name.c_str(), build.c_str(),
                static_cast<unsigned long long>(ours.steps));
}

// Tests are named like crc_thumb. gtest wants these names unique, so a name and build pair may
// appear once.
INSTANTIATE_TEST_SUITE_P(Programs, InterpPrograms,
                         ::testing::Values(Program{"crc", "arm"}, Program{"sort", "arm"}, Program{"fixed", "arm"},
                                           Program{"atomic", "arm"}, Program{"crc", "thumb"},
                                           Program{"sort", "thumb"}, Program{"matrix", "vfp"},
                                           Program{"fpconv", "vfp"}),
                         [](const auto &info) { return std::string(info.param.name) + "_" + info.param.build; });

} // namespace
