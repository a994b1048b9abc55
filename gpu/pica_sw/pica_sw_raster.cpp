// The rasteriser and the per-fragment operations: coverage, depth, the
// fragment colour, alpha test, fog, stencil, blending and the writes into the
// tiled colour and depth buffers in guest memory. Pool slices run it
// concurrently, each on its own 8-row bands, so no pixel is shared.
#include <atomic>
#include <cmath>
#include <cstring>

#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/pica_sw.h"
#include "gpu/pica_sw/pica_sw_internal.h"
#include "kernel/kernel.h"
#include "main/env_switch.h"

SwDraw g_sw_draw;

namespace {

EnvSwitch s_show{"TRV_SW_SHOW"};

constexpr uint32_t kTileX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint32_t kTileY[8] = {0, 2, 8, 10, 32, 34, 40, 42};

uint32_t colour_bytes(uint32_t format) { return format == 0 ? 4 : format == 1 ? 3 : 2; }
uint32_t depth_bytes(uint32_t format) { return format == 0 ? 2 : format == 3 ? 4 : 3; }

// One past the highest pixel number the addressing can give for the size.
uint64_t pixel_span(uint32_t width, uint32_t height) {
    return static_cast<uint64_t>((height - 1) & ~7u) * width + static_cast<uint64_t>((width - 1) / 8) * 64 + 64;
}

uint8_t *checked_buffer(uint32_t address, uint64_t bytes) {
    if (address == 0 || guest_range_clamp(address, bytes) < bytes)
        return nullptr;
    return guest_base + address;
}

uint16_t load16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void store16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t to_byte(float c) { return static_cast<uint32_t>(sw_clamp01(c) * 255.0f + 0.5f); }

bool compare(uint32_t func, float a, float b) {
    switch (func & 7) {
    case 0: return false;
    case 1: return true;
    case 2: return a == b;
    case 3: return a != b;
    case 4: return a < b;
    case 5: return a <= b;
    case 6: return a > b;
    default: return a >= b;
    }
}

bool compare_int(uint32_t func, uint32_t a, uint32_t b) {
    return compare(func, static_cast<float>(a), static_cast<float>(b));
}

uint8_t stencil_op(uint32_t op, uint8_t s, uint8_t ref) {
    switch (op & 7) {
    case 0: return s;
    case 1: return 0;
    case 2: return ref;
    case 3: return s == 255 ? 255 : static_cast<uint8_t>(s + 1);
    case 4: return s == 0 ? 0 : static_cast<uint8_t>(s - 1);
    case 5: return static_cast<uint8_t>(~s);
    case 6: return static_cast<uint8_t>(s + 1);
    default: return static_cast<uint8_t>(s - 1);
    }
}

inline uint32_t pixel_number(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    uint32_t r = height - 1 - y;
    return (x / 8) * 64 + (r & ~7u) * width + kTileX[x & 7] + kTileY[r & 7];
}

[[gnu::always_inline]] inline uint8_t *colour_at(uint32_t x, uint32_t y) {
    const SwDraw &d = g_sw_draw;
    return d.colour + static_cast<uint64_t>(pixel_number(x, y, d.width, d.height)) * colour_bytes(d.colour_format);
}
[[gnu::always_inline]] inline uint8_t *depth_at(uint32_t x, uint32_t y) {
    const SwDraw &d = g_sw_draw;
    return d.depth + static_cast<uint64_t>(pixel_number(x, y, d.width, d.height)) * depth_bytes(d.depth_format);
}

typedef int32_t SwLaneInts __attribute__((vector_size(16)));

// truncate(c x 255 + 0.5) on each lane, the conversion truncating as the
// scalar cast does.
inline SwLaneInts to_bytes(SwLanes c) { return __builtin_convertvector(sw_clamp01(c) * 255.0f + 0.5f, SwLaneInts); }

[[gnu::always_inline]] inline void write_colour(uint8_t *p, SwLanes c) {
    SwLaneInts v = to_bytes(c);
    uint32_t r = static_cast<uint32_t>(v[0]), g = static_cast<uint32_t>(v[1]), b = static_cast<uint32_t>(v[2]),
             a = static_cast<uint32_t>(v[3]);
    switch (g_sw_draw.colour_format) {
    case 0: {
        uint32_t word = a | b << 8 | g << 16 | r << 24; // bytes A, B, G, R
        std::memcpy(p, &word, 4);
        break;
    }
    case 1: // B, G, R as the display transfer reads it
        p[0] = static_cast<uint8_t>(b), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(r);
        break;
    case 2: store16(p, (r / 8) << 11 | (g / 8) << 6 | (b / 8) << 1 | (a > 127 ? 1 : 0)); break;
    case 3: store16(p, (r / 8) << 11 | (g / 4) << 5 | (b >> 3)); break;
    default: store16(p, (r / 16) << 12 | (g / 16) << 8 | (b & 0xF0) | (a >> 4)); break;
    }
}

[[gnu::always_inline]] inline SwLanes read_colour(const uint8_t *p) {
    switch (g_sw_draw.colour_format) {
    case 0: return SwLanes{static_cast<float>(p[3]), static_cast<float>(p[2]), static_cast<float>(p[1]),
                           static_cast<float>(p[0])} / 255.0f;
    case 1: {
        SwLanes v = SwLanes{static_cast<float>(p[2]), static_cast<float>(p[1]), static_cast<float>(p[0]), 0} / 255.0f;
        v[3] = 1.0f;
        return v;
    }
    case 2: {
        uint32_t v = load16(p);
        return SwLanes{(v >> 11 & 31) / 31.0f, (v >> 6 & 31) / 31.0f, (v >> 1 & 31) / 31.0f, static_cast<float>(v & 1)};
    }
    case 3: {
        uint32_t v = load16(p);
        return SwLanes{(v >> 11 & 31) / 31.0f, (v >> 5 & 63) / 63.0f, (v & 31) / 31.0f, 1.0f};
    }
    default: {
        uint32_t v = load16(p);
        return SwLanes{(v >> 12 & 15) / 15.0f, (v >> 8 & 15) / 15.0f, (v >> 4 & 15) / 15.0f, (v & 15) / 15.0f};
    }
    }
}

[[gnu::always_inline]] inline uint32_t read_depth_raw(const uint8_t *p) {
    if (g_sw_draw.depth_format == 0)
        return load16(p);
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
}

[[gnu::always_inline]] inline float depth_value(const uint8_t *p) {
    uint32_t v = read_depth_raw(p);
    return g_sw_draw.depth_format == 0 ? static_cast<float>(v) / 65535.0f : static_cast<float>(v) / 16777215.0f;
}

// In double both products are exact: in float z x 65535 may round up
// across a half and store the next value.
[[gnu::always_inline]] inline void write_depth(uint8_t *p, float z) {
    if (g_sw_draw.depth_format == 0) {
        store16(p, static_cast<uint32_t>(static_cast<double>(z) * 65535.0 + 0.5));
        return;
    }
    uint32_t v = static_cast<uint32_t>(static_cast<double>(z) * 16777215.0 + 0.5);
    p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8), p[2] = static_cast<uint8_t>(v >> 16);
}

