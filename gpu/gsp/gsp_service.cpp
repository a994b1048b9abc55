// "gsp::Gpu": register writes and reads, buffer swaps, the interrupt relay
// registration with its shared block, and the queue trigger.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gsp_testing.h"
#include "gpu/gx.h"
#include "kernel/kernel.h"
#include "services/service_table.h"

namespace {

// Returned as the result word only by the registration that creates the shared block; later ones
// return 0.
constexpr uint32_t kResultBlockMade = 0x2A07;
// Word 65 of the command buffer: the address half of the first static-buffer
// descriptor, where a register read lands.
constexpr int kReadDestinationWord = 65;

// Puts the command id in the upper half; 0x40 announces one plain word after the header, the
// result. Id 5 gives 0x00050040.
uint32_t reply_header(uint32_t id) { return (id << 16) | 0x40u; }

// The image is allocated zeroed at the first write request. The result is null when calloc fails,
// so callers check it.
uint32_t *register_image(GspState &s) {
    if (!s.regs)
        s.regs = static_cast<uint32_t *>(std::calloc(kGspRegisterWords, sizeof(uint32_t)));
    return s.regs;
}

void write_registers(GspState &s, uint32_t *cmd, bool masked) {
    uint32_t offset = cmd[1], size = cmd[2], data = cmd[4], masks = cmd[6];
    // Read only for the trace line at the end; it stays 0 when the request is shorter than one
    // word.
    uint32_t first = 0;
    if (size >= 4)
        guest_copy_from(&first, data, 4);
    uint32_t *image = register_image(s);
    if (image && size >= 4 && offset <= kGspRegisterLastOffset) {
        // Word k lands at index offset / 4 + k; the image's end stops it.
        uint64_t n = size / 4;
        // The offset check above leaves room for at least one word. Offset 0x41FFFC is index
        // 0x107FFF, so room is 1 and a longer write is cut to that word.
        uint64_t room = kGspRegisterWords - offset / 4;
        if (n > room)
            n = room;
        std::vector<uint32_t> words(n), mask_words;
        guest_copy_from(words.data(), data, n * 4);
        if (masked) {
            mask_words.resize(n);
            guest_copy_from(mask_words.data(), masks, n * 4);
        }
        uint32_t *at = image + offset / 4;
        // With a mask, set bits take the new value and clear bits keep the old one: old 0xF0, new
        // 0x0F and mask 0x3C give 0xCC.
        for (uint64_t k = 0; k < n; k++)
            at[k] = masked ? at[k] ^ ((words[k] ^ at[k]) & mask_words[k]) : words[k];
    }
    // This only marks the change; the records in framebuffers are not touched here.
    if (offset >= kGspLcdRegisters && offset - kGspLcdRegisters < kGspLcdBytes)
        s.refresh = 1;
    kernel_trace("gsp: WriteHWRegs%s %06x size=%x first=%08x", masked ? "WithMask" : "", offset, size, first);
}

void read_registers(GspState &s, uint32_t *cmd) {
    uint32_t offset = cmd[1], size = cmd[2], dest = cmd[kReadDestinationWord];
    // Nothing is copied in this case, yet the caller still replies with result 0.
    if (dest == 0 || size < 4)
        return;
    // Never more words than the image holds, whatever size the game names.
    uint64_t n = size / 4;
    if (n > kGspRegisterWords)
        n = kGspRegisterWords;
    // Words start at zero, so those past the image's end, or all of them before any write has
    // allocated it, read as 0. Eight bytes from 0x41FFFC return the last word and then a 0.
    std::vector<uint32_t> words(n, 0);
    for (uint64_t k = 0; k < n && s.regs; k++) {
        uint64_t at = uint64_t{offset} + 4 * k;
        if (at > kGspRegisterLastOffset)
            break;
        words[k] = s.regs[at / 4];
    }
    guest_copy_to(dest, words.data(), n * 4);
}

void set_buffer_swap(GspState &s, const uint32_t *cmd) {
    uint32_t screen = cmd[1] & 1;
    ScreenFramebuffer &fb = s.framebuffers[screen];
    fb.address = cmd[3];
    fb.stride = cmd[5];
    fb.format = cmd[6] & 7;
    fb.valid = 1;
    // The second address counts only for screen 0 with bit 0x20 set. A format word of 0x21 stores
    // format 1 and takes cmd[4]; without that bit the field is cleared, so no address from an
    // earlier swap remains.
    fb.right_eye = screen == 0 && (cmd[6] & 0x20) ? cmd[4] : 0;
}

void register_relay_queue(GspState &s, uint32_t *cmd) {
    uint32_t flags = cmd[1], handle = cmd[3];
    bool made = false;
    if (!s.shared_block) {
        KernelObject *block = kernel_object_new(kObjMemoryBlock);
        {
            std::lock_guard<std::mutex> k(kernel_lock());
            block->block_size = kGspSharedSize;
        }
        s.shared_block = block;
        made = true;
    }
    // The first four registrations get indices 0 to 3. Any later one shares index 3 and replaces
    // its event, which keeps the index inside the arrays.
    int index = 3;
    if (s.thread_count < kGspMaxThreads)
        index = s.thread_count++;
    // A bad handle gives a null event that is stored all the same; gsp_deliver_interrupt skips
    // null events when signalling.
    KernelObject *event = kernel_handle_get(handle);
    s.events[index] = event;
    s.event_handles[index] = handle;
    kernel_trace("gsp: RegisterInterruptRelayQueue flags=%x event=%x (%s) -> thread %d", flags, handle,
                 event ? "ok" : "BAD HANDLE", index);
    uint32_t block_handle = kernel_handle_new(s.shared_block);
    {
        std::lock_guard<std::mutex> k(kernel_lock());
        s.shared_block->ref_count += 1;
    }
    // Command 19 with two plain words (result and thread index) and two for the handle (descriptor
    // and handle), so it can't use the one-word reply header.
    cmd[0] = 0x00130082;
    cmd[1] = made ? kResultBlockMade : 0;
    cmd[2] = static_cast<uint32_t>(index);
    cmd[3] = 0x04000000;
    cmd[4] = block_handle;
}

} // namespace

