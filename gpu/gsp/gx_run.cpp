// One GX command's work: each is offered to the renderer first, which keeps
// its GPU pictures and guest memory consistent, and what it does not take is
// done by the CPU in guest memory.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "games/second/yb.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"

namespace {

constexpr uint16_t kEvCommandStart = 16, kEvCommandEnd = 17, kEvList = 18;
// Marks a list run from a host copy in the traced size. Copies are made only up to kSnapshotMax,
// so the top bit of such a size is free.
constexpr uint32_t kHostCopyBit = 0x80000000u;
constexpr uint32_t kScreenCopyBytes = 384000; // a 240x400 RGBA8 screen
constexpr int kCopyLogPairs = 32;
constexpr int kCpuCopies = 6;
constexpr uint32_t kDumpStart = 0x1F000000;
// 6 MiB, so a dump covers guest addresses 0x1F000000 up to 0x1F600000.
constexpr uint32_t kDumpBytes = 6u << 20;
constexpr const char *kNoReason = "not a copy the GPU's ways take";

EnvSwitch s_listlog{"TRV_PICA_LISTLOG"};
EnvSwitch s_copylog{"TRV_GX_COPYLOG"};
EnvSwitch s_gxdump{"TRV_GXDUMP"};
EnvSwitch s_trace{"TRV_GX_TRACE"};

// One row for each distinct source, target and size; a count of 0 marks a free row.
struct CpuCopy {
    uint32_t in, out, size;
    uint64_t count;
    int64_t ns;
    char reason[96];
};

// TextureCopy statistics: kept by whichever thread runs GX commands and
// reported by the main loop, so under a leaf lock of their own.
struct CopyStats {
    std::mutex lock;
    uint64_t one_word, gpu, cpu;
    int64_t one_word_ns, before_ns, bookkeeping_ns, gpu_ns, cpu_ns;
    CpuCopy copies[kCpuCopies];
    uint32_t logged[kCopyLogPairs][2];
    int logged_count;
    // These two run on from the start: gx_texcopy_report does not clear them.
    uint32_t screen_copies, last_screen_output;
    int dumps;
    bool said_queues;
};

// Made once and never destroyed: the GX thread may still copy while the
// process exits.
CopyStats &copy_stats() {
    // The parentheses matter: they zero the plain members, which have no initialisers of their
    // own.
    static CopyStats *s = new CopyStats();
    return *s;
}

// Stops at the top of the address space instead of wrapping: 0xFFFFFFF0 plus 0x20 gives
// 0xFFFFFFFF, not 0x10, which would make an end below its start.
uint32_t end_of(uint32_t start, uint64_t length) {
    uint64_t end = uint64_t{start} + length;
    return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
}

// Depends on the order of the words, and leaves out up to 3 bytes at the end. It reads guest
// memory even when the list runs from a copy.
uint32_t list_hash(uint32_t address, uint32_t size) {
    uint32_t h = 0;
    uint64_t words = guest_range_clamp(address, size) / 4;
    for (uint64_t k = 0; k < words; k++) {
        uint32_t w;
        std::memcpy(&w, guest_base + address + 4 * k, 4);
        h = h * 1000003u + w;
    }
    return h;
}

void run_dma(const GxCommand &c) {
    uint32_t src = c.w[1], dst = c.w[2], size = c.w[3];
    // The write-backs come before the copy, since the CPU reads and writes guest memory directly
    // and a later write-back could cover the new bytes.
    pica_vk_writeback_range(src, end_of(src, size));
    pica_vk_writeback_range(dst, end_of(dst, size));
    // Overlapping ranges copy as memmove does.
    uint64_t n = guest_range_clamp(src, size), m = guest_range_clamp(dst, size);
    // The shorter of the two clamped lengths wins: if 0x1000 bytes are asked for and the source
    // has 0x800, 0x800 are copied. At 0 memmove is skipped.
    if (m < n)
        n = m;
    if (n != 0)
        std::memmove(guest_base + dst, guest_base + src, n);
    pica_vk_drop_screen_copies(dst, end_of(dst, size));
}

// Owns the copy and frees it at the end. A null copy means that the list is run from its guest
// address.
void run_list(const GxCommand &c, uint8_t *copy) {
    uint32_t address = c.w[1], size = c.w[2];
    bool log = env_switch_set(s_listlog);
    // Hashed before and after the run, and only when logging, to tell whether the game rewrote the
    // list meanwhile.
    uint32_t before = log ? list_hash(address, size) : 0;
    kernel_evtrace(kEvList, address, size | (copy ? kHostCopyBit : 0));
    gx_run_list_timed(copy, address, size);
    if (log) {
        uint32_t after = list_hash(address, size);
        GspState &s = gsp_state();
        uint32_t queued, base;
        int queues;
        {
            // Because this mutex is taken here and is not recursive, gx_run_command must be called
            // with it released. It is let go before the statistics lock is taken, so the two are
            // not nested.
            std::lock_guard<std::mutex> lock(s.mutex);
            queued = gx_queued_total(s);
            base = gsp_block_address(s);
            queues = s.thread_count;
        }
        CopyStats &cs = copy_stats();
        bool say = false;
        {
            std::lock_guard<std::mutex> lock(cs.lock);
            say = !cs.said_queues;
            cs.said_queues = true;
        }
        if (say)
            std::fprintf(stderr, "gsp: shared memory at %08x, %d queues\n", base, queues);
        std::fprintf(stderr, "gsp: ran list va %08x size %x%s, %u commands still queued%s\n", address, size,
                     copy ? " (copy)" : "", queued, before != after ? ", guest copy changed while running" : "");
    }
    std::free(copy);
}

void run_fill(const GxCommand &c) {
    // Two independent fills in one command, where a start of 0 means that half is unused. The
    // control words share w[7]: 0x00020001 gives 1 to the first and 2 to the second.
    uint32_t start[2] = {c.w[1], c.w[4]}, value[2] = {c.w[2], c.w[5]}, end[2] = {c.w[3], c.w[6]};
    uint16_t control[2] = {static_cast<uint16_t>(c.w[7]), static_cast<uint16_t>(c.w[7] >> 16)};
    // Both ranges are invalidated before either fill writes memory; the renderer hears of the
    // fills only after both are done.
    for (int i = 0; i < 2; i++)
        if (start[i] != 0)
            pica_vk_invalidate_range(start[i], end[i]);
    for (int i = 0; i < 2; i++)
        gx_memory_fill(start[i], value[i], end[i], control[i]);
    for (int i = 0; i < 2; i++) {
        if (start[i] != 0) {
            pica_vk_fill(start[i], end[i]);
            pica_vk_drop_screen_copies(start[i], end[i]);
        }
    }
}

// Bytes per pixel, used to work out how far a picture reaches in memory.
uint32_t mark_bytes(uint32_t format) { return format == 0 ? 4 : format == 1 ? 3 : 2; }

void run_transfer(const GxCommand &c) {
    uint32_t in = c.w[1], out = c.w[2], in_size = c.w[3], out_size = c.w[4], flags = c.w[5];
    // Width is in the low half and height in the high half: 0x019000F0 is 240 wide and 400 high.
    // 64 bits keep the products below from overflowing.
    uint64_t in_w = in_size & 0xFFFF, in_h = in_size >> 16, out_w = out_size & 0xFFFF, out_h = out_size >> 16;
    video_on_screen_transfer(in, in_size);
    // Four bytes a pixel is the largest size in mark_bytes, so this range covers the input
    // whatever its format is.
    pica_vk_depth_read(in, end_of(in, in_w * in_h * 4));
    // A picture made from a recent render target counts as one itself. The input format sits in
    // flag bits 8 to 10 and the output format in bits 12 to 14.
    if (pica_target_recent(in, end_of(in, in_w * in_h * mark_bytes((flags >> 8) & 7))))
        pica_target_mark(out, end_of(out, out_w * out_h * mark_bytes((flags >> 12) & 7)));
    // The second way is tried only when the first refuses. If either takes the transfer the CPU
    // must not do it again.
    if (pica_vk_display_transfer(in, out, in_size, out_size, flags) ||
        pica_vk_screen_transfer(in, out, in_size, out_size, flags))
        return;
    // The CPU works on guest memory, so what the renderer holds for both ranges has to be there
    // first.
    pica_vk_writeback_range(in, end_of(in, in_w * in_h * 4));
    pica_vk_writeback_range(out, end_of(out, out_w * out_h * 4));
    gx_transfer_cpu(in, out, in_size, out_size, flags);
}

// Logs each pair of addresses once, whatever its size, and goes quiet after 32 pairs. The line is
// printed after the lock is released.
void log_copy_pair(const GxCommand &c) {
    if (!env_switch_set(s_copylog))
        return;
    CopyStats &cs = copy_stats();
    {
        std::lock_guard<std::mutex> lock(cs.lock);
        for (int i = 0; i < cs.logged_count; i++)
            if (cs.logged[i][0] == c.w[1] && cs.logged[i][1] == c.w[2])
                return;
        if (cs.logged_count >= kCopyLogPairs)
            return;
        cs.logged[cs.logged_count][0] = c.w[1];
        cs.logged[cs.logged_count][1] = c.w[2];
        cs.logged_count++;
    }
    std::fprintf(stderr, "gx: TextureCopy %08x -> %08x size %x in %08x out %08x flags %08x\n", c.w[1], c.w[2], c.w[3],
                 c.w[4], c.w[5], c.w[6]);
}

// The caller must hold the statistics lock. A matching row is looked for first, so that a free row
// before it does not start a duplicate.
void note_cpu_copy(CopyStats &cs, uint32_t in, uint32_t out, uint32_t size, int64_t ns, const char *reason) {
    CpuCopy *slot = nullptr;
    for (CpuCopy &e : cs.copies) {
        if (e.count != 0 && e.in == in && e.out == out && e.size == size) {
            slot = &e;
            break;
        }
    }
    for (CpuCopy &e : cs.copies) {
        if (!slot && e.count == 0) {
            slot = &e;
            e = {in, out, size, 0, 0, {}};
        }
    }
    // With all rows taken a new kind of copy gets no row; it still counts in the totals of
    // run_texcopy.
    if (!slot)
        return;
    slot->count++;
    slot->ns += ns;
    // The latest reason replaces the earlier one and is cut to 95 characters.
    std::snprintf(slot->reason, sizeof slot->reason, "%s", reason && reason[0] ? reason : kNoReason);
}

// Tries three ways in turn: a fill for a one-word source, a copy by the GPU, then the CPU. The
// times t0 to t4 split the cost between the steps for the report.
void run_texcopy(const GxCommand &c) {
    int64_t t0 = mono_now_ns();
    uint32_t in = c.w[1], out = c.w[2], size = c.w[3], in_line = c.w[4], out_line = c.w[5];
    CopyStats &cs = copy_stats();
    log_copy_pair(c);
    if (size == kScreenCopyBytes) {
        std::lock_guard<std::mutex> lock(cs.lock);
        cs.screen_copies++;
        cs.last_screen_output = out;
    }
    int64_t t1 = mono_now_ns();
    if (pica_vk_texcopy_fill(in, out, size, in_line, out_line)) {
        pica_vk_drop_screen_copies(out, end_of(out, size));
        std::lock_guard<std::mutex> lock(cs.lock);
        cs.one_word++;
        cs.one_word_ns += mono_now_ns() - t1;
        cs.before_ns += t1 - t0;
        return;
    }
    auto span = [size](uint32_t line) {
        uint64_t width = uint64_t{line & 0xFFFF} * 16, gap = uint64_t{line >> 16} * 16;
        return width == 0 ? uint64_t{size} : size + (size / width + 1) * gap;
    };
    uint64_t in_span = span(in_line), out_span = span(out_line);
    pica_vk_drop_copies_inside(out, end_of(out, out_span));
    // When the GPU may take the copy this write-back is put off; it is made up for below if the
    // GPU refuses.
    if (!pica_vk_gpu_copies())
        pica_vk_writeback_range(out, end_of(out, out_span));
    if (pica_target_recent(in, end_of(in, in_span)))
        pica_target_mark(out, end_of(out, out_span));
    pica_vk_depth_read(in, end_of(in, size));
    pica_vk_drop_screen_copies(out, end_of(out, size));
    int64_t t2 = mono_now_ns();
    if (pica_vk_texcopy(in, out, size, in_line, out_line)) {
        std::lock_guard<std::mutex> lock(cs.lock);
        cs.gpu++;
        cs.before_ns += t1 - t0;
        cs.bookkeeping_ns += t2 - t1;
        cs.gpu_ns += mono_now_ns() - t2;
        return;
    }
    // A refused attempt is charged to gpu_ns as well, so that figure may be above 0 with no GPU
    // copy counted.
    int64_t t3 = mono_now_ns();
    if (pica_vk_gpu_copies())
        pica_vk_writeback_range(out, end_of(out, out_span));
    pica_vk_writeback_range(in, end_of(in, in_span));
    gx_texcopy_cpu(in, out, size, in_line, out_line);
    int64_t t4 = mono_now_ns();
    // Taken only after the copy is done, so the main loop's report does not wait for the copy
    // itself.
    std::lock_guard<std::mutex> lock(cs.lock);
    cs.cpu++;
    cs.before_ns += t1 - t0;
    cs.bookkeeping_ns += t2 - t1;
    cs.gpu_ns += t3 - t2;
    cs.cpu_ns += t4 - t3;
    note_cpu_copy(cs, in, out, size, t4 - t3, pica_vk_texcopy_reason());
}

// TRV_GXDUMP: while the game frame count is the switch's, every command
// leaves the top of VRAM in a file.
void maybe_dump(const GxCommand &c, uint32_t id) {
    const char *text = env_switch_text(s_gxdump);
    if (!text)
        return;
    // Text that is no number gives -1 and so no dump.
    long long frame = env_switch_int(s_gxdump, -1);
    if (frame < 0 || static_cast<long long>(gx_game_frames()) != frame)
        return;
    CopyStats &cs = copy_stats();
    int number;
    {
        std::lock_guard<std::mutex> lock(cs.lock);
        number = cs.dumps++;
    }
    char path[64], tmp[80];
    // Number 7 with command id 2 gives gxdump_007_02.bin; the numbers follow the order in which
    // the commands ran.
    std::snprintf(path, sizeof path, "gxdump_%03d_%02x.bin", number, id);
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    // Written under a temporary name and renamed when complete, so a file with the final name is
    // not half written.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "gxdump: cannot write %s (error)\n", tmp);
        return;
    }
    const uint8_t *p = guest_base + kDumpStart;
    uint64_t left = kDumpBytes;
    bool ok = true;
    // write may take fewer bytes than asked, so it goes on from where the last call stopped.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<uint64_t>(n);
    }
    // The call stands before ok in both lines, so the file is synced and closed even after a
    // failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename_file(tmp, path) != 0) {
        std::fprintf(stderr, "gxdump: writing %s failed\n", path);
        unlink(tmp);
        return;
    }
    std::fprintf(stderr, "gxdump: %s %02x %08x %08x %08x %08x\n", path, id, c.w[1], c.w[2], c.w[3], c.w[4]);
}

} // namespace

