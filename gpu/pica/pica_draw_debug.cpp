// The per-draw debug switches: skipping chosen draws, dumping a draw's whole
// PICA state, and the narrower reports on lights, geometry-shader draws and
// the second game's boxed draws. All on the thread that runs the dispatch.
#include <charconv>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "gpu/gx.h"
#include "gpu/pica/pica_attributes.h"
#include "gpu/pica/pica_draw.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/sw_vertex.h"
#include "kernel/kernel.h"
#include "main/clock.h"
#include "main/env_switch.h"
#include "main/text_number.h"

namespace {

// Prints the setup of chosen draws to stderr. The dispatch calls pica_light_report,
// pica_draw_skipped and pica_geometry_note before it decodes the target, pica_draw_debug once the
// draw's lists are filled, and pica_box_logs only for a draw whose box was requested. They share
// g_dbg, which keeps the parsed switches, counters and start times; through it pica_draw_skipped
// can mark a draw so that pica_draw_debug dumps it regardless of the filters. Vertex data comes
// from pica_current_draw_lists and belongs to the draw in progress.
EnvSwitch s_skip{"TRV_SKIP"};
EnvSwitch s_skip_dump{"TRV_SKIP_DUMP"};
EnvSwitch s_lights{"TRV_SW_LIGHTS"};
EnvSwitch s_vk_trace{"TRV_VK_TRACE"};
EnvSwitch s_drawdbg{"TRV_DRAWDBG"};
EnvSwitch s_tex{"TRV_DRAWDBG_TEX"};
EnvSwitch s_dims{"TRV_DRAWDBG_DIMS"};
EnvSwitch s_box{"TRV_DRAWDBG_BOX"};
EnvSwitch s_uni{"TRV_DRAWDBG_UNI"};
EnvSwitch s_unil{"TRV_DRAWDBG_UNIL"};
EnvSwitch s_raw{"TRV_DRAWDBG_RAW"};
EnvSwitch s_vs{"TRV_DRAWDBG_VS"};
EnvSwitch s_vsfile{"TRV_DRAWDBG_VSFILE"};
EnvSwitch s_touch_vtx{"TRV_YB_TOUCH_VTX"};

// After this many distinct light setups the light report stays silent.
constexpr int kLightSetups = 24;
constexpr int kDepthEntries = 8;
constexpr int kTouchLines = 200;

// Goes through a pointer so that tests can set the time the delays are measured with.
double (*g_clock)() = mono_seconds;

// Parsed once, on the first draw that needs each.
struct DebugState {
    bool skip_read;
    bool skip_on;
    uint32_t skip_a, skip_b;
    // Nonzero turns skipping off: draws in the range are then dumped in this one frame.
    uint32_t skip_dump_frame;
    uint32_t frame_seen;
    bool frame_seen_valid;
    // The number of the next draw in the current game frame, from 0.
    uint32_t draw_number;
    // Set by pica_draw_skipped for the draw about to be dispatched, read by pica_draw_debug.
    bool dump_mark;

    bool lights_read, lights_on;
    int light_hashes;
    uint64_t light_hash[kLightSetups];

    bool geometry_said;

    bool gate_read, gate_on;
    // Guest address of the colour target to report; 0 accepts any target.
    uint32_t target;
    // Shader entry point to report; -1 accepts any.
    int32_t entry;
    double delay;
    long dumps_left;
    // The time the gate was parsed, from which the delay runs.
    double read_at;
    bool tex_on;
    uint32_t tex_from, tex_to;
    bool dims_on;
    uint32_t dims;

    bool depth_read;
    int depth_count;
    uint32_t depth_entries[kDepthEntries];
    // The time of the last depth line for the last listed entry.
    double depth_clock;

