// The host's own draws for the second game: flat boxes, textured UI quads in
// immediate mode with a built-in copy shader, and whole UI lists with their
// backdrop, shadow pass and layers, the game's PICA state saved around them.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "gpu/gx.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_host.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "kernel/kernel.h"

namespace {

// The saved fields of PicaState are its leading words, up to the first
// unsaved one, with no padding between them.
constexpr uint64_t kSavedBytes = offsetof(PicaState, shader_generation);

// Only the thread that runs lists, under the PICA mutex. The buffer is made
// once and kept: host draws come every frame.
struct HostDrawState {
    // Raised while pica_draw_ui_list writes registers, and read through pica_replaying.
    bool replaying;
    uint8_t *saved; // kSavedBytes
    // Holds the result of the last save; pica_host_load does nothing while it is false.
    bool saved_valid;
    AnarkQuad *shadow; // the shadow pass's copies, grown to the largest list
    QuadPlacement *shadow_at;
    // Entries that both shadow arrays are sure to hold, so it rises only after both have grown.
    int32_t shadow_capacity;
};
HostDrawState g_host;

// First register of each of the six stages. The step from 0x0D8 to 0x0F0 is larger than the
// others, so the addresses are listed, not computed.
constexpr uint32_t kStageRegs[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
// Same order as the five words pica_top_target fills in.
constexpr uint32_t kTopTargetRegs[5] = {0x116, 0x117, 0x11C, 0x11D, 0x11E};

// Pairs registers and values by position and writes them in array order. The callers give n by
// hand, so a new entry must go into both arrays and the count.
void write_tail(const uint32_t regs[], const uint32_t values[], int n) {
    for (int i = 0; i < n; i++)
        pica_write_reg(regs[i], values[i]);
}

// Position and texture coordinates in the list's own units, before any placement or layer
// transform.
struct Corner {
    float x, y, u, v;
};

// Keeps the side of the edge where `inside` holds; at most 8 corners.
template <typename Inside, typename Cut>
int clip_edge(const Corner *in, int n, Corner *out, Inside &&inside, Cut &&cut) {
    // Walks the outline, keeping inside corners and adding a point where an edge crosses the
    // limit. `in` and `out` must be different arrays, since corners are still read while results
    // are written. An empty outline skips the loop and returns 0.
    int m = 0;
    for (int i = 0; i < n && m < 8; i++) {
        const Corner &a = in[i], &b = in[(i + 1) % n];
        bool ia = inside(a), ib = inside(b);
        if (ia)
            out[m++] = a;
        if (ia != ib && m < 8) {
            // One end is inside and the other is not, so they differ along the tested axis and the
            // divisor in `cut` is not zero. From x = 10 to 30 with a limit of 20, t is 0.5 and u,
            // v are taken halfway too.
            float t = cut(a, b);
            out[m++] = {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.u + t * (b.u - a.u), a.v + t * (b.v - a.v)};
        }
    }
    return m;
}

// Four passes bounce between c and tmp, an even number, so the result ends in c. The caller's
// array needs room for 8 corners: a convex quad can gain one at each of the four limits.
int clip_quad(Corner *c, int n, const QuadPlacement &p) {
    Corner tmp[8];
    n = clip_edge(c, n, tmp, [&](const Corner &k) { return k.x >= p.clip_x0; },
                  [&](const Corner &a, const Corner &b) { return (p.clip_x0 - a.x) / (b.x - a.x); });
    n = clip_edge(tmp, n, c, [&](const Corner &k) { return k.y >= p.clip_y0; },
                  [&](const Corner &a, const Corner &b) { return (p.clip_y0 - a.y) / (b.y - a.y); });
    n = clip_edge(c, n, tmp, [&](const Corner &k) { return k.x <= p.clip_x1; },
                  [&](const Corner &a, const Corner &b) { return (p.clip_x1 - a.x) / (b.x - a.x); });
    n = clip_edge(tmp, n, c, [&](const Corner &k) { return k.y <= p.clip_y1; },
                  [&](const Corner &a, const Corner &b) { return (p.clip_y1 - a.y) / (b.y - a.y); });
    return n;
}

// Signed: corners 0, 1, 3 of either winding give a mask.
float mask_area(const AnarkQuad &m) {
    // Cross product of the edges from corner 0 to 3 and from 0 to 1. The winding decides the sign,
    // which cancels when the mask coordinates are divided by this same value.
    return (m.x[3] - m.x[0]) * (m.y[1] - m.y[0]) - (m.y[3] - m.y[0]) * (m.x[1] - m.x[0]);
}

// Sends the immediate vertices written so far as one batch; registers meant for those vertices
// must not change before it.
void pulse() {
    pica_write_reg(0x245, 1);
    pica_write_reg(0x245, 0);
}

// Room for n shadow copies; false (no shadow pass) when memory runs out.
bool shadow_room(int32_t n) {
    HostDrawState &h = g_host;
    if (n <= 0)
        return false;
    if (n <= h.shadow_capacity)
        return true;
    // A successful realloc has released the old block, so each new pointer is stored at once, even
    // if the other array then fails. The capacity stays at its old value in that case, which both
    // blocks still cover.
    auto *q = static_cast<AnarkQuad *>(std::realloc(h.shadow, sizeof(AnarkQuad) * static_cast<size_t>(n)));
    if (q)
        h.shadow = q;
    auto *p = static_cast<QuadPlacement *>(std::realloc(h.shadow_at, sizeof(QuadPlacement) * static_cast<size_t>(n)));
    if (p)
        h.shadow_at = p;
    if (!q || !p)
        return false;
    h.shadow_capacity = n;
    return true;
}

bool colour_shows(const YbColour &c) { return c.a > 0; }
bool box_shows(const YbBox &b) { return b.x0 < b.x1 && b.y0 < b.y1; }

} // namespace

uint32_t pica_f24_from_f32(float f) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    uint32_t sign = bits >> 31, e = (bits >> 23) & 0xFF;
    if (e <= 64)
        return sign << 23;
    if (e > 190)
        return sign << 23 | 0x7Fu << 16;
    // Moves the exponent bias from 127 to 63 and cuts the low 7 mantissa bits without rounding.
    // 1.0f has e = 127, so 63 << 16 gives 0x3F0000.
    return sign << 23 | (e - 64) << 16 | ((bits >> 7) & 0xFFFF);
}