SwColor unpack(uint32_t v) {
    return {{static_cast<float>(v & 0xFF) / 255.0f, static_cast<float>(v >> 8 & 0xFF) / 255.0f,
             static_cast<float>(v >> 16 & 0xFF) / 255.0f, static_cast<float>(v >> 24 & 0xFF) / 255.0f}};
}

SwLanes splat(float f) { return SwLanes{f, f, f, f}; }

// Factor `factor` for every lane taken as its component (lane 3 alpha).
[[gnu::always_inline]] inline SwLanes blend_factor(uint32_t factor, SwLanes src, SwLanes dst, SwLanes constant) {
    const SwLanes one = {1, 1, 1, 1};
    switch (factor & 15) {
    case 0: return SwLanes{0, 0, 0, 0};
    case 1: return one;
    case 2: return src;
    case 3: return 1.0f - src;
    case 4: return dst;
    case 5: return 1.0f - dst;
    case 6: return splat(src[3]);
    case 7: return splat(1.0f - src[3]);
    case 8: return splat(dst[3]);
    case 9: return splat(1.0f - dst[3]);
    case 10: return constant;
    case 11: return 1.0f - constant;
    case 12: return splat(constant[3]);
    case 13: return splat(1.0f - constant[3]);
    case 14: {
        float m = 1.0f - dst[3];
        float v = src[3] < m ? src[3] : m;
        return SwLanes{v, v, v, 1.0f};
    }
    default: return one;
    }
}