    bool touch_read;
    double touch_value; // below 0: off
    double touch_start;
    int touch_left;
};
DebugState g_dbg;

// A decimal number as strtoul or strtod reads it: leading digits, stopping
// at the first other character; p moves past them.
template <typename T> bool read_number(const char *&p, T *out) {
    const char *end = p + std::strlen(p);
    // std::from_chars skips no blanks and accepts no plus sign, so a text that begins with a space
    // holds no number. On failure, overflow included, neither p nor the output changes.
    auto r = std::from_chars(p, end, *out);
    if (r.ec != std::errc())
        return false;
    p = r.ptr;
    return true;
}
bool read_decimal(const char *&p, uint32_t *out) { return read_number(p, out); }
bool read_double(const char *&p, double *out) { return read_number(p, out); }

// A hexadecimal number with an optional minus sign, as strtoul gives it.
bool read_signed_hex(const char *&p, uint32_t *out) {
    // The minus sign wraps in 32 bits, so -1 becomes 0xFFFFFFFF and turns back into -1 when the
    // caller casts it. p moves only on success, so a lone minus sign is not consumed.
    bool negative = *p == '-';
    const char *q = negative ? p + 1 : p;
    uint32_t v;
    if (!read_hex_u32(q, &v))
        return false;
    p = q;
    *out = negative ? 0u - v : v;
    return true;
}

// "a,b" in c0-c95; false when nothing is listed.
bool uniform_range(EnvSwitch &sw, int *a, int *b) {
    const char *p = env_switch_text(sw);
    if (!p)
        return false;
    long first = 0, last = 0;
    const char *end = p + std::strlen(p);
    auto r = std::from_chars(p, end, first);
    if (r.ec != std::errc())
        return false;
    // The text 8,11 lists c8 to c11; 8 alone, or 8 followed by a comma and no number, lists just
    // c8.
    if (*r.ptr == ',') {
        auto r2 = std::from_chars(r.ptr + 1, end, last);
        if (r2.ec != std::errc())
            last = first;
    } else {
        last = first;
    }
    // Both ends are clamped to the uniforms that exist, so -3,200 becomes c0 to c95. A range that
    // is reversed after clamping, such as 20,10, lists nothing.
    first = first < 0 ? 0 : first;
    last = last > static_cast<long>(kPicaUniforms) - 1 ? kPicaUniforms - 1 : last;
    if (first > last)
        return false;
    *a = static_cast<int>(first);
    *b = static_cast<int>(last);
    return true;
}

// Address registers count units of 8 bytes, so 0x03000000 stands for physical 0x18000000, which is
// then mapped to a guest address.
uint32_t guest8(uint32_t reg_value) { return pica_phys_to_guest((reg_value << 3) & 0x7FFFFFF8u); }

// Parses the gate text as target, entry, delay and number of dumps, separated by commas. A field
// that holds no number keeps its default, so 18000000,,2.5,10 means that target, any entry, after
// 2.5 seconds, ten dumps. The delay counts from this call, which is made at the first unmarked
// draw to reach pica_draw_debug.
void read_gate(DebugState &d) {
    d.gate_read = true;
    d.read_at = g_clock();
    const char *p = env_switch_text(s_drawdbg);
    if (p) {
        d.gate_on = true;
        d.target = 0;
        d.entry = -1;
        d.delay = 0;
        // The limit when the text gives no count.
        d.dumps_left = 400;
        uint32_t v;
        if (read_hex_u32(p, &v))
            d.target = v;
        if (*p == ',') {
            ++p;
            if (read_signed_hex(p, &v))
                d.entry = static_cast<int32_t>(v);
            if (*p == ',') {
                ++p;
                double delay;
                if (read_double(p, &delay))
                    d.delay = delay;
                if (*p == ',') {
                    ++p;
                    uint32_t count;
                    if (read_decimal(p, &count))
                        d.dumps_left = count;
                }
            }
        }
    }
    if (const char *t = env_switch_text(s_tex)) {
        uint32_t from, to;
        if (read_hex_u32(t, &from)) {
            d.tex_on = true;
            d.tex_from = from;
            // As with the colour address dump, a lone address matches only itself and a second
            // number is an exclusive end.
            d.tex_to = from + 1;
            if (*t == '-' && read_hex_u32(++t, &to))
                d.tex_to = to;
        }
    }
    if (const char *t = env_switch_text(s_dims)) {
        uint32_t v;
        if (read_hex_u32(t, &v)) {
            d.dims_on = true;
            d.dims = v;
        }
    }
}

bool texture_filter_passes(const DebugState &d, const uint32_t *r) {
    if (d.tex_on) {
        bool any = false;
        static const uint32_t kUnits[3] = {0x085, 0x095, 0x09D};
        // One enabled texture unit with an address in the range is enough. Disabled units are
        // passed over, since their registers may still hold an older texture.
        for (int u = 0; u < 3 && !any; u++) {
            if (!(r[0x080] & (1u << u)))
                continue;
            uint32_t a = guest8(r[kUnits[u]]);
            any = a >= d.tex_from && a < d.tex_to;
        }
        if (!any)
            return false;
    }
    // The whole register is compared, so width, height and the remaining bits must all match the
    // given word.
    return !d.dims_on || r[0x11E] == d.dims;
}

void print_uniforms(const char *head, int a, int b) {
    // One line: the pieces go into one buffer and one fprintf.
    char line[8192];
    int at = std::snprintf(line, sizeof line, "%s", head);
    for (int c = a; c <= b && at < static_cast<int>(sizeof line); c++) {
        const float *u = g_pica.uniforms[c];
        // snprintf returns the length it wanted to write, so the position can pass the end of the
        // buffer. The loop condition then stops before the remaining size would wrap to a huge
        // value.
        at += std::snprintf(line + at, sizeof line - static_cast<size_t>(at), " c%d=(%g %g %g %g)", c, u[0], u[1],
                            u[2], u[3]);
    }
    std::fprintf(stderr, "%s\n", line);
}

// Line pieces gathered for one fprintf.
struct LineBuf {
    char text[4096]{};
    size_t at = 0;
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
        // A full buffer swallows further pieces, so a long report is cut short but still printed.
        if (at >= sizeof text - 1)
            return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text + at, sizeof text - at, format, args);
        va_end(args);
        if (n > 0)
            at += static_cast<size_t>(n);
        // vsnprintf also reports the length it wanted. Pulling the position back to the terminator
        // keeps the size passed next time from wrapping.
        if (at > sizeof text - 1)
            at = sizeof text - 1;
    }
    void print() { std::fprintf(stderr, "%s", text); }
};