void pica_imm_attr(float x, float y, float z, float w) {
    uint32_t fx = pica_f24_from_f32(x), fy = pica_f24_from_f32(y), fz = pica_f24_from_f32(z),
             fw = pica_f24_from_f32(w);
    // Four 24-bit values fill three words exactly, w first. The shifts push out the bits that the
    // neighbouring word carries: (0, 0, 0, 1) becomes 0x3F000000, 0, 0.
    pica_write_reg(0x233, fw << 8 | fz >> 16);
    pica_write_reg(0x234, fz << 16 | fy >> 8);
    pica_write_reg(0x235, fy << 24 | fx);
}

void pica_imm_attr_xy(float x, float y) { pica_imm_attr(x, y, 0.0f, 1.0f); }

// Sets up its own shader, stages and blending on each call, so it can follow other draws. It also
// replaces the textured-quad state, so pica_ui_state_setup must run again before more UI quads.
void pica_draw_box(const YbBox &box, const YbColour &colour, float hw, float hh) {
    pica_write_reg(0x2CB, 0xFFA);
    pica_write_reg(0x2CC, 0x4C00007F);
    pica_write_reg(0x2CC, 0x4C20107F);
    pica_write_reg(0x2CC, 0x88000000);
    pica_write_reg(0x2D5, 127);
    pica_write_reg(0x2D6, 0x0006C36F);
    // The low half repeats the value given to 0x2CB above, where the shader words were loaded; the
    // two must change together.
    pica_write_reg(0x2BA, 0x7FFF0FFA);
    static const uint32_t kRegs[] = {0x2B9, 0x2BB, 0x2BC, 0x242, 0x201, 0x202, 0x04F, 0x050, 0x051,
                                     0x052, 0x053, 0x054, 0x055, 0x056, 0x2BD, 0x229};
    static const uint32_t kValues[] = {0xA0000001, 0x76543210, 0xFEDCBA98, 1,          0xFF,       0x10000000,
                                       2,          0x03020100, 0x0B0A0908, 0x1F1F1F1F, 0x1F1F1F1F, 0x1F1F1F1F,
                                       0x1F1F1F1F, 0x1F1F1F1F, 3,          0};
    write_tail(kRegs, kValues, 16);
    pica_write_reg(0x041, pica_f24_from_f32(hw));
    pica_write_reg(0x043, pica_f24_from_f32(hh));
    static const uint32_t kRegs2[] = {0x068, 0x065, 0x04D, 0x04E, 0x040, 0x080, 0x08F, 0x0E0};
    static const uint32_t kValues2[] = {0, 0, 0xBF0000, 0, 0, 0, 0, 0};
    write_tail(kRegs2, kValues2, 8);
    // Stage 0 gets its own setting, while the other five get 0x000F000F, the value
    // pica_draw_ui_quads also writes back to a stage it has finished using.
    for (int s = 0; s < 6; s++) {
        pica_write_reg(kStageRegs[s], s == 0 ? 0u : 0x000F000Fu);
        for (uint32_t k = 1; k < 5; k++)
            pica_write_reg(kStageRegs[s] + k, 0);
    }
    static const uint32_t kRegs3[] = {0x100, 0x101, 0x104, 0x105, 0x107};
    static const uint32_t kValues3[] = {0xE40100, 0x01760000, 0, 0, 0x700};
    write_tail(kRegs3, kValues3, 5);
    // Clears bits 8 and 9 only; the rest keeps the value last held in the register.
    pica_write_reg(0x25E, g_pica.regs[0x25E] & ~0x300u);
    pica_write_reg(0x232, 15);
    // Two separate triangles sharing the diagonal from (x0, y0) to (x1, y1), hence six vertices.
    const float corners[6][2] = {{box.x0, box.y0}, {box.x1, box.y0}, {box.x1, box.y1},
                                 {box.x0, box.y0}, {box.x1, box.y1}, {box.x0, box.y1}};
    for (const auto &c : corners) {
        // Maps target pixels to the range -1 to 1: with hw = 120, x = 0 gives -1, 60 gives -0.5
        // and 240 gives 1. Each vertex is two attributes, position then colour, in that order.
        pica_imm_attr_xy(c[0] / hw - 1.0f, c[1] / hh - 1.0f);
        pica_imm_attr(colour.r, colour.g, colour.b, colour.a);
    }
    pulse();
}

