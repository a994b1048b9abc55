// The command-list walk and the register write with its draw trigger.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "gpu/gx.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/sw_shader.h"
#include "kernel/kernel.h"
#include "main/clock.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/text_number.h"
#include "renderers/pica_vk.h"

namespace {

// Runs PICA command lists under the PICA mutex. Each packet write takes either a plain store or
// the full register write, which logs, records, draws held immediate vertices, stores and then
// acts on the register. Bit 0 written to 0x22E or 0x22F starts a draw, which settles target,
// recording and debug switches before the dispatch is called. A write to 0x23C or 0x23D leaves a
// jump request that stops the packet walk, and the list loop goes on at the new address. All of it
// works on the registers in g_pica and the record g_list.
EnvSwitch s_order{"TRV_YB_ORDER"};
EnvSwitch s_skip_shader{"TRV_SKIP_SHADER"};
EnvSwitch s_skip_subvp{"TRV_SKIP_SUBVP"};
EnvSwitch s_test_fog{"TRV_TEST_FOG"};
EnvSwitch s_test_stencil{"TRV_TEST_STENCIL"};
EnvSwitch s_depth_log{"TRV_YB_DEPTH_LOG"};

// Zeroed apart from dump_at_first. jump_request therefore begins at 0, which reads as a request,
// so pica_run_list sets it to -1 before it walks.
PicaListState g_list{};
// Stops the build if a member that needs destroying at exit is added.
static_assert(std::is_trivially_destructible_v<PicaListState>);

// TRV_YB_ORDER, read on first use; PICA mutex held.
struct OrderState {
    // Once set, the switch is not looked at again until the test reset clears the whole struct.
    bool read;
    double after; // monotonic seconds from which the lines are due
    long count;   // full-screen transfers left; the screen code counts them down
};
OrderState g_order;

// Registers whose write does more than store: notices, side effects, the
// draw trigger. Everything else takes the walker's short road.
constexpr bool needs_full_write(uint32_t reg) {
    // These ranges must cover everything pica_write_reg_masked acts on. A register given an effect
    // there but not listed here would be stored by the short road without its effect.
    return (reg >= 0x0A8 && reg <= 0x0B7) || reg == 0x0E6 || (reg >= 0x0E8 && reg <= 0x0EF) ||
           (reg >= 0x1C5 && reg <= 0x1CF) || reg == 0x22E || reg == 0x22F || reg >= 0x232;
}

// The range checks worked out at compile time, so the walk pays one array lookup per register
// write.
struct FullWriteTable {
    bool full[kPicaRegCount];
    constexpr FullWriteTable() : full() {
        for (uint32_t r = 0; r < kPicaRegCount; r++)
            full[r] = needs_full_write(r);
    }
};
// Kept unchanged so that the test reset can put the procedural registers back on the full road.
constexpr FullWriteTable kFullWriteAtStart;
// The procedural registers join the short road once their notice is out.
// PICA mutex held.
FullWriteTable g_full_write = kFullWriteAtStart;

// The register counts in units of 8 bytes, so 0x03000000 means physical 0x18000000. The mask drops
// a bit shifted into bit 31.
uint32_t color_buffer_guest(const uint32_t *r) { return pica_phys_to_guest((r[0x11D] << 3) & 0x7FFFFFF8u); }

// The format sits in bits 16-18: 0 takes four bytes, 1 takes three, and the others are counted as
// two.
uint32_t bytes_per_pixel(uint32_t format_reg) {
    uint32_t f = (format_reg >> 16) & 7;
    return f == 0 ? 4 : f == 1 ? 3 : 2;
}

void fog_fill_once(PicaListState &s) {
    if (s.fog_filled)
        return;
    s.fog_filled = true;
    for (uint32_t i = 0; i < 127; i++)
        g_pica.fog_lut[i] = 0x00FFE000;
    g_pica.fog_lut[127] = 0x00FFF801;
    g_pica.lut_generation++;
}

// Fog, gas and stencil share one line and the first match wins: a draw with both fog and stencil
// counts as fog, and the stencil notice waits for a draw whose mode is neither 5 nor 7.
void notices(PicaListState &s, const uint32_t *r, uint32_t list) {
    uint32_t fog = r[0x0E0] & 7;
    const char *what = nullptr;
    if (fog == 5) {
        if (!s.said_fog)
            what = "fog";
        s.said_fog = true;
    } else if (fog == 7) {
        if (!s.said_gas)
            what = "gas (not implemented)";
        s.said_gas = true;
    } else if ((r[0x105] & 1) && (r[0x116] & 3) == 3) {
        if (!s.said_stencil)
            what = "stencil";
        s.said_stencil = true;
    }
    if (what)
        std::fprintf(stderr, "pica: first draw with %s, list %u, color buffer %08x, 0x0E0=%08x 0x105=%08x 0x106=%08x\n",
                     what, list, r[0x11D] << 3, r[0x0E0], r[0x105], r[0x106]);
    if ((r[0x080] & 0x400) && !s.said_procedural) {
        s.said_procedural = true;
        std::fprintf(stderr,
                     "pica: first draw with a procedural texture (not implemented), list %u, color buffer %08x, "
                     "0x080=%08x 0x0A8=%08x\n",
                     list, r[0x11D] << 3, r[0x080], r[0x0A8]);
    }
}

// Registers 0x041 and 0x043 hold half the viewport's size, hence the doubling. The texture address
// is printed as 0 while unit 0 is off.
void order_line(const uint32_t *r, uint32_t width, uint32_t height, bool left_out, bool replay) {
    uint32_t tex = (r[0x080] & 1) ? pica_phys_to_guest(r[0x085] << 3) : 0;
    std::fprintf(stderr,
                 "order: draw into %08x %ux%u shader %03x tex %08x %ux%u vp %.0fx%.0f depth %u (map %.4f %.4f, "
                 "func %x) n %u scissor %x %08x %08x vpofs %08x%s%s\n",
                 color_buffer_guest(r), width, height, r[0x2BA] & 0xFFFF, tex, (r[0x082] >> 16) & 0x7FF,
                 r[0x082] & 0x7FF, 2.0 * pica_f24_to_f32(r[0x041]), 2.0 * pica_f24_to_f32(r[0x043]), r[0x107] & 1,
                 pica_f24_to_f32(r[0x04D]), pica_f24_to_f32(r[0x04E]), (r[0x107] >> 4) & 7, r[0x228],
                 r[0x065] & 3, r[0x066], r[0x067], r[0x068], left_out ? " (right eye: left out)" : "",
                 replay ? " (replay)" : "");
}

// Skips top-screen draws only. TRV_SKIP_SHADER is a shader entry in hex, and text that does not
// parse skips nothing. TRV_SKIP_SUBVP drops draws with the depth test on whose viewport is not the
// full 240x400.
bool skipped_by_switch(const uint32_t *r, bool top) {
    if (!top)
        return false;
    if (const char *text = env_switch_text(s_skip_shader)) {
        uint32_t entry;
        if (read_hex_u32(text, &entry) && (r[0x2BA] & 0xFFFF) == entry)
            return true;
    }
    if (env_switch_set(s_skip_subvp) && (r[0x107] & 1) &&
        (2.0f * pica_f24_to_f32(r[0x041]) != 240.0f || 2.0f * pica_f24_to_f32(r[0x043]) != 400.0f))
        return true;
    return false;
}

// Steps 3-11 of a draw; the test aids are in place.
void draw_target_and_dispatch(PicaListState &s, uint32_t reg) {
    uint32_t *r = g_pica.regs;
    // The height is stored less one: 0x18F0F0 gives width 0xF0 = 240 and height 0x18F + 1 = 400,
    // the top screen.
    uint32_t width = r[0x11E] & 0x7FF, height = ((r[0x11E] >> 12) & 0x3FF) + 1;
    bool top = width == 240 && height == 400, bottom = width == 240 && height == 320;
    bool replay = pica_replaying();
    // The host's own draws are neither recorded nor end a recording.
    bool recording = pica_recording_on() && !replay;
    if (top) {
        // Taken before the checks below, so a draw that is then left out still updates the kept
        // target.
        const uint32_t regs[5] = {0x116, 0x117, 0x11C, 0x11D, 0x11E};
        for (int i = 0; i < 5; i++)
            s.top_target[i] = r[regs[i]];
        if (recording)
            pica_recording_stop();
        recording = false;
    }
    // Its draw write is in the recording, so a draw that is not made still
    // takes its place among the recorded draws, unmeasured.
    auto not_made = [recording] {
        // The flag was copied after the top-screen case cleared it, so a draw into the top screen
        // records nothing here.
        if (recording) {
            g_pica_box.valid = -1;
            pica_record_draw();
        }
    };
    bool left_out = false;
    // Once the flag is set, the game's draws are left out until one goes into a 240x320 target.
    // That draw clears the flag and is itself made. Host draws neither obey the flag nor clear it.
    if (s.right_eye && !replay) {
        if (bottom)
            s.right_eye = false;
        else
            left_out = true;
    }
    // Comes before the left-out and skip checks, so the log also shows draws that are not made.
    if (pica_order_trigger())
        order_line(r, width, height, left_out, replay);
    if (left_out) {
        if (!s.said_right_eye)
            std::fprintf(stderr, "pica: the right eye's draws are left out (the game draws both eyes every frame; "
                                 "no stereoscopic 3D shown)\n");
        s.said_right_eye = true;
        not_made();
        return;
    }
    if (skipped_by_switch(r, top)) {
        not_made();
        return;
    }
    // Must come before the dispatch: it may keep the map's picture or draw the host's UI list, and
    // both belong ahead of the game's own draw.
    if (kd_first_game.load(std::memory_order_relaxed) == 0 && !replay)
        pica_note_draw_target(width, height);

    uint32_t start = color_buffer_guest(r);
    // For 240x400 at four bytes a pixel the range is 384000 bytes long.
    uint32_t end = start + width * height * bytes_per_pixel(r[0x117]);
    // The list's start time is part of the comparison, so the same target is noted again in each
    // new list but not for every draw within one. An empty range, or one whose end wraps past
    // 2^32, is remembered but not noted.
    if (start != s.noted_start || end != s.noted_end || s.list_start != s.noted_time) {
        if (start < end)
            pica_target_note(start, end, s.list_start);
        s.noted_start = start;
        s.noted_end = end;
        s.noted_time = s.list_start;
    }

    g_pica_box.request = (recording && bottom) || (top && (r[0x107] & 1) && env_switch_set(s_depth_log));
    s.draws_issued.fetch_add(1, std::memory_order_relaxed);
    // A draw the dispatch drops before measuring keeps no earlier draw's box.
    g_pica_box.valid = -1;
    pica_draw_dispatch(reg == 0x22F);
    if (recording) {
        // No box was requested for a recorded draw into another target, so it is marked as not
        // measured.
        if (!bottom)
            g_pica_box.valid = -1;
        pica_record_draw();
    }
    g_pica_box.request = 0;
}

void draw(PicaListState &s, uint32_t reg) {
    uint32_t *r = g_pica.regs;
    // Done before the test aids touch the registers, so forced fog or stencil is not announced as
    // the game's.
    notices(s, r, s.lists_run.load(std::memory_order_relaxed));
    // The test aids change these registers for this draw only.
    const uint32_t saved[4] = {r[0x0E0], r[0x0E1], r[0x105], r[0x106]};
    if (env_switch_set(s_test_fog) && (r[0x107] & 1)) {
        fog_fill_once(s);
        // Only the low three bits change, to the fog mode that notices looks for; the rest of the
        // register stays the game's.
        r[0x0E0] = (r[0x0E0] & ~7u) | 5;
        r[0x0E1] = 255;
    }
    if (env_switch_set(s_test_stencil)) {
        r[0x105] = 0xFF00FF21;
        r[0x106] = 0x00000300;
    }
    draw_target_and_dispatch(s, reg);
    // Restored by plain stores, so the change and its undoing appear in no log or recording and
    // set off no side effects.
    r[0x0E0] = saved[0];
    r[0x0E1] = saved[1];
    r[0x105] = saved[2];
    r[0x106] = saved[3];
}

bool logged(const PicaListState &s, uint32_t reg) {
    for (int i = 0; i < s.reglog_count; i++)
        if (s.reglog[i] == reg)
            return true;
    return false;
}

} // namespace