// The caller passes the running hash in and gets it back, so many separate pieces can be hashed as
// one stream.
uint32_t fnv32(const uint8_t *p, uint64_t n, uint32_t h) {
    for (uint64_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

void write_vs_file(const char *path) {
    char tmp[1100];
    // Written under a temporary name and renamed at the end, so a reader of the final path does
    // not meet a half-written file.
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = std::fopen(tmp, "wb");
    if (!f)
        return;
    uint32_t entry = g_pica.regs[0x2BA] & 0xFFFF;
    // The layout is the whole shader memory, then the entry point as four bytes, then all
    // uniforms, with no header between them.
    bool ok = std::fwrite(g_pica.shader_memory, sizeof g_pica.shader_memory, 1, f) == 1 &&
              std::fwrite(&entry, 4, 1, f) == 1 && std::fwrite(g_pica.uniforms, sizeof g_pica.uniforms, 1, f) == 1;
    // The flush stands before the earlier result in the expression so that it runs even after a
    // failed write; the close below does the same.
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp, path) != 0)
        std::remove(tmp);
}

// Prints registers, tables and vertices of the current draw. The vertices flag must be false when
// the GPU does the shading, because the shaded array then still holds an earlier draw's results.
void full_dump(uint32_t n, uint32_t topology, bool vertices) {
    const uint32_t *r = g_pica.regs;
    PicaDrawLists lists = pica_current_draw_lists();
    uint32_t idx[3] = {0, 0, 0};
    // Bounded by three, by the draw's count and by the list's own count, so short draws print
    // zeros for the missing indices.
    for (uint32_t i = 0; i < 3 && i < n && i < lists.count; i++)
        idx[i] = lists.index_list[i];
    std::fprintf(stderr,
                 "drawdbg: n=%u topo=%d nattr=%u entry=%x idx[0..2]=%u,%u,%u outs=%x map=%x,%x,%x,%x,%x,%x,%x "
                 "outmask=%x\n",
                 n, static_cast<int>(topology), static_cast<unsigned>(pica_vs_input_count()), r[0x2BA] & 0xFFFF,
                 idx[0], idx[1], idx[2], r[0x04F], r[0x050], r[0x051], r[0x052], r[0x053], r[0x054], r[0x055],
                 r[0x056], r[0x2BD]);
    std::fprintf(stderr,
                 "    tex1 dim=%x addr=%08x fmt=%x param=%x lod=%x  tex2 dim=%x addr=%08x fmt=%x param=%x lod=%x  t0 "
                 "param=%x lod=%x\n",
                 r[0x092], guest8(r[0x095]), r[0x096], r[0x093], r[0x094], r[0x09A], guest8(r[0x09D]), r[0x09E],
                 r[0x09B], r[0x09C], r[0x083], r[0x084]);
    std::fprintf(stderr,
                 "    regs cull=%x vp=%x,%x scissor=%x tex=%x t0 dim=%x addr=%x fmt=%x blend=%x/%x alpha=%x stencil=%x "
                 "depth=%x lighting=%x tev0=%x,%x,%x,%x dscale=%x dofs=%x wbuf=%x\n",
                 r[0x040], r[0x041], r[0x043], r[0x065], r[0x080], r[0x082], r[0x085], r[0x08E], r[0x100], r[0x101],
                 r[0x104], r[0x105], r[0x107], r[0x08F], r[0x0C0], r[0x0C1], r[0x0C2], r[0x0C3], r[0x04D], r[0x04E],
                 r[0x06D]);
    {
        LineBuf l;
        l.add("    tev");
        static const uint32_t kStages[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
        for (uint32_t s : kStages)
            l.add(" [%x %x %x %x %x]", r[s], r[s + 1], r[s + 2], r[s + 3], r[s + 4]);
        l.add(" buf=%x bufcolor=%x fogcolor=%x blendcolor=%x lightcfg=%x,%x,%x,%x lutsel=%x,%x,%x nlights=%x\n",
              r[0x0E0], r[0x0FD], r[0x0E1], r[0x103], r[0x1C3], r[0x1C4], r[0x1C6], r[0x1D0], r[0x1D1], r[0x1D2],
              r[0x1D3], r[0x1C2]);
        l.print();
    }
    // The fog table is printed only when the low three bits of this register are 5.
    if ((r[0x0E0] & 7) == 5) {
        LineBuf l;
        l.add("    fog lut (value diff) flip=%u:", (r[0x0E0] >> 16) & 1);
        for (int i = 0; i < 8; i++) {
            uint32_t e = g_pica.fog_lut[i];
            // Sign-extends the 13-bit difference: 0x1FFF becomes 0x0FFF after the exclusive or,
            // and minus 0x1000 that is -1.
            int32_t diff = static_cast<int32_t>((e & 0x1FFF) ^ 0x1000) - 0x1000;
            l.add(" %u/%d", (e >> 13) & 0x7FF, diff);
        }
        l.add("\n");
        l.print();
    }
    {
        LineBuf l;
        l.add("    attr base=%x fmt=%x,%x", r[0x200], r[0x201], r[0x202]);
        // Only the first four of the twelve buffers are listed.
        for (uint32_t j = 0; j < 4; j++)
            l.add(" buf%d=[%x %x %x]", static_cast<int>(j), r[0x203 + 3 * j], r[0x204 + 3 * j], r[0x205 + 3 * j]);
        l.add(" ib=%x first=%x vsin=%x perm=%x,%x scissor=%x,%x vpxy=%x imm_attrs=%x fb=%x,%x,%x,%x\n", r[0x227],
              r[0x22A], r[0x2B9], r[0x2BB], r[0x2BC], r[0x066], r[0x067], r[0x068], r[0x242], r[0x11C], r[0x11D],
              r[0x11E], r[0x117]);
        l.print();
    }
    int a, b;
    if (uniform_range(s_unil, &a, &b))
        print_uniforms("    uni:", a, b);
    if (const char *raw = env_switch_text(s_raw)) {
        uint32_t want = 0;
        const char *p = raw;
        // How many vertices to print in full. Without a number it stays 0 and only the summary
        // line with the hash appears.
        read_decimal(p, &want);
        if (want > lists.unique)
            want = lists.unique;
        // The raw dump covers buffer 0 only.
        uint32_t base = pica_phys_to_guest(r[0x200] * 8 + r[0x203]);
        uint32_t stride = (r[0x205] >> 16) & 0xFF;
        // The hash covers every distinct vertex of the draw, however few are printed, so comparing
        // two runs shows whether the vertex bytes differ anywhere. Vertices enter it in order of
        // first use, so another index order changes it too.
        uint32_t hash = 0x811C9DC5u;
        uint8_t bytes[256];
        // With a stride of 0 nothing is read and the printed hash is just the starting value. Any
        // other stride is at most 255 and fits the buffer.
        if (stride != 0) {
            for (uint32_t k = 0; k < lists.unique; k++) {
                guest_copy_from(bytes, base + stride * lists.fetch[k], stride);
                hash = fnv32(bytes, stride, hash);
            }
        }
        std::fprintf(stderr, "    raw: vbase=%08x stride=%u nv=%u hash=%08x\n", base, stride, lists.unique, hash);
        for (uint32_t k = 0; k < want; k++) {
            LineBuf l;
            l.add("    raw[%u]:", lists.fetch[k]);
            if (stride >= 4) {
                guest_copy_from(bytes, base + stride * lists.fetch[k], stride);
                // Whole words only: a stride of 14 prints three words and leaves out the last two
                // bytes.
                for (uint32_t o = 0; o + 4 <= stride; o += 4) {
                    uint32_t w;
                    std::memcpy(&w, bytes + o, 4);
                    l.add(" %08x", w);
                }
            }
            l.add("\n");
            l.print();
        }
    }
    if (const char *path = env_switch_text(s_vsfile); path && *path)
        write_vs_file(path);
    if (env_switch_set(s_vs)) {
        LineBuf l;
        uint32_t entry = r[0x2BA] & 0xFFFF;
        l.add("    vs@%x:", entry);
        // The index wraps at the end of the program words, so an entry near the end still reads
        // inside them.
        for (uint32_t i = 0; i < 12; i++)
            l.add(" %08x", g_pica.shader_memory[(entry + i) % kPicaProgramWords]);
        l.add("\n    swz10-17:");
        // These words lie after the program words in the same array.
        for (uint32_t i = 10; i <= 17; i++)
            l.add(" %08x", g_pica.shader_memory[kPicaProgramWords + i]);
        const float(*c)[4] = g_pica.uniforms;
        l.add("\n    cf8-9: (%g %g %g %g) (%g %g %g %g)", c[8][0], c[8][1], c[8][2], c[8][3], c[9][0], c[9][1],
              c[9][2], c[9][3]);
        l.add("\n    cf0-7:");
        for (int i = 0; i < 8; i++)
            l.add(" (%g %g %g %g)", c[i][0], c[i][1], c[i][2], c[i][3]);
        l.add(" outmap=%x,%x,%x outmask=%x\n", r[0x050], r[0x051], r[0x052], r[0x2BD]);
        l.print();
    }
    if (vertices && lists.shaded) {
        for (uint32_t i = 0; i < 3 && i < n && i < lists.count; i++) {
            // The index list holds slots, which is how the shaded array is addressed.
            const SwVertex &v = lists.shaded[lists.index_list[i]];
            std::fprintf(stderr, "    pos %g %g %g %g col %g %g %g %g uv %g %g\n", v.position[0], v.position[1],
                         v.position[2], v.position[3], v.colour[0], v.colour[1], v.colour[2], v.colour[3], v.tex0[0],
                         v.tex0[1]);
        }
    }
}

// Prints the draw's extent after the perspective divide and, where the format allows, in model
// space. It needs shaded vertices, so it is called only for draws shaded on the CPU.
void box_lines(uint32_t n) {
    const uint32_t *r = g_pica.regs;
    PicaDrawLists lists = pica_current_draw_lists();
    // The limits start inverted so that the first vertex replaces them. If no vertex counts, the
    // line shows these starting values.
    float mn[3] = {1e30f, 1e30f, 1e30f}, mx[3] = {-1e30f, -1e30f, -1e30f};
    for (uint32_t i = 0; i < lists.count; i++) {
        const float *p = lists.shaded[lists.index_list[i]].position;
        // Only a w close to zero is left out here. Vertices with a negative w count, unlike in the
        // dispatch's measure_box.
        if (!(std::fabs(p[3]) > 1e-6f))
            continue;
        // The third value is w itself, not a divided depth, and is printed as the w range.
        const float v[3] = {p[0] / p[3], p[1] / p[3], p[3]};
        for (int k = 0; k < 3; k++) {
            mn[k] = v[k] < mn[k] ? v[k] : mn[k];
            mx[k] = v[k] > mx[k] ? v[k] : mx[k];
        }
    }
    std::fprintf(stderr,
                 "box: tgt=%08x entry=%x n=%u tex0=%08x box=[%.2f %.2f]-[%.2f %.2f] w=[%.1f %.1f] blend=%x "
                 "depth=%x\n",
                 g_pica_draw_target.colour_address, r[0x2BA] & 0xFFFF, n, guest8(r[0x085]), mn[0], mn[1], mx[0],
                 mx[1], mn[2], mx[2], r[0x100], r[0x107]);
    int a, b;
    if (uniform_range(s_uni, &a, &b))
        for (int c = a; c <= b; c++) {
            const float *u = g_pica.uniforms[c];
            std::fprintf(stderr, "box:   c%d=(%g %g %g %g)\n", c, u[0], u[1], u[2], u[3]);
        }
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    uint32_t stride = (r[0x205] >> 16) & 0xFF;
    // Model positions are read only when attribute 0 is floats with at least three components,
    // formats 0xB and 0xF. They are taken from the start of each vertex in buffer 0, so the
    // numbers are positions only for draws laid out that way. Otherwise the inverted limits are
    // printed.
    if ((r[0x201] & 3) == 3 && (r[0x201] & 8) && stride != 0 && lists.unique != 0) {
        uint32_t base = pica_phys_to_guest(r[0x200] * 8 + r[0x203]);
        for (uint32_t k = 0; k < lists.unique; k++) {
            float f[3];
            guest_copy_from(f, base + stride * lists.fetch[k], sizeof f);
            for (int j = 0; j < 3; j++) {
                lo[j] = f[j] < lo[j] ? f[j] : lo[j];
                hi[j] = f[j] > hi[j] ? f[j] : hi[j];
            }
        }
    }
    std::fprintf(stderr, "box:   model x[%.2f %.2f] y[%.2f %.2f] z[%.2f %.2f] stride=%u fmt=%x\n", lo[0], hi[0], lo[1],
                 hi[1], lo[2], hi[2], stride, r[0x201] & 0xF);
}

} // namespace