// Prepares what all UI quads share. Textures, blending, 0x0C1 and the mask and stage5 settings
// vary by quad and are left to pica_draw_ui_quads, which relies on this having run first.
void pica_ui_state_setup() {
    pica_write_reg(0x2CB, 0xFF8);
    for (uint32_t w : {0x4C00007Fu, 0x4C20107Fu, 0x4C40207Fu, 0x4C60307Fu, 0x88000000u})
        pica_write_reg(0x2CC, w);
    pica_write_reg(0x2D5, 127);
    pica_write_reg(0x2D6, 0x0006C36F);
    pica_write_reg(0x2BA, 0x7FFF0FF8);
    static const uint32_t kRegs[] = {0x2B9, 0x2BB, 0x2BC, 0x242, 0x201, 0x202, 0x04F, 0x050, 0x051, 0x052,
                                     0x053, 0x054, 0x055, 0x056, 0x2BD, 0x229, 0x093, 0x094, 0x041, 0x043,
                                     0x068, 0x065, 0x04D, 0x04E, 0x040, 0x08F, 0x0E0};
    // 0x45E000 and 0x469000, for 0x041 and 0x043, are 120 and 200 as float24, the half sizes
    // pica_draw_box computes. They must agree with the divisors 120 and 200 used for the vertices
    // in pica_draw_ui_quads.
    static const uint32_t kValues[] = {0xA0000003, 0x76543210, 0xFEDCBA98, 3,          0xFFFF,     0x30000000,
                                       4,          0x03020100, 0x0B0A0908, 0x1F1F0D0C, 0x1F1F0F0E, 0x1F1F1F1F,
                                       0x1F1F1F1F, 0x1F1F1F1F, 15,         0,          6,          0,
                                       0x45E000,   0x469000,   0,          0,          0xBF0000,   0,
                                       0,          0,          0};
    write_tail(kRegs, kValues, 27);
    for (int s = 1; s < 6; s++) {
        pica_write_reg(kStageRegs[s], 0x000F000F);
        for (uint32_t k = 1; k < 5; k++)
            pica_write_reg(kStageRegs[s] + k, 0);
    }
    static const uint32_t kRegs2[] = {0x0C0, 0x0C2, 0x0C3, 0x0C4, 0x081, 0x083, 0x084, 0x100, 0x104, 0x105, 0x107};
    static const uint32_t kValues2[] = {0x0E030E03, 0x00010001, 0, 0, 0, 6, 0, 0xE40100, 0, 0, 0x700};
    write_tail(kRegs2, kValues2, 11);
    pica_write_reg(0x25E, g_pica.regs[0x25E] & ~0x300u);
}