PicaListState &pica_list_state() { return g_list; }
EnvSwitch &pica_depth_log_switch() { return s_depth_log; }

// A log still set when pica_test_reset runs is closed there, so the caller must not close it
// again.
void pica_test_set_write_log(FILE *log) { g_list.dump = log; }
std::mutex &pica_mutex() { return g_list.mutex; }

// Takes no lock; the caller holds the PICA mutex. Log and recording get the raw value and mask
// before the range check, so a number past the register file is noted but not stored.
void pica_write_reg_masked(uint32_t reg, uint32_t value, uint32_t mask) {
    PicaListState &s = g_list;
    PicaState &p = g_pica;
    if (s.dump)
        std::fprintf(s.dump, "%03x %08x %x\n", reg, value, mask);
    // The jump registers stay out of the recording. Writes from the list jumped to are recorded in
    // order anyway, so a replay has no jump to make.
    if ((reg < 0x238 || reg > 0x23D) && pica_recording_on() && !pica_replaying())
        pica_record_write(reg, value, mask);
    if (s.reglog_count != 0 && logged(s, reg))
        std::fprintf(stderr, "pica: list %u reg %03x = %08x mask %x (fb %08x)\n",
                     s.lists_run.load(std::memory_order_relaxed), reg, value, mask, p.regs[0x11D]);
    if (reg >= kPicaRegCount)
        return;
    // Writing zero gives no notice and leaves the range on the full road.
    if (reg >= 0x0A8 && reg <= 0x0B7 && value != 0 && !s.said_procedural_reg) {
        s.said_procedural_reg = true;
        for (uint32_t r = 0x0A8; r <= 0x0B7; r++)
            g_full_write.full[r] = false;
        std::fprintf(stderr, "pica: first procedural texture register write %03x = %08x, list %u\n", reg, value,
                     s.lists_run.load(std::memory_order_relaxed));
    }
    // Held immediate vertices are drawn with the state they were sent under.
    if ((reg < 0x232 || reg > 0x235) && p.immediate_count != 0)
        pica_flush_immediate();
    uint32_t old = p.regs[reg];
    // Takes value's bits where the mask is set and keeps old's elsewhere: old 0x11223344, value
    // 0xAABBCCDD and mask 3 give 0x1122CCDD.
    uint32_t now = old ^ ((value ^ old) & pica_byte_mask(mask));
    p.regs[reg] = now;
    if ((reg >= 0x1C5 && reg <= 0x1CF) || reg >= 0x232) {
        pica_reg_side_effects(reg, now);
        // The jump is only noted here, because the packet walk is still reading the old list.
        // 0x23D gives 1, which later picks size register 0x239 and address register 0x23B.
        if (reg == 0x23C || reg == 0x23D)
            s.jump_request = static_cast<int32_t>(reg - 0x23C);
    } else if (reg == 0x0E6 || (reg >= 0x0E8 && reg <= 0x0EF)) {
        pica_reg_side_effects(reg, now);
    } else if ((reg == 0x22E || reg == 0x22F) && (value & 1)) {
        // The bit just written decides, not the merged register, so an old set bit cannot start a
        // draw.
        draw(s, reg);
    }
}

