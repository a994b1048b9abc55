// The pieces both program forms share: the growing text buffer, the prelude,
// one instruction's statements and the output stage.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gpu/pica/pica_attributes.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_internal.h"

namespace {

constexpr size_t kFirstCapacity = 64 * 1024;

// Only the drawing thread generates, so the buffer has no lock.
struct VsgenText {
    // Null until the first append, then kept and reused by later generations.
    char *data;
    // Bytes of text without the terminating zero; the next append starts here.
    size_t size;
    size_t capacity;
    // Stays set until the next reset, so one test after the last append covers a whole generation.
    bool failed;
    const char *clip_z; // non-null: OpenGL
};
VsgenText g_text;

const char kLetters[] = "xyzw";

} // namespace

void vsgen_text_reset() {
    g_text.size = 0;
    g_text.failed = false;
    if (g_text.data)
        g_text.data[0] = 0;
}

bool vsgen_text_failed() { return g_text.failed; }
const char *vsgen_text() { return g_text.data ? g_text.data : ""; }
size_t vsgen_text_size() { return g_text.size; }
// Keeps the pointer and not a copy, so the string must live until the generation is over.
void vsgen_set_clip_z(const char *definition) { g_text.clip_z = definition; }

void vsgen_emit(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    for (;;) {
        // The room includes the place of the terminating zero, so a text must be shorter than it.
        // With 6 bytes left a 6-character text does not fit: the capacity doubles and the text is
        // formatted again.
        size_t room = g_text.capacity - g_text.size;
        int n = -1;
        if (g_text.data) {
            // A failed try consumed its list: format from a fresh copy.
            va_list again;
            va_copy(again, args);
            n = vsnprintf(g_text.data + g_text.size, room, fmt, again);
            va_end(again);
            // A formatting error would not go away with more room, so it ends the loop instead of
            // growing the buffer.
            if (n < 0) {
                g_text.failed = true;
                break;
            }
            if (static_cast<size_t>(n) < room) {
                g_text.size += static_cast<size_t>(n);
                break;
            }
        }
        size_t grown = g_text.capacity ? g_text.capacity * 2 : kFirstCapacity;
        char *p = static_cast<char *>(realloc(g_text.data, grown));
        // realloc leaves the old block valid on failure. The cut-off attempt may have written past
        // size, so the zero is put back to keep the earlier text intact.
        if (!p) {
            g_text.failed = true;
            if (g_text.data)
                g_text.data[g_text.size] = 0;
            break;
        }
        g_text.data = p;
        g_text.capacity = grown;
        if (g_text.size == 0)
            g_text.data[0] = 0;
    }
    va_end(args);
}