// Initialising a local static is thread-safe, so the first caller on any thread makes the record.
// Value-initialisation zeroes the plain counters and pointers, but 0 would be a decided value for
// inline_permission, hence the explicit -1.
GspState &gsp_state() {
    static GspState *s = [] {
        GspState *p = new GspState();
        p->inline_permission = -1;
        return p;
    }();
    return *s;
}

uint32_t gsp_block_address(GspState &s) {
    if (!s.shared_block)
        return 0;
    std::lock_guard<std::mutex> k(kernel_lock());
    return s.shared_block->block_address;
}

uint32_t gsp_load32(uint32_t address) {
    return __atomic_load_n(reinterpret_cast<uint32_t *>(guest_base + address), __ATOMIC_ACQUIRE);
}

// On failure the current word is written to *expected, so the loop in deliver_to can retry without
// loading again. The release half on success publishes the id byte that was stored before the
// header changed.
bool gsp_cas32(uint32_t address, uint32_t *expected, uint32_t desired) {
    return __atomic_compare_exchange_n(reinterpret_cast<uint32_t *>(guest_base + address), expected, desired,
                                       false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The whole request runs under the GX mutex. Commands that break out of the switch share the
// one-word success reply at the end; those that return have their reply written elsewhere.
void gsp_gpu_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    GspState &s = gsp_state();
    std::unique_lock<std::mutex> lock(s.mutex);
    uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 1:
    case 2:
        write_registers(s, cmd, id == 2);
        break;
    case 4:
        read_registers(s, cmd);
        break;
    case 5:
        set_buffer_swap(s, cmd);
        break;
    case 8:
        // The flush does no work here beyond this optional log line.
        if (gx_listlog_on())
            std::fprintf(stderr, "gsp: FlushDataCache %08x size %x\n", cmd[1], cmd[2]);
        break;
    case 12:
        gx_trigger(s, lock, cmd);
        return;
    case 19:
        register_relay_queue(s, cmd);
        return;
    // These requests are accepted without any effect and answered with success.
    case 9:
    case 11:
    case 16:
    case 20:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 30:
    case 31:
        break;
    default:
        service_reply_unhandled("gsp::Gpu", cmd);
        return;
    }
    cmd[0] = reply_header(id);
    cmd[1] = 0;
}

void gsp_test_reset() {
    GspState &s = gsp_state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Waiting releases the mutex, so the running command can finish and clear gx_busy; the loop
    // also covers spurious wakeups.
    while (s.gx_busy)
        s.done_cond.wait(lock);
    for (auto &row : s.snapshots)
        for (GxListSnapshot &e : row)
            gx_free_snapshot(s, e);
    // The image is cleared in place and stays allocated.
    if (s.regs)
        std::memset(s.regs, 0, kGspRegisterWords * sizeof(uint32_t));
    s.gx_pending = 0;
    s.irq_hold = 0;
    s.nheld = 0;
    s.thread_count = 0;
    for (int i = 0; i < kGspMaxThreads; i++) {
        s.events[i] = nullptr;
        s.event_handles[i] = 0;
    }
    // With no block recorded, the next registration makes a new one and returns kResultBlockMade
    // again.
    s.shared_block = nullptr;
    s.refresh = 0;
    for (ScreenFramebuffer &fb : s.framebuffers)
        fb = {};
    s.snapshot_count = 0;
    s.vblank_held = 0;
    s.vblanks = s.vblanks_held = s.vblanks_late = 0;
    s.trace_vblanks = 0;
    s.stats_frames = 0;
    s.hitch = {};
    GxFrameStats &f = s.frame;
    f.game_frames = 0;
    s.bottom_frames = 0;
    f.last_frame_ms = 0;
    f.longest_gap_ms = 0;
    f.gaps_over10 = f.gaps_over20 = f.gaps_over50 = 0;
    f.slow_frames = 0;
    f.slow_latest_frame = 0;
    f.slow_latest_ms = 0;
    f.gx_command_ns = 0;
    s.spin_deadline = 0;
    s.trigger_time = 0;
    s.end_time = 0;
    s.trigger_start_count = 0;
    s.trigger_start_ns = 0;
    s.irq_trigger_count = 0;
    s.irq_trigger_ns = 0;
    for (int k = 0; k < 8; k++) {
        s.kind_count[k] = 0;
        s.kind_ns[k] = 0;
    }
    s.commands_run = 0;
    s.inline_permission = -1;
    gx_test_reset_copies();
}