// Returns true when the dispatch should drop the draw. It has to be called once for every draw,
// even when the result is of no interest, because it also does the numbering.
bool pica_draw_skipped() {
    DebugState &d = g_dbg;
    // Cleared before any return, so a mark does not outlive the draw it was set for.
    d.dump_mark = false;
    if (!d.skip_read) {
        d.skip_read = true;
        if (const char *p = env_switch_text(s_skip)) {
            uint32_t a;
            if (read_decimal(p, &a)) {
                d.skip_on = true;
                // A lone number selects one draw; 10-20 selects eleven, both ends included.
                d.skip_a = d.skip_b = a;
                uint32_t b;
                if (*p == '-' && read_decimal(++p, &b))
                    d.skip_b = b;
            }
            // Looked at only when the skip switch is set, since its range picks the draws to dump.
            if (const char *f = env_switch_text(s_skip_dump)) {
                uint32_t frame;
                if (read_decimal(f, &frame))
                    d.skip_dump_frame = frame;
            }
        }
    }
    if (!d.skip_on)
        return false;
    uint32_t frame = gx_game_frames();
    // Numbering restarts when the game's frame count changes. The valid flag is needed for the
    // first draw, when the stored frame means nothing yet.
    if (!d.frame_seen_valid || frame != d.frame_seen) {
        d.frame_seen = frame;
        d.frame_seen_valid = true;
        d.draw_number = 0;
    }
    uint32_t number = d.draw_number++;
    bool in_range = number >= d.skip_a && number <= d.skip_b;
    // Without a dump frame the draws in the range are dropped. With one, nothing is dropped in any
    // frame, and the draws in the range are marked in that frame alone.
    if (d.skip_dump_frame == 0)
        return in_range;
    if (in_range && frame == d.skip_dump_frame) {
        d.dump_mark = true;
        std::fprintf(stderr, "skipdump: frame %u draw %d\n", frame, static_cast<int>(number));
    }
    return false;
}

