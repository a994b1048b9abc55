// Texture sampling straight from guest memory, one unit's registers decoded
// once per draw.

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_texture.h"
#include "gpu/pica_sw/pica_sw_fragment.h"
#include "kernel/kernel.h"

namespace {

// What sw_sample returns for a unit that is not usable, whatever the coordinates.
constexpr SwLanes kWhite = {1, 1, 1, 1};

// Byte b / 255 as the division gives it, without a division per texel.
struct ByteFloats {
    float v[256];
    constexpr ByteFloats() : v() {
        for (int i = 0; i < 256; ++i)
            v[i] = static_cast<float>(i) / 255.0f;
    }
};
constexpr ByteFloats kByte;

// The lowest byte goes to lane 0 and the highest to lane 3.
inline SwLanes unpack(uint32_t v) {
    return SwLanes{kByte.v[v & 0xFF], kByte.v[v >> 8 & 0xFF], kByte.v[v >> 16 & 0xFF], kByte.v[v >> 24]};
}

// -1 for a border texel. mask is n - 1 when n is a power of two, where the
// remainder taken positive is the low bits of two's complement.
[[gnu::always_inline]] inline int64_t wrap(int64_t i, int64_t n, uint32_t mode, uint32_t mask) {
    switch (mode) {
    case 0:
        return i < 0 ? 0 : i >= n ? n - 1 : i;
    case 1:
        return i < 0 || i >= n ? -1 : i;
    // Mirrored repeat has a period of 2n, its second half read backwards: for n = 8, i = 8 gives j
    // = 8 and texel 7, and i = -1 gives j = 15 and texel 0.
    case 3: {
        int64_t j = mask ? (i & (2 * n - 1)) : ((i % (2 * n)) + 2 * n) % (2 * n);
        return j < n ? j : 2 * n - j - 1;
    }
    default:
        return mask ? (i & mask) : ((i % n) + n) % n;
    }
}

[[gnu::always_inline]] inline SwLanes texel(const SwTexUnit &u, int64_t c, int64_t r) {
    int64_t x = wrap(c, u.width, u.wrap_s, u.mask_s), y = wrap(r, u.height, u.wrap_t, u.mask_t);
    if (x < 0 || y < 0)
        return sw_lanes(u.border);
    // Row 0 in texture coordinates is the last row in memory, hence the flip; the border test
    // above must come first, as -1 would wrap when cast to unsigned.
    return unpack(u.fetch(u.base, u.width, static_cast<uint32_t>(x), u.height - 1 - static_cast<uint32_t>(y)));
}

// 0 sends wrap to the remainder path; a size of 1 goes there too, since its mask n - 1 would be 0
// anyway.
uint32_t pow2_mask(uint32_t n) { return n > 1 && (n & (n - 1)) == 0 ? n - 1 : 0; }

} // namespace

void sw_texture_unit(int unit, SwTexUnit *out) {
    static const uint32_t kBase[3] = {0x080, 0x090, 0x098};
    static const uint32_t kFormat[3] = {0x08E, 0x096, 0x09E};
    SwTexUnit &u = *out;
    u = SwTexUnit{};
    if (unit < 0 || unit > 2)
        return;
    const uint32_t *regs = g_pica.regs;
    uint32_t base = kBase[unit];
    // The register counts in units of 8 bytes.
    u.address = pica_phys_to_guest((regs[base + 5] & 0x0FFFFFFFu) * 8);
    u.height = regs[base + 2] & 0x7FF;
    u.width = regs[base + 2] >> 16 & 0x7FF;
    u.format = regs[kFormat[unit]] & 15;
    uint32_t params = regs[base + 3];
    u.linear = params & 2;
    u.wrap_t = params >> 8 & 7;
    u.wrap_s = params >> 12 & 7;
    u.mask_s = pow2_mask(u.width);
    u.mask_t = pow2_mask(u.height);
    u.border = sw_color(unpack(regs[base + 1]));
    u.fw = static_cast<float>(u.width);
    u.fh = static_cast<float>(u.height);
    // Returning here leaves usable as the reset above set it, with no fetcher chosen.
    if (u.address == 0 || u.width == 0 || u.height == 0 || u.format >= kPicaTexFormatCount)
        return;
    // Storage comes in whole 8x8 tiles, so a 20 x 4 texture is measured as 24 x 8.
    uint64_t bytes = pica_texture_bytes(u.format, (u.width + 7) & ~7u, (u.height + 7) & ~7u);
    // The entire texture must fit in the guest range, as the fetches do no bounds check here.
    u.usable = guest_range_clamp(u.address, bytes) >= bytes;
    u.base = guest_base + u.address;
    u.fetch = pica_texel_fetcher(u.format);
    u.quad = pica_texel_quad_fetcher(u.format);
}

SwLanes sw_sample(const SwTexUnit &u, float s, float t) {
    if (!u.usable)
        return kWhite;
    if (!u.linear) {
        SwIndex c = sw_float_index(s * u.fw), r = sw_float_index(t * u.fh);
        return texel(u, c.i, r.i);
    }
    // Texel centres lie at half coordinates: with a width of 8, s = 0.5 gives 3.5, an even mix of
    // columns 3 and 4.
    SwIndex c = sw_float_index(s * u.fw - 0.5f), r = sw_float_index(t * u.fh - 0.5f);
    float fu = c.frac, fv = r.frac;
    // Each neighbour wrapped on its own; a border one is read at 0 and then
    // replaced.
    int64_t x[2] = {wrap(c.i, u.width, u.wrap_s, u.mask_s), wrap(int64_t{c.i} + 1, u.width, u.wrap_s, u.mask_s)};
    // The index is widened before adding 1, so the largest one cannot overflow.
    int64_t y[2] = {wrap(r.i, u.height, u.wrap_t, u.mask_t), wrap(int64_t{r.i} + 1, u.height, u.wrap_t, u.mask_t)};
    uint32_t col[2], row[2];
    for (int k = 0; k < 2; ++k) {
        col[k] = x[k] < 0 ? 0 : static_cast<uint32_t>(x[k]);
        row[k] = u.height - 1 - (y[k] < 0 ? 0 : static_cast<uint32_t>(y[k]));
    }
    PicaTexel q[4];
    // Texels come back column first: q[1] is the next column, q[2] the next row.
    u.quad(u.base, u.width, col, row, q);
    SwLanes border = sw_lanes(u.border);
    SwLanes a = x[0] < 0 || y[0] < 0 ? border : unpack(q[0]), b = x[1] < 0 || y[0] < 0 ? border : unpack(q[1]);
    SwLanes d = x[0] < 0 || y[1] < 0 ? border : unpack(q[2]), e = x[1] < 0 || y[1] < 0 ? border : unpack(q[3]);
    SwLanes gu = {fu, fu, fu, fu}, gv = {fv, fv, fv, fv};
    // The four weights add up to 1: fu = 0.25 and fv = 0.5 give 0.375, 0.125, 0.375 and 0.125.
    return a * (1 - gu) * (1 - gv) + b * gu * (1 - gv) + d * (1 - gu) * gv + e * gu * gv;
}

// Decodes the registers on each call, whereas the rasteriser keeps its decoded units for a whole
// run of triangles.
SwColor pica_sw_sample(int unit, float s, float t) {
    SwTexUnit u;
    sw_texture_unit(unit, &u);
    return sw_color(sw_sample(u, s, t));
}