// Draws in list order, gathering neighbouring quads that need the same registers into one batch.
// placements[i] belongs to quads[i].
void pica_draw_ui_quads(const AnarkQuad *quads, int32_t n, const QuadPlacement *placements, int layer, float sx,
                        float sy, float ox, float oy) {
    // prev_mask starts false, which assumes that the mask stage is idle on entry;
    // pica_ui_state_setup and the cleanup at the end of this function see to that.
    bool have_state = false, mask_used = false, prev_mask = false;
    uint32_t key[6] = {};
    uint32_t pending = 0;
    for (int32_t i = 0; i < n; i++) {
        const AnarkQuad &q = quads[i];
        const QuadPlacement &p = placements[i];
        if (!p.placed)
            continue;
        // A quad flagged for both layers counts as layer 2 only, so no placed quad is drawn by two
        // layers.
        bool in_layer = layer == 0   ? !p.layer1 && !p.layer2
                        : layer == 1 ? p.layer1 && !p.layer2
                                     : p.layer2 != 0;
        if (!in_layer)
            continue;
        AnarkQuad mask{};
        bool has_mask = false;
        float area = 0;
        if (layer == 2 && yb_anark_quad(q.reference, &mask)) {
            area = mask_area(mask);
            // A mask with almost no area is dropped, because the area is the divisor for the mask
            // coordinates below.
            has_mask = std::fabs(area) > 1e-6f;
        }

        Corner c[8];
        for (int k = 0; k < 4; k++)
            c[k] = {q.x[k], q.y[k], q.u[k], q.v[k]};
        int corners = 4;
        // Clipping comes before scaling and offsets, so the clip limits are in the list's own
        // coordinates.
        if (p.clip)
            corners = clip_quad(c, corners, p);
        if (corners < 3)
            continue;

        uint32_t texture = p.map_picture ? kPicaMapPictureTexture : q.texture;
        // Everything that decides a register value for the batch. Colour and alpha travel with the
        // vertices and do not split one; additive and stage5 are reduced to 0 or 1 so that
        // differing nonzero values do not either.
        uint32_t now[6] = {texture, q.texture_size, q.texture_format, q.additive != 0, p.stage5 != 0,
                           has_mask ? q.reference : 0};
        if (!have_state || std::memcmp(now, key, sizeof key) != 0) {
            // Vertices already held belong to the old registers and must go out before the new
            // ones are written.
            if (pending != 0)
                pulse();
            pending = 0;
            if (has_mask) {
                pica_write_reg(0x080, 0x10003);
                pica_write_reg(0x092, mask.texture_size);
                pica_write_reg(0x095, mask.texture);
                pica_write_reg(0x096, mask.texture_format);
                pica_write_reg(0x0C8, 0x4F000F);
                pica_write_reg(0x0CA, 0x10000);
                mask_used = true;
            } else {
                pica_write_reg(0x080, 0x10001);
                if (prev_mask) {
                    pica_write_reg(0x0C8, 0xF000F);
                    pica_write_reg(0x0CA, 0);
                }
            }
            prev_mask = has_mask;
            pica_write_reg(0x082, q.texture_size);
            pica_write_reg(0x085, texture);
            pica_write_reg(0x08E, q.texture_format);
            pica_write_reg(0x0C1, q.texture_format == 11 ? 1 : 0);
            pica_write_reg(0x101, q.additive ? 0x10160000 : 0x01760000);
            pica_write_reg(0x0F8, p.stage5 ? 0xFF000F : 0xF000F);
            pica_write_reg(0x0F9, p.stage5 ? 0x62000 : 0);
            pica_write_reg(0x0FA, p.stage5 ? 0x20000 : 0);
            pica_write_reg(0x232, 15);
            std::memcpy(key, now, sizeof key);
            have_state = true;
        }

        // The immediate buffer holds 4096 vertices: a fan that would not fit
        // is sent after the ones held.
        uint32_t adding = 3u * static_cast<uint32_t>(corners - 2);
        // With 4096 vertices, 682 whole quads hold 4092; the next would make 4098, so the batch is
        // sent first. The registers stay as they are, since the key has not changed.
        if (pending + adding > kPicaImmediateVertices - 1) {
            pulse();
            pending = 0;
        }
        // An override of 0 means none, so it cannot be used to hide a quad.
        float alpha = p.alpha_override > 0 ? p.alpha_override : q.a;
        // Order matters: scale about its centre, then the vertical scale on the scaled y, then the
        // placement offset, then the layer transform, and last the mapping to -1 to 1. A scale or
        // vscale of 0 leaves that step out.
        auto vertex = [&](const Corner &k) {
            float x = k.x, y = k.y;
            if (p.scale > 0) {
                x = p.scale_cx + (x - p.scale_cx) * p.scale;
                y = p.scale_cy + (y - p.scale_cy) * p.scale;
            }
            if (p.vscale > 0)
                y = (y - p.vscale_centre) * p.vscale + p.vscale_centre;
            pica_imm_attr_xy((sx * (x + p.dx) + ox) / 120.0f - 1.0f, ((y + p.dy) * sy + oy) / 200.0f - 1.0f);
            pica_imm_attr(q.r, q.g, q.b, alpha);
            pica_imm_attr(k.u, k.v, 0.0f, 1.0f);
            if (has_mask) {
                // Solves point = corner 0 + a * (corner 1 - corner 0) + b * (corner 3 - corner 0),
                // using the unmoved position so that the mask follows its quad. With mask corners
                // (0,0), (10,0) and (0,20), the point (5,5) gives a = 0.5, b = 0.25.
                float a = ((mask.x[3] - mask.x[0]) * (k.y - mask.y[0]) - (mask.y[3] - mask.y[0]) * (k.x - mask.x[0])) /
                          area;
                float b = ((mask.y[1] - mask.y[0]) * (k.x - mask.x[0]) - (mask.x[1] - mask.x[0]) * (k.y - mask.y[0])) /
                          area;
                pica_imm_attr(mask.u[0] + a * (mask.u[1] - mask.u[0]) + b * (mask.u[3] - mask.u[0]),
                              mask.v[0] + a * (mask.v[1] - mask.v[0]) + b * (mask.v[3] - mask.v[0]), 0.0f, 1.0f);
            } else {
                // Unmasked vertices still carry the fourth attribute, to keep the stream at four
                // per vertex.
                pica_imm_attr(0.0f, 0.0f, 0.0f, 1.0f);
            }
        };
        // Fans out from corner 0: five corners give 0-1-2, 0-2-3 and 0-3-4.
        for (int k = 1; k + 1 < corners; k++) {
            vertex(c[0]);
            vertex(c[k]);
            vertex(c[k + 1]);
        }
        pending += adding;
    }
    if (pending != 0)
        pulse();
    // Puts the mask stage back to idle for the next call, which starts by assuming no mask.
    if (mask_used) {
        pica_write_reg(0x080, 0x10001);
        pica_write_reg(0x0C8, 0xF000F);
        pica_write_reg(0x0CA, 0);
    }
}