void vsgen_emit_prelude() {
    // The two branches declare the same names for both targets, so the text after them can be
    // shared.
    if (!g_text.clip_z) {
        vsgen_emit("#version 450\n");
        // This block is repeated in the OpenGL branch, and both must match VsDraw member for
        // member, since the draws fill it byte for byte.
        vsgen_emit("layout(set = 0, binding = 5, std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; "
                   "uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;\n");
        vsgen_emit("layout(set = 0, binding = 7, std430) readonly buffer Raw { uint raw[]; };\n");
        vsgen_emit("#define RAW(i) raw[i]\n");
    } else {
        vsgen_emit("#version 330 core\n");
        vsgen_emit("#define CLIP_Z(z, w) %s\n", g_text.clip_z);
        vsgen_emit("#define gl_VertexIndex gl_VertexID\n");
        vsgen_emit("layout(std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; "
                   "uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;\n");
        vsgen_emit("uniform usamplerBuffer raw_buf;\n");
        // The OpenGL buffer is shared by several draws, so the draw's first word is added to each
        // index.
        vsgen_emit("#define RAW(i) texelFetch(raw_buf, int(i) + int(d.perm.w)).r\n");
    }
    // Picks a byte from its 32-bit word, lowest byte first: address 6 is word 1 shifted right by
    // 16.
    vsgen_emit("uint rb(uint a) { return (RAW(a >> 2) >> ((a & 3u) * 8u)) & 0xffu; }\n");
    // The low two format bits choose the type: 0 signed byte, 1 unsigned byte, 2 signed 16-bit, 3
    // float. Bits 4-6 hold the component count, held to 4. 0x132 reads three signed 16-bit values
    // from the raw data and leaves w at 1. Floats are read as whole words, so the low two address
    // bits are ignored for them.
    vsgen_emit("vec4 fetch(uint a) {\n"
               "  uvec4 f = d.fa[a];\n"
               "  if ((f.z & 0x100u) == 0u) return d.fdef[a];\n"
               "  uint p = f.x + uint(gl_VertexIndex) * f.y;\n"
               "  uint t = f.z & 3u, n = min((f.z >> 4) & 7u, 4u);\n"
               "  vec4 res = vec4(0, 0, 0, 1);\n"
               "  for (uint k = 0u; k < n; k++) {\n"
               "    float x;\n"
               "    if (t == 3u) x = uintBitsToFloat(RAW((p >> 2) + k));\n"
               "    else if (t == 2u) x = float(int((rb(p + 2u * k) | (rb(p + 2u * k + 1u) << 8)) << 16) >> 16);\n"
               "    else if (t == 0u) x = float(int(rb(p + k) << 24) >> 24);\n"
               "    else x = float(rb(p + k));\n"
               "    res[int(k)] = x;\n"
               "  }\n"
               "  return res;\n"
               "}\n");
    // The Vulkan text gives its outputs explicit locations, which SPIR-V interfaces are matched
    // by; the OpenGL text relies on the names.
    if (!g_text.clip_z) {
        vsgen_emit("layout(location = 0) out vec4 v_col; layout(location = 1) out vec4 v_uv01; "
                   "layout(location = 2) out vec3 v_uv2tw;\n");
        vsgen_emit("layout(location = 3) out vec4 v_quat; layout(location = 4) out vec3 v_view;\n");
    } else {
        vsgen_emit("out vec4 v_col; out vec4 v_uv01; out vec3 v_uv2tw; out vec4 v_quat; out vec3 v_view;\n");
    }
    // Zero times anything is 0 here, where an ordinary product of zero and infinity would be NaN.
    // The dot products and multiply-adds are built on it for that reason.
    vsgen_emit("float pmul(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }\n");
    vsgen_emit("vec4 pmul4(vec4 a, vec4 b) { return vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), "
               "pmul(a.w, b.w)); }\n");
    vsgen_emit("float dp3(vec4 a, vec4 b) { return pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z); }\n");
    vsgen_emit("float dp4(vec4 a, vec4 b) { return dp3(a, b) + pmul(a.w, b.w); }\n");
    vsgen_emit("float dph(vec4 a, vec4 b) { return dp3(a, b) + b.w; }\n");
    vsgen_emit("vec4 dst_(vec4 a, vec4 b) { return vec4(1.0, pmul(a.y, b.y), a.z, b.w); }\n");
    // Written out because a failed comparison must pick b: if either value is NaN the result is b,
    // which the built-in max does not promise.
    vsgen_emit("vec4 max_(vec4 a, vec4 b) { return vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, "
               "a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w); }\n");
    vsgen_emit("vec4 min_(vec4 a, vec4 b) { return vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, "
               "a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w); }\n");
    // Relative indices are known only when the shader runs, so they are checked here; outside 0-95
    // the result is all ones.
    vsgen_emit("vec4 cr(int i) { return (i >= 0 && i < 96) ? d.c[i] : vec4(1.0); }\n");
    vsgen_emit("bool bu(uint i) { return ((d.ib.x >> i) & 1u) != 0u; }\n");
}

// Indices 0-15 are inputs, 16-31 temporaries and 32 upwards float uniforms. The swizzle holds two
// bits per component with x on top, so 0x1B (0, 1, 2, 3) gives xyzw.
void vsgen_operand(char *out, uint32_t index, uint32_t swizzle, bool negate, uint32_t relative) {
    char reg[32];
    if (index < 16) {
        snprintf(reg, sizeof reg, "v%u", index);
    } else if (index < 32) {
        snprintf(reg, sizeof reg, "r%u", index - 16);
    } else if (relative >= 1 && relative <= 3) {
        static const char *const kIndex[] = {"", "a0x", "a0y", "aL"};
        snprintf(reg, sizeof reg, "cr(%u + %s)", index - 32, kIndex[relative]);
    } else {
        // Wide operand fields have 7 bits, so the index is at most 127 - 32 = 95 and fits c[96]
        // without a check.
        snprintf(reg, sizeof reg, "d.c[%u]", index - 32);
    }
    snprintf(out, 64, "%s(%s.%c%c%c%c)", negate ? "-" : "", reg, kLetters[(swizzle >> 6) & 3],
             kLetters[(swizzle >> 4) & 3], kLetters[(swizzle >> 2) & 3], kLetters[swizzle & 3]);
}

