// The single-screen view's changes to the Vulkan draw. The per-game screen
// code decides; this file only reads the registers that tell which draw it is
// and puts the answers where the draw uses them.
#include "renderers/pica_vk/pica_vk_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "renderers/pica_vk/pica_vk_view_testing.h"

namespace {

EnvSwitch s_subvp_log{"TRV_YB_SUBVP_LOG"};

constexpr uint32_t kSubvpKeysMax = 64;
// The top screen as the PICA draws it: 240 wide, 400 tall, centre line y = 200.
constexpr float kTopHalfWidth = 120, kTopHalfHeight = 200;
constexpr float kCentreLine = 200;

// GX thread only, like the rest of the draw's state.
struct ViewState {
    int world_seen;
    float world_z, world_w; // c[2].z and c[2].w of the last perspective world draw
    float world_scale;      // -c[1].x of that draw
    uint32_t keys[kSubvpKeysMax];
    uint32_t key_count;
};
ViewState g_view;

float reg_f24(const PicaState &p, uint32_t reg) { return pica_f24_to_f32(p.regs[reg]); }
int32_t signed10(uint32_t v) { return static_cast<int32_t>((v & 0x3FF) ^ 0x200) - 0x200; }

// Register 0x11E: width in bits 0-10, height minus one in bits 12-21.
bool colour_target_is(const PicaState &p, uint32_t width, uint32_t height) {
    uint32_t v = p.regs[0x11E];
    return (v & 0x7FF) == width && ((v >> 12) & 0x3FF) == height - 1;
}

bool depth_test_on(const PicaState &p) { return (p.regs[0x107] & 1) != 0; }

// A projection whose last row is (0, 0, -1, 0) puts -z into w.
bool perspective(const PicaState &p) {
    const float *c3 = p.uniforms[3];
    return c3[0] == 0 && c3[1] == 0 && c3[2] == -1 && c3[3] == 0;
}

bool close_to(float value, float remembered) {
    return std::fabs(value - remembered) <= 1e-4f * std::fabs(remembered);
}

bool world_draw(const PicaState &p) {
    return g_view.world_seen && perspective(p) && depth_test_on(p) && close_to(p.uniforms[2][2], g_view.world_z) &&
           close_to(p.uniforms[2][3], g_view.world_w);
}

// The first game's backdrop quad: six indices, one 1024 x 512 texture of
// format 7 on unit 0.
bool backdrop_candidate(const PicaState &p, uint32_t index_count) {
    const uint32_t *r = p.regs;
    return index_count == 6 && (r[0x080] & 1) && (r[0x082] & 0x7FF07FF) == 0x4000200 && (r[0x08E] & 0xF) == 7;
}

void note_subviewport(const PicaState &p, int world, float half_width, float half_height) {
    uint32_t depth = p.regs[0x107] & 1;
    uint32_t entry = p.regs[0x2BA] & 0xFFFF;
    uint32_t key = depth << 17 | static_cast<uint32_t>(world ? 1 : 0) << 16 | entry;
    if (g_view.key_count >= kSubvpKeysMax || std::count(g_view.keys, g_view.keys + g_view.key_count, key))
        return;
    g_view.keys[g_view.key_count++] = key;
    uint32_t v = p.regs[0x068];
    std::fprintf(stderr, "subvp: shader %03x vp %.0fx%.0f at %d,%d depth %u: %s\n", entry,
                 static_cast<double>(2 * half_width), static_cast<double>(2 * half_height), signed10(v),
                 signed10(v >> 16), depth, world ? "the world's (kept in place)" : "squeezed");
}

// Scales the viewport and the scissor's rows toward the centre line by f
// (3DS pixels, then the factor s).
void squeeze(const PicaState &p, float f, float half_height, int32_t y, uint32_t factor, float viewport[6],
             int32_t *scissor_y, uint32_t *scissor_height) {
    float s = static_cast<float>(factor);
    viewport[3] = 2 * half_height * f * s;
    viewport[1] = (((half_height + static_cast<float>(y)) - kCentreLine) * f + kCentreLine - half_height * f) * s;
    if ((p.regs[0x065] & 3) == 0)
        return;
    long y1 = (p.regs[0x066] >> 16) & 0x3FF;
    long y2 = std::min<long>((p.regs[0x067] >> 16) & 0x3FF, 2 * static_cast<long>(kCentreLine) - 1);
    long top = std::lround((static_cast<float>(y1) - kCentreLine) * f + kCentreLine);
    long last = std::lround((static_cast<float>(y2 + 1) - kCentreLine) * f + kCentreLine) - 1;
    *scissor_y = static_cast<int32_t>(top * static_cast<long>(factor));
    *scissor_height = last < top ? 0 : static_cast<uint32_t>((last - top + 1) * static_cast<long>(factor));
}

// Keeps the scissor's rows inside the HUD band.
void limit_to_band(const PicaVkView &view, float half_height, int32_t y, uint32_t factor, int32_t *scissor_y,
                   uint32_t *scissor_height) {
    float s = static_cast<float>(factor);
    float base = static_cast<float>(y) * s;
    long lo = std::lround(((1 + view.centre) - view.band) * half_height * s + base);
    long hi = std::lround(((1 + view.centre) + view.band) * half_height * s + base);
    long top = std::max<long>(*scissor_y, lo);
    long end = std::min<long>(static_cast<long>(*scissor_y) + *scissor_height, hi);
    if (end <= top) {
        *scissor_height = 0;
        return;
    }
    *scissor_y = static_cast<int32_t>(top);
    *scissor_height = static_cast<uint32_t>(end - top);
}

} // namespace