[[gnu::always_inline]] inline SwLanes blend_term(uint32_t equation, SwLanes s, SwLanes fs, SwLanes d, SwLanes fd) {
    SwLanes v;
    switch (equation & 7) {
    case 1: v = s * fs - d * fd; break;
    case 2: v = d * fd - s * fs; break;
    case 3: v = s < d ? s : d; break;
    case 4: v = s > d ? s : d; break;
    default: v = s * fs + d * fd; break;
    }
    return sw_clamp01(v);
}

float fog_factor(float z) {
    const uint32_t *r = g_pica.regs;
    float d = (r[0x0E0] >> 16 & 1) ? 1.0f - z : z;
    float s = d * 128.0f;
    SwIndex f = sw_float_index(s);
    int32_t i = f.i < 0 ? 0 : f.i > 127 ? 127 : f.i;
    float frac = s - static_cast<float>(i);
    uint32_t e = g_pica.fog_lut[i];
    int32_t slope = static_cast<int32_t>((e & 0x1FFF) << 19) >> 19;
    return static_cast<float>(e >> 13 & 0x7FF) / 2047.0f + frac * static_cast<float>(slope) / 2047.0f;
}

// What a draw's fragments read of the registers, decoded once per call of
// the slice (or of a lone triangle), never per fragment.
struct Setup {
    bool depth_in_use, depth_test, early_depth, stencil_active, lighting, blend, colour_write, depth_write, fog,
        alpha_test;
    bool tex_on[3];
    bool sample[3]; // on and read by the combiner or by lighting
    bool vertex_colour; // read by the combiner or by the debug view
    int tex_float[3]; // first float of each unit's coordinate in SwVertex
    uint32_t depth_func, alpha_func, alpha_ref, write_mask;
    uint32_t stencil_func, stencil_mask, stencil_ref, stencil_write, stencil_ops;
    uint32_t blend_fn;
    SwLanes blend_constant;
    SwLanes fog_colour; // lane 3 unused
    SwLaneMask keep_stored; // lanes the write mask keeps from the stored colour
    int show;
    SwLanes show_colour;
    bool depth_scale_by_w;
    SwTexUnit unit[3];
    SwTevProgram tev;
};

void make_setup(Setup *out) {
    const uint32_t *r = g_pica.regs;
    const SwDraw &d = g_sw_draw;
    Setup &s = *out;
    s.depth_in_use = d.depth != nullptr && ((r[0x114] & 3) != 0 || (r[0x115] & 3) != 0);
    s.depth_test = r[0x107] & 1;
    s.depth_func = r[0x107] >> 4 & 7;
    s.stencil_active = s.depth_in_use && (r[0x105] & 1) && d.depth_format == 3;
    s.early_depth = s.depth_in_use && s.depth_test && !s.stencil_active;
    s.stencil_func = r[0x105] >> 4 & 7;
    s.stencil_mask = r[0x105] >> 24 & 0xFF;
    s.stencil_ref = r[0x105] >> 16 & 0xFF;
    s.stencil_write = (r[0x115] & 3) ? (r[0x105] >> 8 & 0xFF) : 0;
    s.stencil_ops = r[0x106];
    s.lighting = fragment_lighting_on();
    s.tex_on[0] = r[0x080] & 1;
    s.tex_on[1] = r[0x080] >> 1 & 1;
    s.tex_on[2] = r[0x080] >> 2 & 1;
    static constexpr int kTexFloat[3] = {8, 10, 12};
    for (int u = 0; u < 3; u++)
        s.tex_float[u] = kTexFloat[u];
    if (r[0x080] >> 13 & 1)
        s.tex_float[2] = kTexFloat[1];
    s.alpha_test = r[0x104] & 1;
    s.alpha_func = r[0x104] >> 4 & 7;
    s.alpha_ref = r[0x104] >> 8 & 0xFF;
    s.fog = (r[0x0E0] & 7) == 5;
    s.fog_colour = SwLanes{0, 0, 0, 0};
    for (int k = 0; k < 3; k++)
        s.fog_colour[k] = static_cast<float>(r[0x0E1] >> (8 * k) & 0xFF) / 255.0f;
    s.colour_write = (r[0x113] & 0xF) != 0;
    s.blend = r[0x100] >> 8 & 1;
    s.blend_fn = r[0x101];
    s.blend_constant = sw_lanes(unpack(r[0x103]));
    s.write_mask = r[0x107] >> 8 & 0xF;
    for (int k = 0; k < 4; k++)
        s.keep_stored[k] = (s.write_mask >> k & 1) ? 0 : -1;
    s.depth_write = s.depth_in_use && (r[0x107] >> 12 & 1);
    s.depth_scale_by_w = !(r[0x06D] & 1);
    s.show = static_cast<int>(env_switch_int(s_show, 0));
    s.show_colour = SwLanes{0, 0, 0, 0};
    if (s.show == 7) {
        uint32_t h = d.counter * 0x9E3779B1u;
        s.show_colour = SwLanes{static_cast<float>(h >> 24) / 255.0f, static_cast<float>(h >> 16 & 255) / 255.0f,
                                static_cast<float>(h >> 8 & 255) / 255.0f, 1.0f};
    }
    sw_tev_compile(&s.tev);
    // What nothing reads need not be interpolated or sampled: lighting may
    // read any unit (bump) and the debug view the vertex colour.
    s.vertex_colour = (s.tev.sources & 1) || (s.lighting && s.show == 6);
    for (int u = 0; u < 3; u++) {
        s.sample[u] = s.tex_on[u] && (s.lighting || (s.tev.sources >> (3 + u) & 1));
        sw_texture_unit(u, &s.unit[u]);
    }
}