bool pica_replaying() { return g_host.replaying; }

// True only when a complete copy was made. There is a single buffer, so saves do not nest: a
// second one overwrites the first.
bool pica_host_save() {
    HostDrawState &h = g_host;
    if (!h.saved) {
        h.saved = static_cast<uint8_t *>(std::malloc(kSavedBytes));
        if (!h.saved)
            return false;
    }
    StateWriter w{h.saved, 0, kSavedBytes};
    pica_state_save(&w);
    // The buffer is exactly the section's size, so it never grew.
    h.saved_valid = w.data == h.saved && w.size == kSavedBytes;
    return h.saved_valid;
}

void pica_host_load() {
    HostDrawState &h = g_host;
    if (!h.saved_valid)
        return;
    StateReader r{h.saved, kSavedBytes, 0, 0};
    pica_state_load(&r);
}

void pica_host_set_replaying(bool on) { g_host.replaying = on; }

// Points drawing at the top screen, writing only the registers that differ. It overwrites the
// game's target, so the state has to be saved before.
void pica_restore_top_target() {
    uint32_t top[5];
    pica_top_target(top);
    for (int i = 0; i < 5; i++)
        if (g_pica.regs[kTopTargetRegs[i]] != top[i])
            pica_write_reg(kTopTargetRegs[i], top[i]);
}

void pica_draw_backdrop(const YbComposeLayout &layout) {
    int boxes = layout.box_count < kYbBackdropBoxes ? layout.box_count : kYbBackdropBoxes;
    for (int i = 0; i < boxes; i++) {
        // A box uses its own colour if flagged, else the colour shared by the layout.
        const YbColour &colour = layout.own_colour[i] ? layout.own_colours[i] : layout.box_colour;
        if (colour_shows(colour) && box_shows(layout.boxes[i]))
            pica_draw_box(layout.boxes[i], colour, 120.0f, 200.0f);
    }
}

