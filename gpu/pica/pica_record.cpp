// The second game's recorded bottom-screen draws and their replay into the
// top screen's target, the draw-target notes, the map picture and the
// decision to draw the host's UI list at the game's full-screen draw.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "games/second/yb.h"
#include "gpu/gsp/gsp_internal.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_host.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "main/clock.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"

// Holds two sets of recorded register writes and draws: one is filled while the other keeps the
// last finished recording. The walker feeds the current set, and a swap makes it the one to
// replay. A replay saves the PICA state, puts the recorded writes back, sends each placed draw to
// the top screen or its own target, and loads the saved state. Apart from that, draw targets noted
// during a frame decide when the map's picture is kept and when the host's UI list is drawn.
bool g_pica_recording = false;

namespace {

EnvSwitch s_map_replay{"TRV_YB_MAP_REPLAY"};
EnvSwitch s_touch_regs{"TRV_YB_TOUCH_REGS"};

// Eight doublings lead from 16384 exactly to 4194304, the most writes one set can hold.
constexpr uint32_t kWritesStart = 16384, kWritesMax = 4194304, kDrawsStart = 512;
constexpr int kNotedTargets = 16;
constexpr int32_t kQuadBuffer = 4096;
constexpr uint32_t kMapFreshFrames = 30;

// The raw value and its byte mask are kept, not the merged result, so a replay merges into
// whatever the register holds then. Packet headers carry 16-bit register numbers, so reg loses
// nothing.
struct RecordedWrite {
    uint16_t reg;
    uint8_t mask;
    uint32_t value;
};

// A new recording sets the counts to 0 but keeps the arrays and capacities, so scenes of steady
// size soon stop allocating.
struct RecordingSet {
    RecordedWrite *writes;
    uint32_t write_count, write_capacity;
    RecordedDraw *draws;
    uint32_t draw_count, draw_capacity;
};

struct NotedTarget {
    uint32_t address, width, height;
};

// The second game's screen bookkeeping; the thread that runs lists, under
// the PICA mutex.
struct YbScreenState {
    NotedTarget targets[kNotedTargets];
    int32_t target_count;
    // Whether the count of screen copies moved between the last two frame starts.
    bool copy_changed;
    uint32_t copies_at_transfer;
    // ui_attempted limits the host list to one try a frame, even when that try fails; ui_drawn is
    // set only once the list was drawn.
    bool ui_drawn, ui_attempted, ui_building;
    uint32_t frame;
    uint32_t map_seen_frame;
    uint32_t map_address; // 0 none kept
    bool radar_replayed;
};

// TRV_YB_TOUCH_REGS: 0 waiting, 1 logging a whole recording, 2 its
// successor's first draw, 3 done.
struct TouchRegs {
    bool read;
    bool on;
    double from;
    int phase;
};

struct RecordState {
    RecordingSet sets[2];
    int recording; // index of the set being recorded; the other is the last one
    YbScreenState screen;
    AnarkQuad *quads;
    QuadPlacement *placements;
    TouchRegs touch;
};
RecordState g_rec;

RecordingSet &recording_set() { return g_rec.sets[g_rec.recording]; }
RecordingSet &last_set() { return g_rec.sets[g_rec.recording ^ 1]; }

// Doubles the array, or begins at start. On failure the items and capacity stay as they were,
// since realloc then leaves the old block alone. The 64-bit size keeps the doubling from wrapping
// before it meets the limit. T must be plain data, because realloc moves raw bytes.
template <typename T> bool grow(T *&items, uint32_t &capacity, uint32_t start, uint32_t limit) {
    uint64_t want = capacity == 0 ? start : 2ull * capacity;
    if (want > limit)
        return false;
    auto *grown = static_cast<T *>(std::realloc(items, sizeof(T) * want));
    if (!grown)
        return false;
    items = grown;
    capacity = static_cast<uint32_t>(want);
    return true;
}

uint32_t guest_of(uint32_t reg_value) { return pica_phys_to_guest((reg_value << 3) & 0x7FFFFFF8u); }

// The picture stays usable for 30 frames after a bottom-screen draw last showed it, and for longer
// while yb_touch_settling holds. The unsigned difference survives a wrap of the counter: seen at
// 0xFFFFFFF0, now 0x0E, gives 30.
bool map_fresh(const YbScreenState &y) {
    return y.map_address != 0 && (y.frame - y.map_seen_frame <= kMapFreshFrames || yb_touch_settling());
}

void touch_regs_line(const RecordedDraw &d, uint32_t number) {
    const uint32_t *r = g_pica.regs;
    std::fprintf(stderr,
                 "touchregs: %3d box %6.1f %6.1f %6.1f %6.1f tex %08x scissor %x %08x %08x stencil %08x %08x mask %08x "
                 "atest %08x blend %08x %08x fb %08x unit0 %08x border %08x wrap %08x tev0 %08x %08x %08x %08x %08x "
                 "tev1 %08x %08x %08x %08x %08x buf %08x\n",
                 static_cast<int>(number), d.box[0], d.box[1], d.box[2], d.box[3], d.texture, r[0x065], r[0x066],
                 r[0x067], r[0x105], r[0x106], r[0x107], r[0x104], r[0x100], r[0x101], r[0x116], r[0x080], r[0x081],
                 r[0x083], r[0x0C0], r[0x0C1], r[0x0C2], r[0x0C3], r[0x0C4], r[0x0C8], r[0x0C9], r[0x0CA], r[0x0CB],
                 r[0x0CC], r[0x0FD]);
}

// The phase moves only when a recording starts, so the log begins with draw 0 and not halfway
// through a frame. The time is compared with the monotonic clock itself, not counted from the
// first look; unreadable text leaves it at 0.
void touch_regs_at_start() {
    TouchRegs &t = g_rec.touch;
    if (!t.read) {
        t.read = true;
        if (const char *text = env_switch_text(s_touch_regs)) {
            double seconds = 0;
            std::from_chars(text, text + std::strlen(text), seconds);
            t.on = true;
            t.from = seconds;
        }
    }
    if (!t.on || t.phase >= 2)
        return;
    if (t.phase == 1)
        t.phase = 2;
    else if (mono_seconds() >= t.from)
        t.phase = 1;
}

void ui_list_at_full_screen_draw(YbScreenState &y) {
    const uint32_t *r = g_pica.regs;
    // The game's full-screen draw is known by shader entry 133, the depth test being off and a
    // viewport of 240x400, given below as halves.
    if ((r[0x2BA] & 0xFFFF) != 133 || (r[0x107] & 1) || y.ui_attempted)
        return;
    if (pica_f24_to_f32(r[0x041]) != 120.0f || pica_f24_to_f32(r[0x043]) != 200.0f)
        return;
    // If the copy count moved over the last frame, this waits until it moves in the current one
    // too. ui_attempted is still clear here, so a later full-screen draw of the same frame can
    // qualify.
    if (y.copy_changed && gx_screen_copies(nullptr) == y.copies_at_transfer)
        return;
    y.ui_attempted = true;
    bool map_usable = map_fresh(y) && pica_vk_map_picture_kept() != 0;
    if (!(map_usable || yb_hud_hold_active()) || !yb_replay_hud())
        return;
    RecordState &s = g_rec;
    // Both buffers are made on first use and kept. If memory runs out, this frame goes without the
    // list and the next one tries again.
    if (!s.quads) {
        s.quads = static_cast<AnarkQuad *>(std::malloc(sizeof(AnarkQuad) * kQuadBuffer));
        if (!s.quads)
            return;
    }
    if (!s.placements) {
        s.placements = static_cast<QuadPlacement *>(std::malloc(sizeof(QuadPlacement) * kQuadBuffer));
        if (!s.placements)
            return;
    }
    int32_t n = yb_anark_walk(s.quads, kQuadBuffer);
    if (n < 1)
        return;
    // Keeps the clearing and drawing below within both buffers.
    if (n > kQuadBuffer)
        n = kQuadBuffer;
    // Quads that yb_compose leaves untouched then read as not placed.
    std::memset(static_cast<void *>(s.placements), 0, sizeof(QuadPlacement) * static_cast<size_t>(n));
    YbComposeLayout layout{};
    // Raised just around yb_compose, so code reached from there can ask pica_ui_list_building.
    y.ui_building = true;
    bool draw = yb_compose(s.quads, n, s.placements, &layout);
    y.ui_building = false;
    if (draw) {
        pica_draw_ui_list(s.quads, n, s.placements, layout);
        y.ui_drawn = true;
    }
}

// A texture is taken for the map when an earlier draw of this frame rendered to the same address
// at the same size and the bottom screen now shows it.
void map_picture_at_bottom_draw(YbScreenState &y) {
    const uint32_t *r = g_pica.regs;
    if (env_switch_set(s_map_replay) || !(r[0x080] & 1))
        return;
    uint32_t address = guest_of(r[0x085]);
    uint32_t width = (r[0x082] >> 16) & 0x7FF, height = r[0x082] & 0x7FF;
    if (address == 0 || y.target_count == 0)
        return;
    // Already kept in this frame, so further draws with the same texture copy nothing.
    if (address == y.map_address && y.map_seen_frame == y.frame)
        return;
    bool noted = false;
    for (int i = 0; i < y.target_count && !noted; i++)
        noted = y.targets[i].address == address && y.targets[i].width == width && y.targets[i].height == height;
    if (!noted)
        return;
    // On failure the old address and frame stay as they are, so an earlier picture goes on ageing.
    if (!yb_replay_hud() || yb_map_keep_picture(address, width, height) == 0)
        return;
    // A frame start does not clear the address, so this is said for the first picture only.
    if (y.map_address == 0)
        std::fprintf(stderr, "screen: the map's picture kept from %08x (%ux%u) as the touch screen shows it\n",
                     address, width, height);
    y.map_address = address;
    y.map_seen_frame = y.frame;
}

void note_target(YbScreenState &y) {
    const uint32_t *r = g_pica.regs;
    NotedTarget t{guest_of(r[0x11D]), r[0x11E] & 0x7FF, ((r[0x11E] >> 12) & 0x3FF) + 1};
    for (int i = 0; i < y.target_count; i++)
        if (y.targets[i].address == t.address && y.targets[i].width == t.width && y.targets[i].height == t.height)
            return;
    // With all 16 places taken, bits 6-9 of the address pick the one to overwrite: an address
    // ending in 0x240 goes to place 9.
    if (y.target_count < kNotedTargets)
        y.targets[y.target_count++] = t;
    else
        y.targets[(t.address >> 6) & 15] = t;
}

// The five target registers, each written where it differs.
void set_target(const uint32_t values[5]) {
    static const uint32_t kRegs[5] = {0x116, 0x117, 0x11C, 0x11D, 0x11E};
    for (int i = 0; i < 5; i++)
        if (g_pica.regs[kRegs[i]] != values[i])
            pica_write_reg(kRegs[i], values[i]);
}

uint32_t target_bytes(uint32_t size_reg) {
    // Counts four bytes a pixel whatever the format, so for smaller formats the range reaches past
    // the target and never falls short of it.
    return (size_reg & 0x7FF) * (((size_reg >> 12) & 0x3FF) + 1) * 4;
}

// Shift by d, scale, offset, then round: 100 with d 10, scale 1.25 and offset 20 gives 157.5, so
// 158. The clamp to 0-1023 keeps the result from spilling into the other half of its register.
uint32_t move10(uint32_t v, float d, float scale, float offset) {
    long moved = std::lround((static_cast<float>(v & 0x3FF) + d) * scale + offset);
    return static_cast<uint32_t>(moved < 0 ? 0 : moved > 1023 ? 1023 : moved);
}

constexpr uint32_t kKeptBits = 0xFC00FC00u; // bits 10-15 and 26-31

} // namespace