// Reads host memory when words is given, else guest memory at address; size is in bytes. The mutex
// is held to the end and is not recursive, so nothing called from here may lock it.
void pica_run_list(const uint8_t *words, uint32_t address, uint32_t size) {
    PicaListState &s = g_list;
    std::lock_guard<std::mutex> guard(s.mutex);
    uint32_t list = s.lists_run.fetch_add(1, std::memory_order_relaxed) + 1;
    s.list_start = mono_seconds();
    pica_debug_list_start(s, words, address, size, list);
    s.jump_request = -1;
    // Counted down before the test, so 4096 jumps are taken and the next one ends the list. This
    // stops a list that jumps to itself.
    uint32_t jumps_left = kPicaJumpsMax + 1;
    // Ends are 64-bit and guest reads stop at 2^32: a list near the top of
    // the space must not wrap to address 0.
    const uint8_t *base = words ? words : guest_base + address;
    uint64_t length = words ? size : guest_range_clamp(address, size);
    // Without a register log or a dump open, a plain register with nothing
    // held and nothing recorded is only stored: the same as the full write.
    const bool quiet = s.dump == nullptr && s.reglog_count == 0;
    // Returning false ends the packet walk. The short road can return true outright, since the
    // jump registers are marked for the full write.
    auto write = [&s, quiet](uint32_t reg, uint32_t value, uint32_t mask) {
        // Held vertices and recording are checked on each write because an earlier write in the
        // same list can change them.
        if (quiet && reg < kPicaRegCount && !g_full_write.full[reg] && g_pica.immediate_count == 0 &&
            !pica_recording_on()) {
            uint32_t old = g_pica.regs[reg];
            g_pica.regs[reg] = old ^ ((value ^ old) & pica_byte_mask(mask));
            return true;
        }
        pica_write_reg_masked(reg, value, mask);
        return s.jump_request < 0;
    };
    // One turn for each stretch of list. A jump does not return: whatever followed it in the old
    // stretch, even in the same packet, is not run.
    for (;;) {
        pica_walk_packets(base, length, write);
        if (s.jump_request < 0)
            break;
        uint32_t n = static_cast<uint32_t>(s.jump_request);
        // Left set, it would stop the next stretch at its first full write.
        s.jump_request = -1;
        // Worked out in 64 bits, so a register of 0x20000000 or more becomes target 0 and is
        // refused, not wrapped to a low address.
        uint64_t phys = static_cast<uint64_t>(g_pica.regs[0x23A + n]) * 8;
        uint32_t target = phys <= 0xFFFFFFFFu ? pica_phys_to_guest(static_cast<uint32_t>(phys)) : 0;
        // Also in units of 8 bytes: 0x20 means 256. The mask keeps the size below 16 MiB.
        uint32_t jump_size = static_cast<uint32_t>((static_cast<uint64_t>(g_pica.regs[0x238 + n]) * 8) & 0xFFFFF8);
        if (target == 0 || jump_size == 0 || --jumps_left == 0) {
            if (s.not_taken < kPicaNotTakenMax) {
                s.not_taken++;
                std::fprintf(stderr, "pica: list %u: a jump to %08x (%u bytes) not taken\n", list, target, jump_size);
            }
            break;
        }
        base = guest_base + target;
        length = guest_range_clamp(target, jump_size);
    }
    // Vertices still held at the end are drawn under this list's state, before the end-of-list
    // work.
    pica_flush_immediate();
    if (pica_vk_select_renderer() == 1)
        pica_vk_end_list();
    pica_debug_list_end(s);
}