// Bits 25 and 24 are the values cx and cy are compared with; bits 22-23 choose either, both, x
// alone or y alone.
void vsgen_condition(char *out, uint32_t word) {
    char x[24], y[24];
    snprintf(x, sizeof x, "(cx == %s)", (word >> 25) & 1 ? "true" : "false");
    snprintf(y, sizeof y, "(cy == %s)", (word >> 24) & 1 ? "true" : "false");
    switch ((word >> 22) & 3) {
    case 0: snprintf(out, 64, "(%s || %s)", x, y); break;
    case 1: snprintf(out, 64, "(%s && %s)", x, y); break;
    case 2: snprintf(out, 64, "%s", x); break;
    default: snprintf(out, 64, "%s", y); break;
    }
}

// The mask's highest bit is x, so 0xA writes x and z. The value goes through t_ first, so an
// expression that reads the register it writes still sees the old components.
void vsgen_emit_write(uint32_t dest, uint32_t mask, const char *expr) {
    if ((mask & 0xF) == 0)
        return;
    char reg[8], letters[5];
    snprintf(reg, sizeof reg, dest < 16 ? "o%u" : "r%u", dest < 16 ? dest : dest - 16);
    int n = 0;
    for (int c = 0; c < 4; c++)
        if (mask & (8u >> c))
            letters[n++] = kLetters[c];
    letters[n] = 0;
    vsgen_emit("    { vec4 t_ = %s; %s.%s = t_.%s; }\n", expr, reg, letters, letters);
}

namespace {

struct Decoded {
    uint32_t dest, mask;
    char s1[64], s2[64], s3[64];
};

Decoded decode(uint32_t w) {
    const uint32_t op = w >> 26;
    Decoded r{};
    uint32_t desc_index, src1, src2, src3 = 0, rel, rel_on;
    // For these two instructions the destination occupies bits 24-28 and so reaches into the low
    // three bits of op. That is why whole ranges of op mean one instruction, 0x30-0x37 and
    // 0x38-0x3F.
    if (op >= 0x30) {
        desc_index = w & 0x1F;
        rel = (w >> 22) & 3;
        r.dest = (w >> 24) & 0x1F;
        src1 = (w >> 17) & 0x1F;
        if (op < 0x38) { // MADI
            src3 = (w >> 5) & 0x7F;
            src2 = (w >> 12) & 0x1F;
            rel_on = 3;
        } else {
            // MAD has its 7-bit operand in source 2 and MADI in source 3; the relative index goes
            // with the wide one, since it applies to uniforms.
            src3 = (w >> 5) & 0x1F;
            src2 = (w >> 10) & 0x7F;
            rel_on = 2;
        }
    } else if (op >= 0x18 && op <= 0x1B) {
        // These are the inverted forms of instructions below: the wide operand is source 2 instead
        // of source 1.
        desc_index = w & 0x7F;
        src2 = (w >> 7) & 0x7F;
        src1 = (w >> 14) & 0x1F;
        rel = (w >> 19) & 3;
        r.dest = (w >> 21) & 0x1F;
        rel_on = 2;
    } else {
        desc_index = w & 0x7F;
        src2 = (w >> 7) & 0x1F;
        src1 = (w >> 12) & 0x7F;
        rel = (w >> 19) & 3;
        r.dest = (w >> 21) & 0x1F;
        rel_on = 1;
    }
    const uint32_t desc = g_pica.shader_memory[kPicaProgramWords + desc_index];
    r.mask = desc & 0xF;
    vsgen_operand(r.s1, src1, (desc >> 5) & 0xFF, (desc >> 4) & 1, rel_on == 1 ? rel : 0);
    // One-source instructions never read the others; formatting is most of the cost.
    const bool one_source = (op >= 0x05 && op <= 0x07) || op == 0x0B || op == 0x0E || op == 0x0F || op == 0x12 ||
                            op == 0x13;
    // An unread source stays an empty string, because r was zero-filled at the start.
    if (!one_source)
        vsgen_operand(r.s2, src2, (desc >> 14) & 0xFF, (desc >> 13) & 1, rel_on == 2 ? rel : 0);
    if (op >= 0x30)
        vsgen_operand(r.s3, src3, (desc >> 23) & 0xFF, (desc >> 22) & 1, rel_on == 3 ? rel : 0);
    return r;
}

const char *compare_op(uint32_t mode) {
    // The last two entries are mere fillers: the compare instruction overwrites the flag with
    // false for modes 6 and 7.
    static const char *const kOps[] = {"==", "!=", "<", "<=", ">", ">=", "!=", "!="};
    return kOps[mode & 7];
}

} // namespace

