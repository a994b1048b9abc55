// The walker's state record and the hooks between the walker, the draw
// dispatch and the second game's recording; for the files of gpu/pica only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

constexpr int kPicaLogRegsMax = 8;
constexpr int kPicaFbDumpsMax = 16;
constexpr int kPicaNotTakenMax = 5;
constexpr uint32_t kPicaJumpsMax = 4096;

// Guarded by `mutex` (the PICA mutex) unless said otherwise. Made once and
// never destroyed: the GX thread is detached and may still walk a list while
// the process exits.
struct PicaListState {
    std::mutex mutex;
    std::atomic<uint32_t> draws_issued; // read by the main loop's statistics
    std::atomic<uint32_t> lists_run;
    double list_start;
    int32_t jump_request; // -1 none, else which jump register was written

    FILE *dump;            // the register log of the list being dumped
    char dump_path[64];    // its final name; it is written under ".tmp"
    int32_t fb_dumps;
    bool dump_at_spent;
    double dump_at_first = -1; // when TRV_PICA_DUMP_AT was first looked at

    int32_t not_taken; // process-wide
    bool said_procedural_reg, said_fog, said_gas, said_stencil, said_procedural, said_right_eye;
    bool fog_filled;
    bool right_eye; // the second game's screen code sets it while one eye is shown

    // TRV_PICA_REGLOG as read at the list's start.
    int32_t reglog_count;
    uint32_t reglog[kPicaLogRegsMax];

    uint32_t noted_start, noted_end;
    double noted_time;
    uint32_t top_target[5];
};

PicaListState &pica_list_state();

// What the draw dispatch measures for the walker: a box request around a
// draw, and its answer. Only on the thread that runs lists.
struct PicaBoxRequest {
    int32_t request;
    int32_t valid; // 1 measured, 0 no box, -1 not measured
    float box[4];
};
extern PicaBoxRequest g_pica_box;

// The second game's recording of register writes and draws, and the host's
// own draws (replaying: a host draw is writing registers now). The flag is
// read on every register write, so it is a plain word of the recording's.
extern bool g_pica_recording;
inline bool pica_recording_on() { return g_pica_recording; }
bool pica_replaying();
void pica_record_write(uint32_t reg, uint32_t value, uint32_t mask);
void pica_record_draw();
// A draw into the top screen: what was recorded is thrown away.
void pica_recording_stop();
void pica_note_draw_target(uint32_t width, uint32_t height);

// Debug aids of the list walk; PICA mutex held.
void pica_debug_list_start(PicaListState &s, const uint8_t *words, uint32_t address, uint32_t size,
                           uint32_t list);
void pica_debug_list_end(PicaListState &s);
// TRV_PICA_REGLOG into the record's register list.
void pica_reglog_refresh(PicaListState &s);

// The bits a byte-enable mask (bit n: byte n) lets through.
inline constexpr uint32_t kPicaByteMasks[16] = {
    0x00000000, 0x000000FF, 0x0000FF00, 0x0000FFFF, 0x00FF0000, 0x00FF00FF, 0x00FFFF00, 0x00FFFFFF,
    0xFF000000, 0xFF0000FF, 0xFF00FF00, 0xFF00FFFF, 0xFFFF0000, 0xFFFF00FF, 0xFFFFFF00, 0xFFFFFFFF,
};
inline uint32_t pica_byte_mask(uint32_t mask) { return kPicaByteMasks[mask & 0xF]; }

// A viewport corner or scissor half: a signed 10-bit value.
inline int32_t pica_signed10(uint32_t v) { return static_cast<int32_t>((v & 0x3FF) ^ 0x200) - 0x200; }

inline uint32_t pica_load32(const uint8_t *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Calls fn(reg, value, mask) for every write of the packets in the `length`
// bytes at base, until fn returns false. A packet's values are read only
// while they lie inside the list: one cut by the end is written as far as
// its values go and ends the walk.
template <typename Fn> void pica_walk_packets(const uint8_t *base, uint64_t length, Fn &&fn) {
    for (uint64_t off = 0; off + 8 <= length;) {
        uint32_t value = pica_load32(base + off), header = pica_load32(base + off + 4);
        uint32_t reg = header & 0xFFFF, mask = (header >> 16) & 0xF, extra = (header >> 20) & 0xFF;
        bool consecutive = (header >> 31) != 0;
        if (!fn(reg, value, mask))
            return;
        for (uint32_t i = 0; i < extra; i++) {
            uint64_t at = off + 8 + 4ull * i;
            if (at + 4 > length)
                return;
            if (consecutive)
                reg++;
            if (!fn(reg, pica_load32(base + at), mask))
                return;
        }
        // Packets stay 8-byte aligned.
        off += 8 + 4ull * (extra + (extra & 1));
    }
}

// The per-draw debug switches the draw dispatch calls; all on its thread.
// True: the draw is skipped.
bool pica_draw_skipped();
void pica_light_report();
void pica_geometry_note();
// Once per draw: `shaded` 0 on the GPU-shading road, 1 after CPU shading.
void pica_draw_debug(uint32_t count, uint32_t topology, int shaded);
// After a boxed draw's box is measured.
void pica_box_logs();

// The host draws' private copy of the PICA state (made once, reused): false
// when it cannot be made, and the host draw is then left out.
bool pica_host_save();
void pica_host_load();
void pica_host_set_replaying(bool on);
// Registers 0x116, 0x117, 0x11C, 0x11D, 0x11E as at the last top-screen draw,
// each written only where it differs.
void pica_restore_top_target();
// The layout's backdrop boxes, own colour or common colour.
struct YbComposeLayout;
void pica_draw_backdrop(const YbComposeLayout &layout);

// The latest draw's vertex-cache lists (the dispatch's own).
struct PicaDrawLists;
PicaDrawLists pica_current_draw_lists();
// TRV_YB_DEPTH_LOG, read by the walker's box request and the depth line.
struct EnvSwitch;
EnvSwitch &pica_depth_log_switch();