void pica_record_write(uint32_t reg, uint32_t value, uint32_t mask) {
    RecordingSet &s = recording_set();
    // At the limit or without memory, recording ends but the set keeps the writes it already has.
    if (s.write_count == s.write_capacity && !grow(s.writes, s.write_capacity, kWritesStart, kWritesMax)) {
        g_pica_recording = false;
        return;
    }
    s.writes[s.write_count++] = {static_cast<uint16_t>(reg), static_cast<uint8_t>(mask), value};
}

// The draw's trigger write is already in the set, so recorded draw n belongs to the nth trigger
// among the writes. The replay pairs them by that count, which is why draws that are not made are
// recorded as well.
void pica_record_draw() {
    RecordingSet &s = recording_set();
    if (s.draw_count == s.draw_capacity && !grow(s.draws, s.draw_capacity, kDrawsStart, 0xFFFFFFFFu)) {
        g_pica_recording = false;
        return;
    }
    const uint32_t *r = g_pica.regs;
    RecordedDraw &d = s.draws[s.draw_count];
    std::memcpy(d.box, g_pica_box.box, sizeof d.box);
    d.texture = guest_of(r[0x085]);
    d.texture_size = r[0x082];
    d.texture_format = r[0x08E] & 0xF;
    d.texturing = r[0x080];
    d.vertex_count = r[0x228];
    d.blend_function = r[0x101];
    d.combiner_constant = r[0x0C3];
    d.shader_entry = r[0x2BA] & 0xFFFF;
    d.box_state = g_pica_box.valid;
    std::memcpy(d.uniforms, g_pica.uniforms[8], sizeof d.uniforms);
    d.target = guest_of(r[0x11D]);
    d.target_size = r[0x11E];
    const uint32_t regs[5] = {0x116, 0x117, 0x11C, 0x11D, 0x11E};
    for (int i = 0; i < 5; i++)
        d.registers[i] = r[regs[i]];
    const TouchRegs &t = g_rec.touch;
    if (t.phase == 1 || (t.phase == 2 && s.draw_count == 0)) {
        if (s.draw_count == 0)
            std::fprintf(stderr, "touchregs: a frame\n");
        touch_regs_line(d, s.draw_count);
        if (t.phase == 2)
            g_rec.touch.phase = 3;
    }
    s.draw_count++;
}