void vsgen_emit_instruction(uint32_t w) {
    const uint32_t op = w >> 26;
    // Flow and undefined opcodes produce no text, so callers may pass any word that is not handled
    // by their own switch.
    if ((op >= 0x20 && op <= 0x2D) || op == 0x10 || op == 0x11 || (op >= 0x14 && op <= 0x17) ||
        (op >= 0x1C && op <= 0x1F))
        return;
    const Decoded d = decode(w);
    char expr[256];
    switch (op) {
    case 0x00: snprintf(expr, sizeof expr, "(%s + %s)", d.s1, d.s2); break;
    case 0x01: snprintf(expr, sizeof expr, "vec4(dp3(%s, %s))", d.s1, d.s2); break;
    case 0x02: snprintf(expr, sizeof expr, "vec4(dp4(%s, %s))", d.s1, d.s2); break;
    case 0x03:
    case 0x18: snprintf(expr, sizeof expr, "vec4(dph(%s, %s))", d.s1, d.s2); break;
    case 0x04:
    case 0x19: snprintf(expr, sizeof expr, "dst_(%s, %s)", d.s1, d.s2); break;
    case 0x05: snprintf(expr, sizeof expr, "vec4(exp2((%s).x))", d.s1); break;
    case 0x06: snprintf(expr, sizeof expr, "vec4(log2((%s).x))", d.s1); break;
    case 0x07:
        // The source is copied to a_ before the write, as the destination may be the same
        // register. The flags come from the unclamped values and are set even when the mask is 0.
        vsgen_emit("    { vec4 a_ = %s; cx = a_.x >= 0.0; cy = a_.y >= 0.0;\n", d.s1);
        vsgen_emit_write(d.dest, d.mask,
                         "vec4(max(a_.x, 0.0), max(a_.y, 0.0), a_.z, clamp(a_.w, -127.9961, 127.9961))");
        vsgen_emit("    }\n");
        return;
    case 0x08: snprintf(expr, sizeof expr, "pmul4(%s, %s)", d.s1, d.s2); break;
    case 0x09:
    // The comparison gives booleans, and vec4 turns them into 1.0 and 0.0.
    case 0x1A: snprintf(expr, sizeof expr, "vec4(greaterThanEqual(%s, %s))", d.s1, d.s2); break;
    case 0x0A:
    case 0x1B: snprintf(expr, sizeof expr, "vec4(lessThan(%s, %s))", d.s1, d.s2); break;
    case 0x0B: snprintf(expr, sizeof expr, "floor(%s)", d.s1); break;
    case 0x0C: snprintf(expr, sizeof expr, "max_(%s, %s)", d.s1, d.s2); break;
    case 0x0D: snprintf(expr, sizeof expr, "min_(%s, %s)", d.s1, d.s2); break;
    case 0x0E: snprintf(expr, sizeof expr, "vec4(1.0 / (%s).x)", d.s1); break;
    case 0x0F: snprintf(expr, sizeof expr, "vec4(inversesqrt((%s).x))", d.s1); break;
    case 0x12:
        // Only x and y of the mask count here, and int() cuts towards zero, so -1.5 becomes -1.
        vsgen_emit("    { vec4 a_ = %s;%s%s }\n", d.s1, (d.mask & 8) ? " a0x = int(a_.x);" : "",
                   (d.mask & 4) ? " a0y = int(a_.y);" : "");
        return;
    case 0x13: snprintf(expr, sizeof expr, "%s", d.s1); break;
    case 0x2E:
    case 0x2F: {
        // The x mode uses bits 24-26, and bit 26 is the lowest bit of op. That is why 0x2E and
        // 0x2F are the same instruction.
        const uint32_t xm = (w >> 24) & 7, ym = (w >> 21) & 7;
        vsgen_emit("    { vec4 a_ = %s, b_ = %s; cx = a_.x %s b_.x; cy = a_.y %s b_.y; }\n", d.s1, d.s2,
                   compare_op(xm), compare_op(ym));
        if (xm >= 6)
            vsgen_emit("    cx = false;\n");
        if (ym >= 6)
            vsgen_emit("    cy = false;\n");
        return;
    }
    default: // MADI, MAD
        snprintf(expr, sizeof expr, "pmul4(%s, %s) + %s", d.s1, d.s2, d.s3);
        break;
    }
    vsgen_emit_write(d.dest, d.mask, expr);
}