// The combiner's work area for a run of fragments: units that are off read
// (0, 0, 0, 1), the lighting colours (0, 0, 0, 0) until lighting writes them.
void init_slots(const Setup &s, SwTevSlots *slots) {
    sw_tev_slots_init(slots);
    for (int u = 0; u < 3; u++)
        if (!s.tex_on[u])
            slots->v[3 + u] = SwLanes{0, 0, 0, 1};
}

struct Counts {
    uint64_t covered, zfail, afail, written;
};

// Stencil and depth after the fragment colour: false when the fragment stops.
bool stencil_and_depth(const Setup &s, uint32_t x, uint32_t y, float z, Counts &n) {
    uint8_t *p = depth_at(x, y);
    uint8_t stored = p[3];
    uint8_t ref = static_cast<uint8_t>(s.stencil_ref);
    auto apply = [&](uint32_t op) {
        if (s.stencil_write != 0)
            pica_sw_write_stencil(x, y, op, stored, ref, static_cast<uint8_t>(s.stencil_write));
    };
    if (!compare_int(s.stencil_func, s.stencil_ref & s.stencil_mask, stored & s.stencil_mask)) {
        apply(s.stencil_ops & 7);
        return false;
    }
    if (s.depth_test && !compare(s.depth_func, z, depth_value(p))) {
        apply(s.stencil_ops >> 4 & 7);
        n.zfail++;
        return false;
    }
    apply(s.stencil_ops >> 8 & 7);
    return true;
}

// A fragment's weights of the first two corners; the third's is 1 - w0 - w1,
// never rounded on its own: every value is taken as v2 + w0 (v0 - v2) +
// w1 (v1 - v2), so one the same at all three corners comes out exactly (three
// weights rounded apart need not add up to 1, and a flat depth would move).
struct Weights {
    double w0, w1;
    float f0, f1;
};

// Depth and 1/w in double: a float sum is a unit or two of 24-bit depth off.
struct DepthPlane {
    double z2, dz0, dz1, q2, dq0, dq1;
};

DepthPlane depth_plane(const SwTriangle &t) {
    const float *a = t.v[0].position, *b = t.v[1].position, *c = t.v[2].position;
    double z2 = c[2], q2 = c[3];
    return {z2, a[2] - z2, b[2] - z2, q2, a[3] - q2, b[3] - q2};
}