// The switch text is seconds, then optionally a comma and a count: "2.5,3" is due 2.5 seconds
// after the first query with a count of 3, and "2.5" alone gets 9. Unreadable seconds mean 0,
// while an unreadable count means 0 and so turns the lines off.
bool pica_order_trigger() {
    OrderState &o = g_order;
    if (!o.read) {
        o.read = true;
        o.count = 0;
        if (const char *text = env_switch_text(s_order)) {
            const char *end = text + std::strlen(text);
            double seconds = 0;
            auto parsed = std::from_chars(text, end, seconds);
            if (parsed.ec != std::errc())
                seconds = 0;
            o.count = 9;
            if (const char *comma = std::strchr(text, ',')) {
                long count = 0;
                auto c = std::from_chars(comma + 1, end, count);
                o.count = c.ec == std::errc() ? count : 0;
            }
            o.after = mono_seconds() + seconds;
        }
    }
    return o.count > 0 && mono_seconds() >= o.after;
}

// All zero until the first draw into the top screen.
void pica_top_target(uint32_t out[5]) { std::memcpy(out, g_list.top_target, sizeof g_list.top_target); }

// Read without the mutex, so the two counts may belong to slightly different moments.
void pica_stats_counts(uint32_t *lists, uint32_t *draws) {
    *lists = g_list.lists_run.load(std::memory_order_relaxed);
    *draws = g_list.draws_issued.load(std::memory_order_relaxed);
}