// Takes ownership of the copy for any command id and fills irq with the interrupts to raise, -1
// for none. It raises none itself; gx_command_done does that.
void gx_run_command(const GxCommand &c, uint8_t *copy, int32_t irq[2]) {
    uint32_t id = gx_command_id(c);
    bool timeline = gx_timeline_on();
    if (timeline)
        std::fprintf(stderr, "gxt: %.4f start %02x %08x %x\n", gx_timeline_seconds(), id, c.w[1], c.w[2]);
    kernel_evtrace(kEvCommandStart, id, c.w[2]);
    irq[0] = -1;
    irq[1] = -1;
    switch (id) {
    case kGxDma:
        run_dma(c);
        irq[0] = kIrqDma;
        break;
    case kGxList:
        run_list(c, copy);
        // run_list has freed it, and the free after the switch must not do so again.
        copy = nullptr;
        irq[0] = kIrqList;
        break;
    case kGxFill:
        run_fill(c);
        // Each half of the fill reports its own interrupt, and an unused half reports none.
        irq[0] = c.w[1] != 0 ? kIrqFill0 : -1;
        irq[1] = c.w[4] != 0 ? kIrqFill1 : -1;
        break;
    case kGxDisplayTransfer:
        run_transfer(c);
        irq[0] = kIrqTransfer;
        break;
    case kGxTextureCopy:
        run_texcopy(c);
        irq[0] = kIrqTransfer;
        break;
    // No work and no interrupt; the command just leaves the queue.
    case kGxFlush:
        break;
    default:
        std::fprintf(stderr, "gsp: unknown GX command %02x\n", id);
        break;
    }
    std::free(copy);
    // After the command, so the file shows memory with its result in it.
    maybe_dump(c, id);
    kernel_trace("gsp: GX %02x %08x %08x %08x %08x", id, c.w[1], c.w[2], c.w[3], c.w[4]);
    if (id != kGxList && env_switch_set(s_trace))
        std::fprintf(stderr, "gx: %02x %08x %08x %08x %08x %08x %08x %08x\n", id, c.w[1], c.w[2], c.w[3], c.w[4],
                     c.w[5], c.w[6], c.w[7]);
    if (timeline)
        std::fprintf(stderr, "gxt: %.4f end %02x\n", gx_timeline_seconds(), id);
    kernel_evtrace(kEvCommandEnd, id, 0);
}

