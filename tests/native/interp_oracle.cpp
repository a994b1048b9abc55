/*
 * Drives a unicorn ARM CPU from a GuestContext and reads the result back into one, beside helpers
 * that make biased random operands and touch guest memory. open() must succeed before load(),
 * run(), store() or fresh_code(), as they all use the engine handle it creates. A case then loads
 * a context, runs a count of instructions and stores the state back. The engine works on a mapping
 * of its own, apart from guest_base, so code or data that both sides need has to be written to
 * both.
 */
#include "native/interp_oracle.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/guest_memory.h"

namespace kdtest {

uint32_t Rng::value() {
    static constexpr uint32_t kEdges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                          31, 32, 33, 2, 0xFFFF, 0x8000, 0x10000};
    // One draw in four takes an edge value, one in four a number in 0..63, which covers shift
    // amounts on both sides of 32, and the other half a full random word.
    switch (below(4)) {
    case 0: return kEdges[below(sizeof kEdges / sizeof kEdges[0])];
    case 1: return below(64);
    default: return u32();
    }
}

uint32_t guest_peek32(uint32_t addr) {
    uint32_t v;
    // memcpy keeps an unaligned address legal on the host. The address is not checked, and guest
    // memory must be reserved first.
    std::memcpy(&v, guest_base + addr, 4);
    return v;
}
void guest_poke32(uint32_t addr, uint32_t value) { std::memcpy(guest_base + addr, &value, 4); }
void guest_poke16(uint32_t addr, uint16_t value) { std::memcpy(guest_base + addr, &value, 2); }

void context_at(GuestContext *c, uint32_t pc) {
    std::memset(c, 0, sizeof *c);
    c->r[15] = pc;
    // 16 is 0x10, the CPSR mode number of user mode, which load() also writes.
    c->mode = 16;
    c->fpscr = KD_FPSCR_INITIAL;
}

bool guest_ready() { return guest_memory_reserve() == 0; }

ArmOracle::~ArmOracle() {
    // The engine goes first because it still refers to mem. Either pointer can be null when open()
    // stopped early.
    if (uc)
        uc_close(uc);
    if (mem)
        munmap(mem, kGuestSpaceBytes);
}

bool ArmOracle::open() {
    uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc);
    if (e != UC_ERR_OK) {
        error = uc_strerror(e);
        uc = nullptr;
        return false;
    }
    // Unicorn takes a CPU model only before the engine is first used, so this precedes the
    // register writes.
    e = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_11MPCORE);
    if (e != UC_ERR_OK) {
        error = uc_strerror(e);
        return false;
    }
    // The VFP unit on: coprocessors 10 and 11 open to user mode, FPEXC.EN.
    uint32_t cpacr = 0x00F00000, fpexc = 0x40000000;
    uc_reg_write(uc, UC_ARM_REG_C1_C0_2, &cpacr);
    uc_reg_write(uc, UC_ARM_REG_FPEXC, &fpexc);
    void *p = mmap(nullptr, kGuestSpaceBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        error = "no memory for the oracle";
        return false;
    }
    // Set only past the check: MAP_FAILED is not null, and the destructor would try to unmap it.
    mem = static_cast<uint8_t *>(p);
    // All but the top page: branches anywhere stay mapped.
    e = uc_mem_map_ptr(uc, 0, 0xFFFFF000u, UC_PROT_ALL, mem);
    if (e != UC_ERR_OK) {
        error = uc_strerror(e);
        return false;
    }
    return true;
}

void ArmOracle::load(const GuestContext &c) {
    // Each flag must be 0 or 1, as z = 2 would land in the N bit. With n and c set and the rest
    // zero this gives 0xA0000010. The Thumb bit goes in with the pc below.
    uint32_t cpsr = c.n << 31 | c.z << 30 | c.c << 29 | c.v << 28 | c.q << 27 | (c.ge & 15) << 16 | 0x10;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    static const int kRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4, UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (int i = 0; i < 15; i++)
        uc_reg_write(uc, kRegs[i], &c.r[i]);
    for (int i = 0; i < 32; i++) {
        uint32_t bits;
        std::memcpy(&bits, &c.s[i], 4);
        uc_reg_write(uc, UC_ARM_REG_S0 + i, &bits);
    }
    uc_reg_write(uc, UC_ARM_REG_FPSCR, &c.fpscr);
    // Bit 0 of a written PC selects Thumb: 0x8000 with thumb set goes in as 0x8001.
    uint32_t pc = c.r[15] | (c.thumb & 1);
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
    uc_reg_write(uc, UC_ARM_REG_C13_C0_3, &c.tpidruro);
}