void pica_draw_ui_list(const AnarkQuad *quads, int32_t n, const QuadPlacement *placements,
                       const YbComposeLayout &layout) {
    // Without a full copy the game's state could not be put back, so nothing is drawn at all.
    if (!pica_host_save())
        return;
    pica_host_set_replaying(true);
    pica_restore_top_target();
    pica_draw_backdrop(layout);

    pica_ui_state_setup();
    // Comes after the state setup, which writes 0 to 0x065 and would switch the scissor off again.
    // It limits the shadow and layer 0 only.
    if (layout.scissor_on) {
        const int32_t *s = layout.scissor;
        pica_write_reg(0x065, 3);
        pica_write_reg(0x066, (static_cast<uint32_t>(s[1]) & 0x3FF) << 16 | (static_cast<uint32_t>(s[0]) & 0x3FF));
        pica_write_reg(0x067, (static_cast<uint32_t>(s[3]) & 0x3FF) << 16 | (static_cast<uint32_t>(s[2]) & 0x3FF));
    }

    const YbTransform &t0 = layout.layer0;
    // When memory runs out only the shadow is lost; the layers are still drawn.
    if (shadow_room(n)) {
        AnarkQuad *shadow = g_host.shadow;
        QuadPlacement *shadow_at = g_host.shadow_at;
        int32_t m = 0;
        for (int32_t i = 0; i < n; i++) {
            const QuadPlacement &p = placements[i];
            // Shadows are for layer 0 quads alone; the negated test also turns away a NaN opacity.
            if (!p.placed || p.layer1 || p.layer2 || !(p.opacity > 0))
                continue;
            shadow[m] = quads[i];
            shadow[m].r = shadow[m].g = shadow[m].b = 0;
            // Opacity may exceed 1 to strengthen a faint quad: 2 * 0.3 gives 0.6, while 2 * 0.8 is
            // capped at 1.
            float a = p.opacity * quads[i].a;
            shadow[m].a = a < 1.0f ? a : 1.0f;
            // Black added to the picture would change nothing, so the copies always use normal
            // blending.
            shadow[m].additive = 0;
            shadow_at[m] = p;
            m++;
        }
        if (m > 0) {
            // Applies to the two shadow passes only; it is returned to 0, the value from the
            // setup, before layer 0 itself is drawn over them.
            pica_write_reg(0x0C4, 0x20000);
            for (int pass = 0; pass < 2; pass++)
                pica_draw_ui_quads(shadow, m, shadow_at, 0, t0.sx, t0.sy, t0.ox, t0.oy);
            pica_write_reg(0x0C4, 0);
        }
    }

    pica_draw_ui_quads(quads, n, placements, 0, t0.sx, t0.sy, t0.ox, t0.oy);
    if (layout.scissor_on)
        pica_write_reg(0x065, 0);

    const YbBox full{0, 0, 240, 400};
    // Layer 2 goes before layer 1, so layer 1 ends up on top when both are on.
    if (layout.layer2.on) {
        const auto &l = layout.layer2;
        if (colour_shows(l.full_colour))
            pica_draw_box(full, l.full_colour, 120.0f, 200.0f);
        int boxes = l.box_count < kYbLayer2Boxes ? l.box_count : kYbLayer2Boxes;
        for (int i = 0; i < boxes; i++)
            if (box_shows(l.boxes[i]) && colour_shows(l.box_colour))
                pica_draw_box(l.boxes[i], l.box_colour, 120.0f, 200.0f);
        // The boxes above may have replaced the shader and stages, so the quad state is set up
        // again.
        pica_ui_state_setup();
        pica_draw_ui_quads(quads, n, placements, 2, l.transform.sx, l.transform.sy, l.transform.ox, l.transform.oy);
    }
    if (layout.layer1.on) {
        const auto &l = layout.layer1;
        if (colour_shows(l.full_colour))
            pica_draw_box(full, l.full_colour, 120.0f, 200.0f);
        if (colour_shows(l.box_colour) && box_shows(l.box))
            pica_draw_box(l.box, l.box_colour, 120.0f, 200.0f);
        pica_ui_state_setup();
        pica_draw_ui_quads(quads, n, placements, 1, l.transform.sx, l.transform.sy, l.transform.ox, l.transform.oy);
    }
    // Anything still held must be drawn with the host's registers, so the flush comes before the
    // game's state is loaded back.
    pica_flush_immediate();
    pica_host_set_replaying(false);
    pica_host_load();
}