void pica_light_report() {
    DebugState &d = g_dbg;
    if (!d.lights_read) {
        d.lights_read = true;
        d.lights_on = env_switch_set(s_lights);
    }
    if (!d.lights_on || d.light_hashes >= kLightSetups)
        return;
    const uint32_t *r = g_pica.regs;
    // Goes on only when bit 0 of 0x08F is set and bit 0 of 0x1C6 is clear.
    if (!(r[0x08F] & 1) || (r[0x1C6] & 1))
        return;
    // The register holds the number of lights minus one, so 0 means one light.
    uint32_t lit = (r[0x1C2] & 7) + 1;
    bool coloured = false;
    for (uint32_t i = 0; i < lit && !coloured; i++) {
        // Each position in 0x1D9 names a light in the low three bits of its 4-bit field, and each
        // light has 16 registers: id 2 starts at 0x160.
        uint32_t base = 0x140 + 16 * ((r[0x1D9] >> (4 * i)) & 7);
        coloured = r[base + 2] != 0 || r[base + 3] != 0;
    }
    // A setup whose lights all have zero in both of these registers is ignored, so it does not use
    // up one of the limited reports.
    if (!coloured)
        return;
    uint64_t h = 0xCBF29CE484222325ull;
    auto mix = [&h](uint32_t v) {
        for (int k = 0; k < 4; k++)
            h = (h ^ ((v >> (8 * k)) & 0xFF)) * 0x100000001B3ull;
    };
    // All 128 registers of the eight lights are hashed, so a change to a light that is not in use
    // also counts as a new setup.
    for (uint32_t reg = 0x140; reg <= 0x1BF; reg++)
        mix(r[reg]);
    mix(r[0x1C2]);
    mix(r[0x1D9]);
    // A setup seen before is not printed again, even when others came in between.
    for (int i = 0; i < d.light_hashes; i++)
        if (d.light_hash[i] == h)
            return;
    d.light_hash[d.light_hashes++] = h;
    std::fprintf(stderr, "sw lights: n=%u perm=%08x cfg0=%08x cfg1=%08x\n", lit, r[0x1D9], r[0x1C3], r[0x1C4]);
    for (uint32_t i = 0; i < lit; i++) {
        uint32_t id = (r[0x1D9] >> (4 * i)) & 7, b = 0x140 + 16 * id;
        std::fprintf(stderr,
                     "  light %u (id %u): spec0 %08x spec1 %08x diff %08x amb %08x pos %08x %08x spot %08x %08x cfg "
                     "%08x bias %08x scale %08x\n",
                     i, id, r[b], r[b + 1], r[b + 2], r[b + 3], r[b + 4], r[b + 5], r[b + 6], r[b + 7], r[b + 9],
                     r[b + 10], r[b + 11]);
    }
}