int pica_vk_view_prepare(const PicaState &pica, const SwVertex *vertices, const uint32_t *slots, uint32_t unique,
                         uint32_t index_count, PicaVkView *view) {
    *view = PicaVkView{1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    view->single = kd_single_active() != 0;
    if (view->single) {
        if (colour_target_is(pica, 240, 320)) {
            if (kd_skip_bottom_backdrop(backdrop_candidate(pica, index_count) ? 1 : 0))
                return 1;
        } else {
            kd_bottom_draws_reset();
        }
        bool depth = depth_test_on(pica);
        if (reg_f24(pica, 0x041) == kTopHalfWidth && reg_f24(pica, 0x043) == kTopHalfHeight) {
            bool persp = perspective(pica);
            float scale = -pica.uniforms[1][0];
            float m = g_view.world_scale;
            if ((pica.regs[0x100] & 3) == 3) {
                // The shadow pass follows the world's zoom only when it is the
                // world's own projection; in double, since 0.001f is a little
                // above a thousandth and a pass that far off is not the world's.
                if (depth && persp && m > 0 &&
                    std::fabs(static_cast<double>(scale) - m) < 0.001 * static_cast<double>(m))
                    view->sx = view->sy = kd_camera_zoom(scale);
            } else if (depth) {
                kd_view_scale(&view->sx, &view->sy);
                if (persp) {
                    float z = kd_camera_zoom(scale);
                    g_view.world_seen = 1;
                    g_view.world_z = pica.uniforms[2][2];
                    g_view.world_w = pica.uniforms[2][3];
                    view->sx *= z;
                    view->sy *= z;
                    g_view.world_scale = scale;
                }
                if (kd_first_game.load() == 0)
                    view->arm = yb_arm_fov(pica.regs[0x2BA] & 0xFFFF, &view->arm_factor);
            }
        }
        if (!depth && vertices && yb_draw_on_cpu()) {
            yb_ui(vertices, slots, unique, &view->sx, &view->sy);
            YbUiBand band = yb_ui_band();
            view->band = band.half_width;
            view->x_offset = band.x_offset;
            view->centre = band.centre;
            view->pivot = band.pivot;
        }
    }
    view->world = world_draw(pica) ? 1 : 0;
    return 0;
}

void pica_vk_view_xf(const PicaVkView &view, float xf[4]) {
    xf[0] = view.sx;
    xf[1] = view.sy;
    xf[2] = view.arm;
    xf[3] = view.arm_factor;
}

void pica_vk_view_move_vertices(const PicaVkView &view, SwVertex *vertices, uint32_t count) {
    if (view.sx == 1 && view.sy == 1 && view.x_offset == 0 && view.centre == 0)
        return;
    for (uint32_t i = 0; i < count; i++) {
        float *pos = vertices[i].position;
        float w = pos[3];
        pos[0] = pos[0] * view.sx + w * view.x_offset;
        pos[1] = (pos[1] - w * view.pivot) * view.sy + w * (view.centre + view.pivot);
    }
}

void pica_vk_view_rects(const PicaState &pica, const PicaVkView &view, uint32_t factor, float viewport[6],
                        int32_t *scissor_y, uint32_t *scissor_height) {
    float half_width = reg_f24(pica, 0x041), half_height = reg_f24(pica, 0x043);
    int32_t y = signed10(pica.regs[0x068] >> 16);
    bool second = kd_first_game.load() == 0;
    bool partial = second && colour_target_is(pica, 240, 400) && half_height > 0 && half_height < kTopHalfHeight;
    if (partial && env_switch_set(s_subvp_log))
        note_subviewport(pica, view.world, half_width, half_height);
    if (partial && view.single && !view.world) {
        float f = yb_view_factor();
        if (f < 1)
            squeeze(pica, f, half_height, y, factor, viewport, scissor_y, scissor_height);
    }
    if (view.band > 0)
        limit_to_band(view, half_height, y, factor, scissor_y, scissor_height);
}

void pica_vk_view_test_reset() { g_view = ViewState{}; }