// Empties only the current set; the last finished one can still be replayed.
void pica_recording_stop() {
    g_pica_recording = false;
    RecordingSet &s = recording_set();
    s.write_count = 0;
    s.draw_count = 0;
}

// Anything recorded since the last swap is dropped.
void pica_recording_start() {
    RecordingSet &s = recording_set();
    s.write_count = 0;
    s.draw_count = 0;
    touch_regs_at_start();
    g_pica_recording = true;
}

// The set just filled becomes the last one, and the older set is emptied for the next recording.
void pica_recording_swap() {
    g_pica_recording = false;
    g_rec.recording ^= 1;
    RecordingSet &s = recording_set();
    s.write_count = 0;
    s.draw_count = 0;
}

uint32_t pica_recorded_draw_count() { return last_set().draw_count; }
uint32_t pica_recorded_write_count() { return last_set().write_count; }

// The pointer leads into the set itself, so it must not be kept past the next swap, after which
// that set is filled anew.
const RecordedDraw *pica_last_recorded_draws(uint32_t *count) {
    *count = last_set().draw_count;
    return *count ? last_set().draws : nullptr;
}

// 240x320 is the bottom screen and 240x400 the top; other sizes are off-screen targets. The map is
// only recognised if its target was noted here earlier in the frame.
void pica_note_draw_target(uint32_t width, uint32_t height) {
    YbScreenState &y = g_rec.screen;
    if (width == 240 && height == 320)
        map_picture_at_bottom_draw(y);
    else if (width == 240 && height == 400)
        ui_list_at_full_screen_draw(y);
    else
        note_target(y);
}