void fragment(const Setup &s, const SwTriangle &t, const DepthPlane &p, uint32_t x, uint32_t y, const Weights &w,
              SwTevSlots &slots, Counts &n) {
    const SwVertex &a = t.v[0], &b = t.v[1], &c = t.v[2];
    double zd = p.z2 + w.w0 * p.dz0 + w.w1 * p.dz1;
    double Wd = 1.0 / (p.q2 + w.w0 * p.dq0 + w.w1 * p.dq1);
    if (s.depth_scale_by_w)
        zd *= Wd;
    float z = sw_clamp01(static_cast<float>(zd));
    float W = static_cast<float>(Wd);

    if (s.early_depth && !compare(s.depth_func, z, depth_value(depth_at(x, y)))) {
        n.zfail++;
        return;
    }

    auto attr = [&](int k) {
        const float *fa = a.position, *fb = b.position, *fc = c.position;
        return (fc[k] + w.f0 * (fa[k] - fc[k]) + w.f1 * (fb[k] - fc[k])) * W;
    };
    if (s.vertex_colour) {
        auto lanes = [](const float *f) { return SwLanes{f[0], f[1], f[2], f[3]}; };
        SwLanes ca = lanes(a.colour), cb = lanes(b.colour), cc = lanes(c.colour);
        slots.v[0] = sw_clamp01((cc + w.f0 * (ca - cc) + w.f1 * (cb - cc)) * W);
    }
    for (int u = 0; u < 3; u++)
        if (s.sample[u])
            slots.v[3 + u] = sw_sample(s.unit[u], attr(s.tex_float[u]), attr(s.tex_float[u] + 1));
    SwColor texture[3], primary, secondary;
    if (s.lighting) {
        for (int u = 0; u < 3; u++)
            texture[u] = sw_color(slots.v[3 + u]);
        float quat[4] = {attr(15), attr(16), attr(17), attr(18)};
        float view[3] = {attr(19), attr(20), attr(21)};
        fragment_light(texture, quat, view, &primary, &secondary);
        slots.v[1] = sw_lanes(primary);
        slots.v[2] = sw_lanes(secondary);
    }
    SwLanes colour = sw_tev_run(s.tev, slots);

    if (s.show != 0 && s.lighting) {
        SwColor vertex = sw_color(slots.v[0]);
        const SwColor *pick[6] = {&texture[0], &texture[1], &texture[2], &primary, &secondary, &vertex};
        if (s.show >= 1 && s.show <= 6)
            for (int k = 0; k < 3; k++)
                colour[k] = pick[s.show - 1]->c[k];
        colour[3] = 1.0f;
    }
    if (s.show == 7 && s.depth_test)
        colour = s.show_colour;

    if (s.alpha_test && !compare_int(s.alpha_func, to_byte(colour[3]), s.alpha_ref)) {
        n.afail++;
        return;
    }

    if (s.fog) {
        const SwLaneMask rgb = {-1, -1, -1, 0};
        float f = fog_factor(z);
        if (f < 0)
            colour = rgb ? s.fog_colour : colour;
        else if (f <= 1)
            colour = rgb ? colour * f + s.fog_colour * (1 - f) : colour;
    }

    if (s.stencil_active && !stencil_and_depth(s, x, y, z, n))
        return;

    if (s.colour_write) {
        uint8_t *p = colour_at(x, y);
        if (s.blend || s.write_mask != 0xF) {
            SwLanes dst = read_colour(p);
            if (s.blend) {
                const SwLaneMask alpha = {0, 0, 0, -1};
                const SwLanes &k = s.blend_constant;
                uint32_t f = s.blend_fn;
                SwLanes fs = blend_factor(f >> 16 & 15, colour, dst, k), fd = blend_factor(f >> 20 & 15, colour, dst, k);
                if ((f >> 24 & 15) != (f >> 16 & 15))
                    fs = alpha ? blend_factor(f >> 24 & 15, colour, dst, k) : fs;
                if ((f >> 28 & 15) != (f >> 20 & 15))
                    fd = alpha ? blend_factor(f >> 28 & 15, colour, dst, k) : fd;
                SwLanes out = blend_term(f & 7, colour, fs, dst, fd);
                if ((f >> 8 & 7) != (f & 7))
                    out = alpha ? blend_term(f >> 8 & 7, colour, fs, dst, fd) : out;
                colour = out;
            }
            colour = s.keep_stored ? dst : colour;
        }
        write_colour(p, colour);
        n.written++;
    }
    if (s.depth_write)
        write_depth(depth_at(x, y), z);
}

bool finite_position(const SwVertex &v) {
    return std::isfinite(v.position[0]) && std::isfinite(v.position[1]) && std::isfinite(v.position[2]);
}

// Limited in floating point first, so no out-of-range float becomes an int.
int32_t box_edge(float v, float hi) { return static_cast<int32_t>(v < 0 ? 0 : v > hi ? hi : v); }

} // namespace

uint32_t sw_pixel_number(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    return pixel_number(x, y, width, height);
}