uint32_t ArmOracle::cpsr() const {
    uint32_t v = 0;
    uc_reg_read(uc, UC_ARM_REG_CPSR, &v);
    return v;
}

void ArmOracle::store(GuestContext *c) const {
    int ids[16];
    void *ptrs[16];
    // R0..R12 are consecutive in unicorn's enum; SP, LR and PC lie outside that run and are named
    // one by one.
    for (int i = 0; i < 13; i++)
        ids[i] = UC_ARM_REG_R0 + i;
    ids[13] = UC_ARM_REG_SP;
    ids[14] = UC_ARM_REG_LR;
    ids[15] = UC_ARM_REG_PC;
    for (int i = 0; i < 16; i++)
        ptrs[i] = &c->r[i];
    uc_reg_read_batch(uc, ids, ptrs, 16);
    // For example 0x60000030 gives z = 1, c = 1 and thumb = 1, with the other flags 0.
    uint32_t v = cpsr();
    c->n = v >> 31;
    c->z = (v >> 30) & 1;
    c->c = (v >> 29) & 1;
    c->v = (v >> 28) & 1;
    c->q = (v >> 27) & 1;
    c->ge = (v >> 16) & 15;
    c->thumb = (v >> 5) & 1;
    for (int i = 0; i < 32; i++) {
        uint32_t bits = 0;
        uc_reg_read(uc, UC_ARM_REG_S0 + i, &bits);
        std::memcpy(&c->s[i], &bits, 4);
    }
    uc_reg_read(uc, UC_ARM_REG_FPSCR, &c->fpscr);
}

uc_err ArmOracle::run(uint32_t count) {
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    // The PC reads back without its Thumb bit, while uc_emu_start picks the instruction set from
    // bit 0 of the address.
    uint32_t t = (cpsr() >> 5) & 1;
    // The end address lies above the mapped range and a zero timeout means none, so the count or
    // an error ends the run. Unicorn reads a count of 0 as no limit.
    return uc_emu_start(uc, pc | t, 0xFFFFFFFFull, 0, count);
}

uint32_t ArmOracle::fresh_code(uint32_t bytes) {
    // Rounds up to 16 bytes: 20 takes 32, 16 takes 16. The request must fit the whole window, as
    // it is not checked again after a wrap.
    uint32_t room = (bytes + 15) & ~15u;
    if (uint64_t{next_code} + room > uint64_t{kFreshCodeBase} + kFreshCodeBytes) {
        // UC_CTL_TB_FLUSH empties the translation cache (2.0's header names
        // its macro after the TLB).
        uc_ctl(uc, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
        next_code = kFreshCodeBase;
    }
    uint32_t at = next_code;
    next_code += room;
    // Blocks can be left there all the same (the case runs wrong without
    // this): the range's own are removed, which only ever meets a few.
    uc_ctl_remove_cache(uc, at, at + room);
    return at;
}

std::string arm_disassemble(uint32_t word, bool thumb) {
    char buf[64];
    std::snprintf(buf, sizeof buf, thumb ? "%04x" : "%08x", thumb ? word & 0xFFFF : word);
    std::string fallback = buf;
    char path[] = "/tmp/kd_disasm_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return fallback;
    // A halfword starting with bits 11110 opens a BL pair and needs both halves: 0xF000 >> 11 is
    // 0x1E, so 4 bytes, while 0x4770 >> 11 is 8, so 2.
    size_t len = thumb && ((word & 0xFFFF) >> 11) != 0x1E ? 2 : 4;
    bool wrote = write(fd, &word, len) == static_cast<ssize_t>(len);
    close(fd);
    std::string out;
    if (wrote) {
        // The path is ours (mkstemp), so the command line holds no outside text.
        std::string cmd = std::string("arm-none-eabi-objdump -D -b binary -marm ") +
                          (thumb ? "-M force-thumb " : "") + path + " 2>/dev/null";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, p))
                if (std::strstr(line, "   0:"))
                    out = line;
            pclose(p);
        }
    }
    unlink(path);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    // Still empty when the write failed or objdump printed no line for offset 0.
    if (out.empty())
        return fallback;
    size_t at = out.find("0:");
    return at == std::string::npos ? out : out.substr(at + 2);
}

} // namespace kdtest
