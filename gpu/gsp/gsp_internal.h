// The graphics service's one state record, the layout of the block it shares
// with the game, and the GX queue's operations; for the files of gpu/gsp only.
// Lock order: the kernel lock (a leaf) may be taken under the GX mutex; the
// GX mutex and the PICA mutex are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "gpu/gx.h"
#include "kernel/kernel.h"

struct EnvSwitch;

// The register image: offsets 0 to 0x41FFFF as the game passes them.
constexpr uint32_t kGspRegisterWords = 0x108000;
constexpr uint32_t kGspRegisterLastOffset = 0x41FFFF;
// Writes whose first offset lies here change the LCD framebuffer records.
constexpr uint32_t kGspLcdRegisters = 0x400400;
constexpr uint32_t kGspLcdBytes = 0x200;

constexpr uint32_t kGspSharedSize = 0x1000;
constexpr int kGspMaxThreads = 4;
constexpr uint32_t kGspIrqRing = 52;
constexpr uint32_t kGspIrqOverflow = 0x10000;
constexpr int kGspHeldMax = 64;
constexpr uint32_t kGxQueueSlots = 15;
constexpr uint32_t kGxQueuesOffset = 0x800;
constexpr uint32_t kGxQueueStride = 0x200;

inline uint32_t gsp_irq_header_offset(int t) { return 0x40u * static_cast<uint32_t>(t); }
inline uint32_t gsp_irq_ids_offset(int t) { return 0x0Cu + 0x40u * static_cast<uint32_t>(t); }
inline uint32_t gx_queue_offset(int t) { return kGxQueuesOffset + kGxQueueStride * static_cast<uint32_t>(t); }
inline uint32_t gx_slot_offset(int t, uint32_t slot) { return gx_queue_offset(t) + 0x20u + 32u * slot; }

// Interrupt ids as the game's queues carry them.
enum GspInterrupt : int32_t {
    kIrqFill0 = 0,
    kIrqFill1 = 1,
    kIrqVBlankTop = 2,
    kIrqVBlankBottom = 3,
    kIrqTransfer = 4,
    kIrqList = 5,
    kIrqDma = 6,
};

enum GxCommandId : uint32_t {
    kGxDma = 0,
    kGxList = 1,
    kGxFill = 2,
    kGxDisplayTransfer = 3,
    kGxTextureCopy = 4,
    kGxFlush = 5,
};

// One queue slot: byte 0 of word 0 is the id, the rest of word 0 is ignored.
struct GxCommand {
    uint32_t w[8];
};
inline uint32_t gx_command_id(const GxCommand &c) { return c.w[0] & 0xFF; }

// A host copy of a queued list, keyed by [thread][slot].
struct GxListSnapshot {
    uint32_t address;
    uint32_t size;
    uint8_t *copy; // malloc'd; null when the entry is empty
};

// The renderer's cumulative times, as the hitch line last saw them.
struct GxHitchMarks {
    int64_t list_ns, draw_ns, flush_ns, gpu_wait_ns, writeback_ns, hash_ns;
    int64_t wait_ns[4];
    uint64_t commands;
};

// Where a popped command came from.
struct GxSlot {
    int thread;
    uint32_t slot;
};

// Guarded by `mutex` (the GX mutex) unless said otherwise. Made once and never
// destroyed: the GX thread is detached and may still use it while the
// process exits.
struct GspState {
    std::mutex mutex;
    std::condition_variable pending_cond; // wakes the GX thread
    std::condition_variable done_cond;    // after every executed command

    int32_t gx_busy;
    int32_t gx_pending;
    int32_t irq_hold;
    int32_t nheld;
    uint32_t held[kGspHeldMax];
    int32_t twice_count; // process-wide, never reset

    int32_t thread_count;
    KernelObject *events[kGspMaxThreads];
    uint32_t event_handles[kGspMaxThreads];
    KernelObject *shared_block; // type 7, 0x1000 bytes; its address is 0 until mapped

    uint32_t *regs; // kGspRegisterWords words once allocated
    int32_t refresh;
    ScreenFramebuffer framebuffers[2];

    bool thread_started;
    GxListSnapshot snapshots[kGspMaxThreads][kGxQueueSlots];
    int32_t snapshot_count;