void pica_sw_prepare_draw() {
    const PicaDrawTarget &t = g_pica_draw_target;
    SwDraw &d = g_sw_draw;
    d.width = t.width;
    d.height = t.height;
    d.colour_format = t.colour_format > 4 ? 0 : t.colour_format;
    d.depth_format = t.depth_format & 3;
    d.cull_mode = t.cull_mode;
    d.counter = pica_draw_counter();
    d.colour = d.depth = nullptr;
    if (t.width == 0 || t.height == 0 || t.width > 2047 || t.height > 1024)
        return;
    uint64_t span = pixel_span(t.width, t.height);
    d.colour = checked_buffer(t.colour_address, span * colour_bytes(d.colour_format));
    // A depth buffer outside VRAM and FCRAM comes as address 0: the draw runs
    // without one rather than on the game's memory from address 0.
    d.depth = checked_buffer(t.depth_address, span * depth_bytes(d.depth_format));
}

SwColor pica_sw_read_color(uint32_t x, uint32_t y) { return sw_color(read_colour(colour_at(x, y))); }

float pica_sw_read_depth(uint32_t x, uint32_t y) { return depth_value(depth_at(x, y)); }

void pica_sw_write_stencil(uint32_t x, uint32_t y, uint32_t op, uint8_t stored, uint8_t ref, uint8_t write_mask) {
    if (write_mask == 0)
        return;
    uint8_t v = stencil_op(op, stored, ref);
    depth_at(x, y)[3] = static_cast<uint8_t>((v & write_mask) | (stored & ~write_mask));
}

float pica_sw_blend_factor(uint32_t factor, int component, const SwColor &src, const SwColor &dst,
                           const SwColor &constant) {
    return blend_factor(factor, sw_lanes(src), sw_lanes(dst), sw_lanes(constant))[component & 3];
}