void pica_geometry_note() {
    DebugState &d = g_dbg;
    const uint32_t *r = g_pica.regs;
    // The switch is tested last, and the flag is set only when the line is printed, so a switch
    // turned on later still gets its one line.
    if (d.geometry_said || !(r[0x229] & 3) || !env_switch_set(s_vk_trace))
        return;
    d.geometry_said = true;
    std::fprintf(stderr, "sw: geometry-shader draw: 0x229=%08x topo=%u n=%u\n", r[0x229], (r[0x25E] >> 8) & 3,
                 r[0x228]);
}

void pica_draw_debug(uint32_t count, uint32_t topology, int shaded) {
    DebugState &d = g_dbg;
    const uint32_t *r = g_pica.regs;
    // A marked draw passes over the gate and every filter, and needs no gate switch at all.
    if (!d.dump_mark) {
        if (!d.gate_read)
            read_gate(d);
        if (!d.gate_on || d.dumps_left <= 0)
            return;
        // Compares with the target decoded for this draw, so the dispatch must have filled it in
        // before calling.
        if (d.target != 0 && d.target != g_pica_draw_target.colour_address)
            return;
        if (!texture_filter_passes(d, r))
            return;
        if (d.entry != -1 && static_cast<uint32_t>(d.entry) != (r[0x2BA] & 0xFFFF))
            return;
        // Checked after the other filters. A draw that comes too early returns here and does not
        // use up a dump.
        if (d.delay > 0 && g_clock() - d.read_at < d.delay)
            return;
    }
    // Marked draws count against the limit as well, but are still dumped once it is spent.
    if (d.dumps_left > 0)
        d.dumps_left--;
    // GPU-shaded draws get the full dump without vertices, whether or not the box switch is set.
    if (!shaded) {
        full_dump(count, topology, false);
        return;
    }
    if (env_switch_set(s_box)) {
        box_lines(count);
        return;
    }
    full_dump(count, topology, true);
}