void pica_screen_frame_start() {
    YbScreenState &y = g_rec.screen;
    y.target_count = 0;
    y.ui_drawn = y.ui_attempted = false;
    y.radar_replayed = false;
    y.frame++;
    uint32_t copies = gx_screen_copies(nullptr);
    // Compared with the previous frame start before that count is overwritten. The full-screen
    // draw later compares the live count with the new one.
    y.copy_changed = copies != y.copies_at_transfer;
    y.copies_at_transfer = copies;
}

// placements[i] belongs to recorded draw i, and draws from count on are not replayed. A first pass
// clears an off-screen target; the second goes through the recorded writes.
void pica_replay_recorded_draws(const QuadPlacement *placements, uint32_t count, const YbComposeLayout &layout) {
    const RecordingSet &last = last_set();
    if (!pica_host_save())
        return;
    // While this is on, the register writes below are not recorded and the draws do not count as
    // the game's.
    pica_host_set_replaying(true);
    pica_restore_top_target();
    pica_draw_backdrop(layout);

    bool cleared = false;
    // Looks for the first placed draw with a target of its own, fills that whole target with
    // opaque black and stops there.
    for (uint32_t i = 0; i < last.draw_count && i < count; i++) {
        if (!placements[i].placed || !placements[i].own_target)
            continue;
        const RecordedDraw &d = last.draws[i];
        // The target's contents are about to change, so copies made from them are dropped first.
        pica_vk_drop_copies_overlapping(d.target, d.target + target_bytes(d.target_size));
        set_target(d.registers);
        float w = static_cast<float>(d.target_size & 0x7FF), h = static_cast<float>(((d.target_size >> 12) & 0x3FF) + 1);
        pica_draw_box({0, 0, w, h}, {0, 0, 0, 1}, w / 2, h / 2);
        cleared = true;
        break;
    }
    // The backdrop and the clear changed registers, so the saved state is loaded again as the base
    // for the recorded writes, followed by the top target.
    pica_host_load();
    pica_restore_top_target();

    uint32_t top[5];
    pica_top_target(top);
    // Recorded viewport and scissor writes are gathered here and not written, since each draw
    // needs them moved or unmoved according to its placement. The starting values hold until the
    // recording writes its own.
    uint32_t held041 = 0x45E000, held043 = 0x464000, held066 = g_pica.regs[0x066], held067 = g_pica.regs[0x067],
             held068 = 0;
    const YbTransform &t = layout.layer0;
    uint32_t draw_number = 0;
    for (uint32_t k = 0; k < last.write_count; k++) {
        const RecordedWrite &w = last.writes[k];
        uint32_t reg = w.reg, value = w.value, bytes = pica_byte_mask(w.mask);
        // The recorded target registers are left out because each draw below picks its target
        // itself.
        if (reg >= 0x110 && reg <= 0x11F)
            continue;
        uint32_t *held = reg == 0x041   ? &held041
                         : reg == 0x043 ? &held043
                         : reg == 0x066 ? &held066
                         : reg == 0x067 ? &held067
                         : reg == 0x068 ? &held068
                                        : nullptr;
        if (held) {
            *held ^= (value ^ *held) & bytes;
            continue;
        }
        // Other writes go through even when the draws around them are not placed, so later draws
        // find the state they were recorded with.
        if (!((reg == 0x22E || reg == 0x22F) && (value & 1))) {
            pica_write_reg_masked(reg, value, w.mask);
            continue;
        }
        // Counted before any draw is passed over, to stay in step with the recorded draws.
        uint32_t number = draw_number++;
        if (number >= count || number >= last.draw_count || !placements[number].placed)
            continue;
        const QuadPlacement &p = placements[number];
        const RecordedDraw &d = last.draws[number];
        if (p.own_target) {
            if (!cleared && d.registers[3] != g_pica.regs[0x11D])
                pica_vk_drop_copies_overlapping(d.target, d.target + target_bytes(d.target_size));
            // A draw into its own target keeps its recorded viewport and scissor; only draws into
            // the top screen are moved and scaled.
            set_target(d.registers);
            pica_write_reg(0x041, held041);
            pica_write_reg(0x043, held043);
            pica_write_reg(0x068, held068);
            pica_write_reg(0x066, held066);
            pica_write_reg(0x067, held067);
        } else {
            // An unmeasured draw is not put on the top screen.
            if (d.box_state == -1)
                continue;
            set_target(top);
            pica_write_reg(0x041, pica_f24_from_f32(pica_f24_to_f32(held041) * t.sx));
            pica_write_reg(0x043, pica_f24_from_f32(pica_f24_to_f32(held043) * t.sy));
            // The corner is signed: -8 with dx 4, scale 1.25 and offset 40 gives -4 * 1.25 + 40 =
            // 35. A negative result is stored in 10-bit two's complement, so -5 becomes 0x3FB.
            long x = std::lround((static_cast<float>(pica_signed10(held068)) + p.dx) * t.sx + t.ox);
            long y = std::lround((static_cast<float>(pica_signed10(held068 >> 16)) + p.dy) * t.sy + t.oy);
            pica_write_reg(0x068, (held068 & kKeptBits) | (static_cast<uint32_t>(y) & 0x3FF) << 16 |
                                      (static_cast<uint32_t>(x) & 0x3FF));
            // The scissor corners get the same move and scale as the viewport, so the clipping
            // follows the picture. Unlike the viewport corner they are unsigned and are clamped.
            for (uint32_t sreg : {0x066u, 0x067u}) {
                uint32_t h = sreg == 0x066 ? held066 : held067;
                uint32_t sx = move10(h, p.dx, t.sx, t.ox), sy = move10(h >> 16, p.dy, t.sy, t.oy);
                pica_write_reg(sreg, (h & kKeptBits) | sy << 16 | sx);
            }
            g_rec.screen.radar_replayed = true;
        }
        // Written just before the trigger, so these values win over what the recording put in the
        // same registers.
        if (p.stage5) {
            pica_write_reg(0x0F8, 0xFF000F);
            pica_write_reg(0x0F9, 0x62000);
            pica_write_reg(0x0FA, 0x20000);
            pica_write_reg(0x0FB, 0);
            pica_write_reg(0x0FC, 0);
        }
        pica_write_reg_masked(reg, value, w.mask);
    }
    // Held vertices must be drawn while the replay's registers are in place and its flag is still
    // on; loading the saved state first would draw them with the game's.
    pica_flush_immediate();
    pica_host_set_replaying(false);
    pica_host_load();
}

bool pica_radar_replayed() { return g_rec.screen.radar_replayed; }
bool pica_ui_list_building() { return g_rec.screen.ui_building; }
bool pica_ui_list_drawn() { return g_rec.screen.ui_drawn; }

// Takes the raw texture register value, in units of 8 bytes, not a guest address.
bool pica_map_picture_is(uint32_t texture_register) {
    const YbScreenState &y = g_rec.screen;
    if (!map_fresh(y))
        return false;
    return pica_vk_map_picture_kept() != 0 && guest_of(texture_register) == y.map_address;
}

bool pica_map_picture_box(float box[4]) {
    if (!map_fresh(g_rec.screen) || pica_vk_map_picture_kept() == 0)
        return false;
    return yb_map_readback(box);
}

// Clears counts and bookkeeping only; the arrays and the quad and placement buffers stay allocated
// for reuse.
void pica_record_test_reset() {
    RecordState &s = g_rec;
    g_pica_recording = false;
    for (RecordingSet &set : s.sets)
        set.write_count = set.draw_count = 0;
    s.recording = 0;
    s.screen = {};
    s.touch = {};
}