namespace {

// Window coordinates this close to the target keep the edge functions'
// rounding far below what the span's margin allows.
bool near_screen(double x, double y) { return std::fabs(x) <= 16384 && std::fabs(y) <= 16384; }

// The columns of a row that may be covered: a pixel whose centre lies two
// pixels or more outside an edge that is not near horizontal has an edge
// function of at least 1/8 in size against rounding errors below 1/1000, so
// the exact test would fail it too; it still decides every pixel inside.
struct RowSpan {
    int32_t lo, hi;
    double sign; // of the area: covered pixels have sign x edge >= 0
    void edge(double slope, double c) {
        double m = sign * slope;
        if (std::fabs(m) < 1.0 / 16)
            return;
        double root = -c / slope - 0.5; // the column whose centre lies on the edge
        if (m > 0) {
            double v = std::ceil(root - 2);
            if (v > lo)
                lo = v > hi ? hi + 1 : static_cast<int32_t>(v);
        } else {
            double v = std::floor(root + 2);
            if (v < hi)
                hi = v < lo ? lo - 1 : static_cast<int32_t>(v);
        }
    }
};

// Some band from first to last (fewer than slices of them) is the slice's.
bool band_in_slice(int32_t first, int32_t last, int slice, int slices) {
    for (int32_t band = first; band <= last; band++)
        if (band % slices == slice)
            return true;
    return false;
}

// The part of one triangle that falls into the slice, counted into n.
void raster(const Setup &s, SwTevSlots &slots, const SwTriangle &t, int slice, int slices, Counts &n) {
    const SwDraw &d = g_sw_draw;
    const SwVertex &a = t.v[0], &b = t.v[1], &c = t.v[2];
    if (!finite_position(a) || !finite_position(b) || !finite_position(c))
        return;
    const uint32_t *r = g_pica.regs;
    auto lo3 = [](float p, float q, float u) { float m = p < q ? p : q; return m < u ? m : u; };
    auto hi3 = [](float p, float q, float u) { float m = p > q ? p : q; return m > u ? m : u; };
    float wmax = static_cast<float>(d.width - 1), hmax = static_cast<float>(d.height - 1);
    int32_t by0 = box_edge(std::floor(lo3(a.position[1], b.position[1], c.position[1])), hmax);
    int32_t by1 = box_edge(std::ceil(hi3(a.position[1], b.position[1], c.position[1])), hmax);
    bool scissor = r[0x065] & 3;
    if (scissor) {
        int32_t sy0 = static_cast<int32_t>(r[0x066] >> 16 & 0x3FF), sy1 = static_cast<int32_t>(r[0x067] >> 16 & 0x3FF);
        by0 = by0 > sy0 ? by0 : sy0;
        by1 = by1 < sy1 ? by1 : sy1;
    }
    // A small triangle lies in one or two bands: the other slices stop here.
    if (by0 > by1 || (by1 / 8 - by0 / 8 + 1 < slices && !band_in_slice(by0 / 8, by1 / 8, slice, slices)))
        return;

    // Edge functions in double: for window coordinates on a 1/16 grid every
    // product and difference is exact, so coverage on an edge is exact too and
    // a shared edge gives both triangles the same answer.
    double x0 = a.position[0], y0 = a.position[1], x1 = b.position[0], y1 = b.position[1], x2 = c.position[0],
           y2 = c.position[1];
    double area = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    if (area == 0 || std::isnan(area))
        return;
    if ((d.cull_mode == 1 && area > 0) || (d.cull_mode == 2 && area < 0))
        return;

    int32_t bx0 = box_edge(std::floor(lo3(a.position[0], b.position[0], c.position[0])), wmax);
    int32_t bx1 = box_edge(std::ceil(hi3(a.position[0], b.position[0], c.position[0])), wmax);
    if (scissor) {
        int32_t sx0 = static_cast<int32_t>(r[0x066] & 0x3FF), sx1 = static_cast<int32_t>(r[0x067] & 0x3FF);
        bx0 = bx0 > sx0 ? bx0 : sx0;
        bx1 = bx1 < sx1 ? bx1 : sx1;
    }

    double inv = 1.0 / area;
    DepthPlane plane = depth_plane(t);
    bool narrow = near_screen(x0, y0) && near_screen(x1, y1) && near_screen(x2, y2);
    for (int32_t y = by0; y <= by1; y++) {
        if ((y / 8) % slices != slice) {
            y |= 7; // the rest of the band
            continue;
        }
        // The row's terms of the three edge functions, the same products as
        // at each pixel.
        double py = y + 0.5;
        double dy0 = y0 - py, dy1 = y1 - py, dy2 = y2 - py;
        int32_t xa = bx0, xb = bx1;
        if (narrow) {
            // Each edge function is slope x px + c along the row.
            RowSpan span{xa, xb, area > 0 ? 1.0 : -1.0};
            span.edge(y1 - y2, x1 * dy2 - dy1 * x2);
            span.edge(y2 - y0, dy0 * x2 - x0 * dy2);
            span.edge(y0 - y1, x0 * dy1 - dy0 * x1);
            xa = span.lo, xb = span.hi;
        }
        for (int32_t x = xa; x <= xb; x++) {
            double px = x + 0.5;
            double dx0 = x0 - px, dx1 = x1 - px, dx2 = x2 - px;
            double e0 = dx1 * dy2 - dy1 * dx2;
            double e1 = dy0 * dx2 - dx0 * dy2;
            double e2 = dx0 * dy1 - dy0 * dx1;
            double w0 = e0 * inv, w1 = e1 * inv, w2 = e2 * inv;
            if (!(w0 >= 0 && w1 >= 0 && w2 >= 0))
                continue;
            n.covered++;
            Weights w{w0, w1, static_cast<float>(w0), static_cast<float>(w1)};
            fragment(s, t, plane, static_cast<uint32_t>(x), static_cast<uint32_t>(y), w, slots, n);
        }
    }
}

void add_counts(const Counts &n) {
    // Slices that drew nothing leave the shared counters' cache lines alone.
    if (n.covered == 0)
        return;
    g_sw_stats.covered.fetch_add(n.covered, std::memory_order_relaxed);
    g_sw_stats.zfail.fetch_add(n.zfail, std::memory_order_relaxed);
    g_sw_stats.afail.fetch_add(n.afail, std::memory_order_relaxed);
    g_sw_stats.written.fetch_add(n.written, std::memory_order_relaxed);
}

} // namespace

namespace {

// The registers stay put for the whole draw, so the setup is made once per
// call, and the counts are added once, after the last triangle.
void raster_run(const SwTriangle *tris, uint32_t count, int slice, int slices) {
    if (!g_sw_draw.colour || slices < 1)
        return;
    Setup s{};
    make_setup(&s);
    SwTevSlots slots;
    init_slots(s, &slots);
    Counts n{};
    for (uint32_t i = 0; i < count; i++)
        raster(s, slots, tris[i], slice, slices, n);
    add_counts(n);
}

} // namespace

void pica_sw_raster_triangle(const SwTriangle &t, int slice, int slices) { raster_run(&t, 1, slice, slices); }

void pica_sw_raster_slice(int slice, int slices) {
    raster_run(g_sw_triangles.items, g_sw_triangles.count, slice, slices);
}