// Two independent reports for a draw whose box was requested: a depth range for listed shader
// entries, and the screen positions of its first vertices. Both need the shaded vertices of the
// current draw.
void pica_box_logs() {
    DebugState &d = g_dbg;
    const uint32_t *r = g_pica.regs;
    PicaDrawLists lists = pica_current_draw_lists();
    const float *box = g_pica_box.box;
    if (!d.depth_read) {
        d.depth_read = true;
        const char *p = env_switch_text(pica_depth_log_switch());
        uint32_t v;
        while (p && d.depth_count < kDepthEntries && read_hex_u32(p, &v)) {
            d.depth_entries[d.depth_count++] = v;
            // The list ends at the first character that is not a comma, and at eight entries.
            if (*p != ',')
                break;
            p++;
        }
    }
    uint32_t entry = r[0x2BA] & 0xFFFF;
    for (int i = 0; i < d.depth_count; i++) {
        if (d.depth_entries[i] != entry)
            continue;
        double now = g_clock();
        // Silent for one second after the last listed entry was printed.
        if (now - d.depth_clock > 1.0) {
            float lo = 1e9f, hi = -1e9f;
            for (uint32_t k = 0; k < lists.unique; k++) {
                float w = lists.shaded[lists.slots[k]].position[3];
                lo = w < lo ? w : lo;
                hi = w > hi ? w : hi;
            }
            std::fprintf(stderr, "depth: shader %03x tex %08x n %u: w %.3f..%.3f, box %.1f %.1f %.1f %.1f\n", entry,
                         r[0x085] << 3, lists.unique, lo, hi, box[0], box[1], box[2], box[3]);
            // Only the last entry starts the pause. With two entries drawn in the listed order,
            // the first prints, the second prints and starts it, so both lines appear together.
            // Starting it at the first would suppress the second.
            if (i == d.depth_count - 1)
                d.depth_clock = now;
        }
        break;
    }

    if (!d.touch_read) {
        d.touch_read = true;
        // Negative means off. A switch that is set but holds no number gives 0, which reports from
        // the first draw on.
        d.touch_value = -1;
        if (const char *p = env_switch_text(s_touch_vtx)) {
            double v = 0;
            read_double(p, &v);
            d.touch_value = v;
        }
        // The wait counts from the first call here, not from program start.
        d.touch_start = g_clock();
        d.touch_left = kTouchLines;
    }
    if (d.touch_value < 0 || d.touch_left <= 0 || g_clock() - d.touch_start < d.touch_value)
        return;
    // Used up one line per draw, so the output ends after 200 lines.
    d.touch_left--;
    float hw = pica_f24_to_f32(r[0x041]), hh = pica_f24_to_f32(r[0x043]);
    float vx = static_cast<float>(pica_signed10(r[0x068])), vy = static_cast<float>(pica_signed10(r[0x068] >> 16));
    LineBuf l;
    l.add("touchvtx: tex %08x box %.1f %.1f %.1f %.1f:", r[0x085] << 3, box[0], box[1], box[2], box[3]);
    // At most six distinct vertices, in order of first use; repeated indices do not show up.
    for (uint32_t k = 0; k < 6 && k < lists.unique; k++) {
        const SwVertex &v = lists.shaded[lists.slots[k]];
        // The same divide and viewport mapping as measure_box, so the positions can be compared
        // with the box printed before them.
        float x = (v.position[0] / v.position[3] + 1.0f) * hw + vx, y = (v.position[1] / v.position[3] + 1.0f) * hh + vy;
        l.add(" (%.1f,%.1f uv %.3f,%.3f a %.2f)", x, y, v.tex0[0], v.tex0[1], v.colour[3]);
    }
    l.add("\n");
    l.print();
}

void pica_draw_debug_test_reset() {
    // Forgets the parsed switches along with the counters, so the next draw reads them again.
    g_dbg = {};
    g_clock = mono_seconds;
}

// A null clock restores the real one.
void pica_draw_debug_test_set_clock(double (*clock)()) { g_clock = clock ? clock : mono_seconds; }