void pica_test_set_right_eye(bool on) { g_list.right_eye = on; }
bool pica_test_right_eye() { return g_list.right_eye; }

// The mutex is held across all the resets called here, so none of them may lock it.
void pica_test_reset() {
    std::lock_guard<std::mutex> guard(g_list.mutex);
    PicaListState &s = g_list;
    if (s.dump)
        std::fclose(s.dump);
    s.dump = nullptr;
    s.draws_issued.store(0);
    s.lists_run.store(0);
    s.list_start = 0;
    s.jump_request = -1;
    s.dump_path[0] = '\0';
    s.fb_dumps = 0;
    s.dump_at_spent = false;
    s.dump_at_first = -1;
    s.not_taken = 0;
    s.said_procedural_reg = s.said_fog = s.said_gas = s.said_stencil = s.said_procedural = s.said_right_eye = false;
    s.fog_filled = false;
    s.right_eye = false;
    s.reglog_count = 0;
    s.noted_start = s.noted_end = 0;
    s.noted_time = 0;
    std::memset(s.top_target, 0, sizeof s.top_target);
    g_order = {};
    g_full_write = kFullWriteAtStart;
    g_pica_box = {};
    std::memset(static_cast<void *>(&g_pica), 0, sizeof g_pica);
    pica_targets_test_reset();
    pica_lut_check_test_reset();
    pica_dispatch_test_reset();
    pica_sw_test_reset();
    pica_record_test_reset();
    pica_host_set_replaying(false);
    pica_draw_debug_test_reset();
}