void vsgen_emit_outputs() {
    char sem[24][8];
    // Slots that no output fills keep these defaults; w of the position (3) and alpha of the
    // colour (11) are 1.
    for (int s = 0; s < 24; s++)
        snprintf(sem[s], sizeof sem[s], "%s", (s == 3 || s == 11) ? "1.0" : "0.0");
    const uint32_t count = g_pica.regs[0x04F] & 7;
    const uint32_t mask = g_pica.regs[0x2BD];
    uint32_t mapped = 0;
    // The map registers are used in turn by the enabled outputs, not by output number. With mask 5
    // and a count of 2, o0 takes register 0x050 and o2 takes 0x051.
    for (uint32_t i = 0; i < 16 && mapped < count; i++) {
        if (!((mask >> i) & 1))
            continue;
        const uint32_t map = g_pica.regs[0x050 + mapped++];
        for (uint32_t c = 0; c < 4; c++) {
            const uint32_t s = (map >> (8 * c)) & 0x1F;
            // Five bits can name 0-31, but the table has 24 slots, so larger values are skipped.
            // If two components name one slot, the later one wins.
            if (s <= 23)
                snprintf(sem[s], sizeof sem[s], "o%u.%c", i, kLetters[c]);
        }
    }
    // A zero distance would make every vertex NaN: the factor needs both set.
    vsgen_emit("  float near_ = (d.xf.z > 0.0 && d.xf.w > 0.0) ? mix(d.xf.z, 1.0, clamp(((%s) - d.xf.w) / "
               "d.xf.w, 0.0, 1.0)) : 1.0;\n",
               sem[3]);
    // near_ scales x and y but leaves z and w alone. With xf.z = 0.5 and xf.w = 2 it is 0.5 up to
    // w = 2, 0.75 at w = 3 and 1 from w = 4 on.
    if (!g_text.clip_z)
        vsgen_emit("  gl_Position = vec4((%s) * d.xf.x * near_, (%s) * d.xf.y * near_, -(%s), %s);\n", sem[0],
                   sem[1], sem[2], sem[3]);
    else
        vsgen_emit("  gl_Position = vec4((%s) * d.xf.x * near_, (%s) * d.xf.y * near_, CLIP_Z(-(%s), %s), %s);\n",
                   sem[0], sem[1], sem[2], sem[3], sem[3]);
    // The colour's sign is dropped before the limit, so -0.5 becomes 0.5 and not 0.
    vsgen_emit("  v_col = min(abs(vec4(%s, %s, %s, %s)), vec4(1.0));\n", sem[8], sem[9], sem[10], sem[11]);
    vsgen_emit("  v_uv01 = vec4(%s, %s, %s, %s);\n  v_uv2tw = vec3(%s, %s, %s);\n", sem[12], sem[13], sem[14],
               sem[15], sem[22], sem[23], sem[16]);
    vsgen_emit("  v_quat = vec4(%s, %s, %s, %s);\n  v_view = vec3(%s, %s, %s);\n}\n", sem[4], sem[5], sem[6],
               sem[7], sem[18], sem[19], sem[20]);
}

void vsgen_emit_fetches() {
    // Four bits per attribute across both registers tell which v register it loads: a low byte of
    // 0x21 sends attribute 0 to v1 and attribute 1 to v2.
    const uint64_t perm = g_pica.regs[0x2BB] | (static_cast<uint64_t>(g_pica.regs[0x2BC]) << 32);
    uint32_t n = static_cast<uint32_t>(pica_vs_input_count());
    // fa and fdef have 12 entries each, so fetch must not be called with a higher number.
    if (n > 12)
        n = 12;
    for (uint32_t i = 0; i < n; i++)
        vsgen_emit("  v%u = fetch(%uu);\n", static_cast<uint32_t>((perm >> (4 * i)) & 0xF), i);
}