// The total since the start, not since the last report; last_output may be null.
uint32_t gx_screen_copies(uint32_t *last_output) {
    CopyStats &cs = copy_stats();
    std::lock_guard<std::mutex> lock(cs.lock);
    if (last_output)
        *last_output = cs.last_screen_output;
    return cs.screen_copies;
}

// Prints and clears under one hold of the lock, so no copy falls between two reports. The period
// in the text is not measured here: the caller has to keep to it.
void gx_texcopy_report() {
    CopyStats &cs = copy_stats();
    std::lock_guard<std::mutex> lock(cs.lock);
    if (cs.one_word + cs.gpu + cs.cpu == 0)
        return;
    auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
    std::fprintf(stderr,
                 "gx: TextureCopy: %" PRIu64 " one word %.1f ms, %" PRIu64 " GPU, %" PRIu64
                 " CPU; before %.1f, bookkeeping %.1f, GPU attempts %.1f, CPU copies %.1f ms (in 2 s)\n",
                 cs.one_word, ms(cs.one_word_ns), cs.gpu, cs.cpu, ms(cs.before_ns), ms(cs.bookkeeping_ns),
                 ms(cs.gpu_ns), ms(cs.cpu_ns));
    for (const CpuCopy &e : cs.copies)
        if (e.count != 0)
            std::fprintf(stderr, "gx: TextureCopy on the CPU: %08x -> %08x size %x, %" PRIu64 " x %.2f ms (%s)\n",
                         e.in, e.out, e.size, e.count, ms(e.ns) / static_cast<double>(e.count), e.reason);
    cs.one_word = cs.gpu = cs.cpu = 0;
    cs.one_word_ns = cs.before_ns = cs.bookkeeping_ns = cs.gpu_ns = cs.cpu_ns = 0;
    for (CpuCopy &e : cs.copies)
        e = {};
}

// Also clears what the report leaves alone: logged pairs, screen copies, the dump number and the
// one-time queue message.
void gx_test_reset_copies() {
    CopyStats &cs = copy_stats();
    std::lock_guard<std::mutex> lock(cs.lock);
    cs.one_word = cs.gpu = cs.cpu = 0;
    cs.one_word_ns = cs.before_ns = cs.bookkeeping_ns = cs.gpu_ns = cs.cpu_ns = 0;
    for (CpuCopy &e : cs.copies)
        e = {};
    cs.logged_count = 0;
    cs.screen_copies = 0;
    cs.last_screen_output = 0;
    cs.dumps = 0;
    cs.said_queues = false;
}