    int32_t vblank_held;
    uint64_t vblanks, vblanks_held, vblanks_late;
    uint32_t trace_vblanks; // VBlanks counted for TRV_TRACE_WINDOW
    uint32_t stats_frames;  // game frames at the last statistics report
    GxHitchMarks hitch;
    GxFrameStats frame; // read by the main loop and the watchdog without the mutex
    std::atomic<uint32_t> bottom_frames; // new bottom-screen frames, read likewise

    int64_t spin_ns;
    int64_t spin_deadline; // monotonic ns; 0: none
    int64_t trigger_time;  // 0: none
    int64_t end_time;      // 0: none
    uint64_t trigger_start_count;
    int64_t trigger_start_ns;
    uint64_t irq_trigger_count;
    int64_t irq_trigger_ns;
    uint64_t kind_count[8];
    int64_t kind_ns[8];
    uint64_t commands_run;

    int32_t inline_permission; // -1: not decided yet
};

GspState &gsp_state();

// GX mutex held. The shared block's guest address, 0 when it is not made or
// not mapped (read under the kernel lock, which owns the field).
uint32_t gsp_block_address(GspState &s);

// Guest memory words that the game also changes without a lock.
uint32_t gsp_load32(uint32_t address);
bool gsp_cas32(uint32_t address, uint32_t *expected, uint32_t desired);

// GX mutex held for all of these.
void gsp_raise_interrupt(uint32_t id);
void gsp_deliver_interrupt(uint32_t id);
// The last synchronous trigger ended: the held ids go out in raise order.
void gsp_deliver_held(GspState &s);
bool gx_queue_pop(GspState &s, GxCommand *out, GxSlot *where);
// The host copy for a popped command, or null; the table entry is emptied.
uint8_t *gx_take_snapshot(GspState &s, const GxCommand &cmd, GxSlot where);
void gx_free_snapshot(GspState &s, GxListSnapshot &e);
// Commands queued in every registered thread's queue (0 when not mapped).
uint32_t gx_queued_total(GspState &s);
void gx_command_done(GspState &s, uint32_t id, int64_t start_ns, const int32_t irq[2]);
// The TriggerCmdReqQueue request; the reply is written into cmd.
void gx_trigger(GspState &s, std::unique_lock<std::mutex> &lock, uint32_t *cmd);

// GX mutex held. Delivers one VBlank: the slider word, the MAC, the posted
// framebuffers, then interrupts 2 and 3.
void gx_vblank_signal(GspState &s);
// GX mutex held: take screen 0 or 1's posted info of every registered thread.
void gx_framebuffer_update(GspState &s, int screen);
// GX mutex held: the screen's record from the LCD registers of the image.
void gx_framebuffer_refresh(GspState &s, int screen);

// pica_run_list, timed into the renderer's list time when statistics are on.
void gx_run_list_timed(const uint8_t *words, uint32_t address, uint32_t size);
// The CPU's work of the commands, in guest memory.
void gx_memory_fill(uint32_t start, uint32_t value, uint32_t end, uint16_t control);
void gx_transfer_cpu(uint32_t in, uint32_t out, uint32_t in_size, uint32_t out_size, uint32_t flags);
// Copies size bytes in pieces between line gaps (a line word: width / 16 in
// the low half, gap / 16 in the high half).
void gx_texcopy_cpu(uint32_t in, uint32_t out, uint32_t size, uint32_t in_line, uint32_t out_line);
// The TextureCopy statistics' lines of the GX report, then they are reset.
void gx_texcopy_report();
// 384000-byte TextureCopies seen, and the last one's output.
uint32_t gx_screen_copies(uint32_t *last_output);

// Without the GX mutex: does one command's work and frees `copy`; irq gets
// the two interrupt ids it raises (-1: none).
void gx_run_command(const GxCommand &cmd, uint8_t *copy, int32_t irq[2]);
// Without the GX mutex, just before gx_run_command: the test observer.
void gx_observe(const GxCommand &cmd, const uint8_t *copy);

// A switch's number in any base (0x hexadecimal, leading 0 octal); the
// fallback when unset or unreadable.
uint32_t gx_switch_u32(EnvSwitch &sw, uint32_t fallback);

// "gxt: %.4f " with the guest tick in seconds.
double gx_timeline_seconds();
bool gx_timeline_on();
bool gx_listlog_on();
