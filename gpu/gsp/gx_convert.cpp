// The CPU's side of GX commands in guest memory: memory fills, display
// transfers with their pixel conversion and halving, and TextureCopy with
// line gaps. Every span is computed in 64 bits and nothing at or past 2^32 is
// touched: the game chooses the sizes, and past the reservation lies host
// memory.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "gpu/gsp/gsp_internal.h"
#include "gpu/gsp/gsp_testing.h"
#include "kernel/kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kBytesPerPixel[8] = {4, 3, 2, 2, 2, 0, 0, 0};
constexpr uint32_t kMortonY[8] = {0, 2, 8, 10, 32, 34, 40, 42};
constexpr uint32_t kMortonX[8] = {0, 1, 4, 5, 16, 17, 20, 21};

std::atomic<bool> g_fast_paths{true};
std::atomic<bool> g_vector_paths{true};
std::atomic<int> g_last_form{0}; // tests: the GxTransferForm the last conversion took

struct Rgba {
    uint32_t r, g, b, a;
};

inline uint64_t tiled_offset(uint32_t x, uint32_t y, uint32_t width) {
    return uint64_t{y & ~7u} * width + uint64_t{x & ~7u} * 8 + kMortonY[y & 7] + kMortonX[x & 7];
}

inline uint64_t linear_offset(uint32_t x, uint32_t y, uint32_t width) { return uint64_t{y} * width + x; }

inline bool below_top(uint32_t base, uint64_t end_offset) { return uint64_t{base} + end_offset <= kGuestSpaceBytes; }

inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint32_t five(uint32_t v) { return (v & 31) * 255 / 31; }

Rgba decode(const uint8_t *p, uint32_t format) {
    switch (format) {
    case 0: return {p[3], p[2], p[1], p[0]};
    case 1: return {p[2], p[1], p[0], 255};
    case 2: {
        uint32_t v = load16(p);
        return {five(v >> 11), ((v >> 5) & 63) * 255 / 63, five(v), 255};
    }
    case 3: {
        uint32_t v = load16(p);
        return {five(v >> 11), five(v >> 6), five(v >> 1), (v & 1) ? 255u : 0u};
    }
    default: {
        uint32_t v = load16(p);
        return {((v >> 12) & 15) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17};
    }
    }
}

void encode(uint8_t *p, uint32_t format, Rgba c) {
    uint16_t v;
    switch (format) {
    case 0:
        p[0] = static_cast<uint8_t>(c.a);
        p[1] = static_cast<uint8_t>(c.b);
        p[2] = static_cast<uint8_t>(c.g);
        p[3] = static_cast<uint8_t>(c.r);
        return;
    case 1:
        p[0] = static_cast<uint8_t>(c.b);
        p[1] = static_cast<uint8_t>(c.g);
        p[2] = static_cast<uint8_t>(c.r);
        return;
    case 2: v = static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3); break;
    case 3: v = static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 3) << 6 | (c.b >> 3) << 1 | c.a >> 7); break;
    default: v = static_cast<uint16_t>((c.r >> 4) << 12 | (c.g >> 4) << 8 | (c.b >> 4) << 4 | c.a >> 4); break;
    }
    std::memcpy(p, &v, 2);
}

struct Transfer {
    uint32_t in, out;
    uint32_t in_w, in_h, out_w, out_h;
    uint32_t in_format, out_format;
    bool flip, in_linear, out_tiled;
    uint32_t scaling;
};

// Tiled RGBA8 halved both ways into tiled RGBA8. In Morton order the 2x2
// source pixels of one output pixel are 16 consecutive bytes (a group), so
// one input tile is 16 groups that become, in the same order, the 16
// consecutive pixels of one quarter of an output tile. Each output byte is
// the sum of its four source bytes shifted right by 2.
void halve_groups_portable(const uint8_t *s, uint8_t *d) {
    for (int g = 0; g < 16; g++, s += 16, d += 4) {
        // Bytes 0 and 2 of the four samples summed in 16-bit lanes, then 1 and 3.
        constexpr uint64_t m = 0x00FF00FF00FF00FFull;
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + 8, 8);
        uint64_t even = (a & m) + (b & m), odd = ((a >> 8) & m) + ((b >> 8) & m);
        uint32_t e = static_cast<uint32_t>(even + (even >> 32)), o = static_cast<uint32_t>(odd + (odd >> 32));
        uint32_t v = ((e >> 2) & 0x00FF00FFu) | (((o >> 2) & 0x00FF00FFu) << 8);
        std::memcpy(d, &v, 4);
    }
}

// Tiled RGBA8 into linear RGB8, tile by tile: bytes 1, 2, 3 of each pixel.
// A tile's rows y and y + 1 (y even) lie in four 2x2 blocks of 16 bytes, at
// pixels 0, 4, 16 and 20 after the rows' Morton base.
void rgb8_rows_portable(const uint8_t *rows, uint8_t *d, uint64_t line) {
    constexpr uint32_t kPairs[4] = {0, 4, 16, 20};
    for (uint32_t half = 0; half < 2; half++) {
        // Two pixels a word: their bytes 1-3 side by side in its low 48 bits.
        uint64_t w[4];
        for (uint32_t k = 0; k < 4; k++) {
            uint64_t q;
            std::memcpy(&q, rows + (kPairs[k] + 2 * half) * 4, 8);
            w[k] = ((q >> 8) & 0xFFFFFF) | (q >> 40) << 24;
        }
        // Eight 3-byte pixels as three little-endian words, each stored on
        // its own: a row gathered on the stack first costs a stalled reload.
        uint64_t a = w[0] | w[1] << 48, b = w[1] >> 16 | w[2] << 32, c = w[2] >> 32 | w[3] << 16;
        uint8_t *row = d + half * line;
        std::memcpy(row, &a, 8);
        std::memcpy(row + 8, &b, 8);
        std::memcpy(row + 16, &c, 8);
    }
}

#if defined(__x86_64__)
// The same two steps with vector instructions, taken when the CPU has them.
#define KD_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Two groups' four channels as 16-bit sums, the upper pixel pair's then the
// lower pair's: the same channel of a pair side by side, multiplied by 1 and
// added.
KD_AVX2 __m256i pair_sums(const uint8_t *s) {
    const __m256i pair = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3,
                                          7, 8, 12, 9, 13, 10, 14, 11, 15);
    __m256i two = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(two, pair), _mm256_set1_epi8(1));
}

// Eight groups into eight pixels. Per 128-bit lane the unpacks pair groups 0
// and 2 (1 and 3) of each register pair; the last step puts them in order.
KD_AVX2 void halve_eight_avx2(const uint8_t *s, uint8_t *d) {
    __m256i m0 = pair_sums(s), m1 = pair_sums(s + 32), m2 = pair_sums(s + 64), m3 = pair_sums(s + 96);
    __m256i a = _mm256_add_epi16(_mm256_unpacklo_epi64(m0, m1), _mm256_unpackhi_epi64(m0, m1));
    __m256i b = _mm256_add_epi16(_mm256_unpacklo_epi64(m2, m3), _mm256_unpackhi_epi64(m2, m3));
    __m256i v = _mm256_packus_epi16(_mm256_srli_epi16(a, 2), _mm256_srli_epi16(b, 2));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d),
                        _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}

__attribute__((target("avx2"))) void halve_groups_avx2(const uint8_t *s, uint8_t *d) {
    halve_eight_avx2(s, d);
    halve_eight_avx2(s + 128, d + 32);
}

__attribute__((target("ssse3"))) void rgb8_rows_ssse3(const uint8_t *rows, uint8_t *d, uint64_t line) {
    auto load = [rows](int pixel) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + 4 * pixel)); };
    __m128i b0 = load(0), b1 = load(4), b2 = load(16), b3 = load(20);
    // Bytes 1-3 of four pixels into bytes 0-11; of the next four pixels, the
    // first four of those bytes into 12-15 and the other eight into 0-7.
    const __m128i pack = _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
    const __m128i head = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 5);
    const __m128i tail = _mm_setr_epi8(6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    __m128i left[2] = {_mm_unpacklo_epi64(b0, b1), _mm_unpackhi_epi64(b0, b1)};
    __m128i right[2] = {_mm_unpacklo_epi64(b2, b3), _mm_unpackhi_epi64(b2, b3)};
    for (int half = 0; half < 2; half++) {
        uint8_t *row = d + half * line;
        __m128i first = _mm_or_si128(_mm_shuffle_epi8(left[half], pack), _mm_shuffle_epi8(right[half], head));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(row), first);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(row + 16), _mm_shuffle_epi8(right[half], tail));
    }
}
#undef KD_AVX2
#endif

template <void (*Groups)(const uint8_t *, uint8_t *)> inline void halve_tiles(const Transfer &t, uint32_t width) {
    const uint8_t *src = guest_base + t.in;
    uint8_t *dst = guest_base + t.out;
    for (uint32_t ty = 0; ty < t.in_h / 8; ty++) {
        for (uint32_t tx = 0; tx < t.in_w / 8; tx++) {
            const uint8_t *s = src + (uint64_t{ty} * 8 * t.in_w + uint64_t{tx} * 64) * 4;
            uint8_t *d = dst + (uint64_t{ty / 2} * 8 * width + uint64_t{tx / 2} * 64 + 16 * (tx & 1) + 32 * (ty & 1)) * 4;
            Groups(s, d);
        }
    }
}

template <void (*Rows)(const uint8_t *, uint8_t *, uint64_t)> inline void rgb8_tiles(const Transfer &t) {
    const uint8_t *src = guest_base + t.in;
    uint8_t *dst = guest_base + t.out;
    uint64_t line = uint64_t{t.out_w} * 3;
    for (uint32_t ty = 0; ty < t.out_h; ty += 8) {
        for (uint32_t tx = 0; tx < t.in_w; tx += 8) {
            const uint8_t *tile = src + (uint64_t{ty} * t.in_w + uint64_t{tx} * 8) * 4;
            uint8_t *d = dst + uint64_t{ty} * line + uint64_t{tx} * 3;
            for (uint32_t y = 0; y < 8; y += 2)
                Rows(tile + kMortonY[y] * 4, d + y * line, line);
        }
    }
}

#if defined(__x86_64__)
// Flattened so that the per-tile steps inline into loops built for the same
// instructions.
__attribute__((target("avx2"), flatten)) void halve_tiles_avx2(const Transfer &t, uint32_t width) {
    halve_tiles<halve_groups_avx2>(t, width);
}
__attribute__((target("ssse3"), flatten)) void rgb8_tiles_ssse3(const Transfer &t) { rgb8_tiles<rgb8_rows_ssse3>(t); }
#endif

void halve_tiled_rgba8(const Transfer &t, uint32_t width) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && g_vector_paths.load(std::memory_order_relaxed)) {
        g_last_form.store(static_cast<int>(GxTransferForm::vector), std::memory_order_relaxed);
        halve_tiles_avx2(t, width);
        return;
    }
#endif
    g_last_form.store(static_cast<int>(GxTransferForm::plain), std::memory_order_relaxed);
    halve_tiles<halve_groups_portable>(t, width);
}

void tiled_rgba8_to_linear_rgb8(const Transfer &t) {
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3 && g_vector_paths.load(std::memory_order_relaxed)) {
        g_last_form.store(static_cast<int>(GxTransferForm::vector), std::memory_order_relaxed);
        rgb8_tiles_ssse3(t);
        return;
    }
#endif
    g_last_form.store(static_cast<int>(GxTransferForm::plain), std::memory_order_relaxed);
    rgb8_tiles<rgb8_rows_portable>(t);
}

void convert_general(const Transfer &t, uint32_t width, uint32_t height, uint32_t step_x, uint32_t step_y) {
    g_last_form.store(static_cast<int>(GxTransferForm::general), std::memory_order_relaxed);
    uint32_t in_bpp = kBytesPerPixel[t.in_format], out_bpp = kBytesPerPixel[t.out_format];
    // Checked once: when both whole images lie below 2^32 no pixel needs it.
    bool in_fits = below_top(t.in, uint64_t{t.in_w} * t.in_h * in_bpp);
    bool out_fits = below_top(t.out, uint64_t{width} * height * out_bpp);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            Rgba sum{0, 0, 0, 0};
            uint32_t used = 0;
            for (uint32_t j = 0; j < step_y; j++) {
                uint64_t sy = uint64_t{y} * step_y + j;
                if (sy >= t.in_h)
                    continue;
                uint32_t row = t.flip ? t.in_h - 1 - static_cast<uint32_t>(sy) : static_cast<uint32_t>(sy);
                for (uint32_t i = 0; i < step_x; i++) {
                    uint64_t sx = uint64_t{x} * step_x + i;
                    if (sx >= t.in_w)
                        continue;
                    uint32_t col = static_cast<uint32_t>(sx);
                    uint64_t at = (t.in_linear ? linear_offset(col, row, t.in_w) : tiled_offset(col, row, t.in_w)) *
                                  in_bpp;
                    if (!in_fits && !below_top(t.in, at + in_bpp))
                        continue;
                    Rgba c = decode(guest_base + t.in + at, t.in_format);
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                    sum.a += c.a;
                    used++;
                }
            }
            if (used == 0)
                continue;
            uint64_t at = (t.out_tiled ? tiled_offset(x, y, width) : linear_offset(x, y, width)) * out_bpp;
            if (!out_fits && !below_top(t.out, at + out_bpp))
                continue;
            encode(guest_base + t.out + at, t.out_format, {sum.r / used, sum.g / used, sum.b / used, sum.a / used});
        }
    }
}

// memmove over the part of [from, from + size) and [to, to + size) that lies
// below 2^32 on both sides.
void guest_move(uint32_t to, uint32_t from, uint64_t size) {
    uint64_t n = guest_range_clamp(from, size);
    uint64_t m = guest_range_clamp(to, size);
    if (m < n)
        n = m;
    if (n != 0)
        std::memmove(guest_base + to, guest_base + from, n);
}

} // namespace

void gx_test_set_fast_paths(bool on) { g_fast_paths.store(on, std::memory_order_relaxed); }
void gx_test_set_vector_paths(bool on) { g_vector_paths.store(on, std::memory_order_relaxed); }
GxTransferForm gx_test_last_transfer_form() {
    return static_cast<GxTransferForm>(g_last_form.load(std::memory_order_relaxed));
}

void gx_memory_fill(uint32_t start, uint32_t value, uint32_t end, uint16_t control) {
    if (start == 0 || start >= end)
        return;
    uint8_t *base = guest_base;
    switch ((control >> 8) & 3) {
    case 0: {
        uint16_t v = static_cast<uint16_t>(value);
        for (uint64_t a = start; a + 2 <= end; a += 2)
            std::memcpy(base + a, &v, 2);
        break;
    }
    case 1: {
        uint8_t v[3] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16)};
        for (uint64_t a = start; a + 3 <= end; a += 3)
            std::memcpy(base + a, v, 3);
        break;
    }
    default: {
        uint64_t words = (uint64_t{end} - start) / 4;
        for (uint64_t k = 0; k < words; k++)
            std::memcpy(base + start + 4 * k, &value, 4);
        break;
    }
    }
}

void gx_transfer_cpu(uint32_t in, uint32_t out, uint32_t in_size, uint32_t out_size, uint32_t flags) {
    Transfer t{};
    t.in = in;
    t.out = out;
    t.in_w = in_size & 0xFFFF;
    t.in_h = in_size >> 16;
    t.out_w = out_size & 0xFFFF;
    t.out_h = out_size >> 16;
    t.in_format = (flags >> 8) & 7;
    t.out_format = (flags >> 12) & 7;
    t.flip = flags & 1;
    t.in_linear = (flags >> 1) & 1;
    t.out_tiled = ((flags >> 1) ^ (flags >> 5)) & 1;
    t.scaling = (flags >> 24) & 3;
    uint32_t in_bpp = kBytesPerPixel[t.in_format], out_bpp = kBytesPerPixel[t.out_format];
    if (in_bpp == 0 || out_bpp == 0 || t.in_w == 0 || t.in_h == 0) {
        std::fprintf(stderr, "gsp: DisplayTransfer with unsupported format %d->%d\n", static_cast<int>(t.in_format),
                     static_cast<int>(t.out_format));
        return;
    }
    if (flags & 8) {
        guest_move(out, in, uint64_t{t.in_w} * t.in_h * in_bpp);
        return;
    }
    uint32_t step_x = t.scaling != 0 ? 2 : 1, step_y = t.scaling == 2 ? 2 : 1;
    if (t.out_w < step_x || t.out_h < step_y)
        return;
    uint32_t width = t.out_w / step_x, height = t.out_h / step_y;

    bool tiled_in = !t.in_linear;
    bool in_fits = below_top(in, uint64_t{t.in_w} * t.in_h * in_bpp);
    bool out_fits = below_top(out, uint64_t{width} * height * out_bpp);
    if (in_fits && out_fits && tiled_in && !t.flip && t.in_format == 0 &&
        g_fast_paths.load(std::memory_order_relaxed)) {
        if (t.out_format == 0 && t.out_tiled && t.scaling == 2 && t.in_w % 16 == 0 && t.in_h % 16 == 0 &&
            t.in_w / 2 == width && t.in_h / 2 == height) {
            halve_tiled_rgba8(t, width);
            return;
        }
        if (t.out_format == 1 && !t.out_tiled && t.scaling == 0 && t.in_w == t.out_w && t.in_h >= t.out_h &&
            t.out_h % 8 == 0 && t.in_w % 8 == 0) {
            tiled_rgba8_to_linear_rgb8(t);
            return;
        }
    }
    convert_general(t, width, height, step_x, step_y);
}

void gx_texcopy_cpu(uint32_t in, uint32_t out, uint32_t size, uint32_t in_line, uint32_t out_line) {
    uint64_t in_width = uint64_t{in_line & 0xFFFF} * 16, in_gap = uint64_t{in_line >> 16} * 16;
    uint64_t out_width = uint64_t{out_line & 0xFFFF} * 16, out_gap = uint64_t{out_line >> 16} * 16;
    if (in_width == 0 || out_width == 0) {
        guest_move(out, in, size);
        return;
    }
    uint64_t src = in, dst = out, left = size;
    uint64_t in_left = in_width, out_left = out_width;
    while (left > 0) {
        uint64_t piece = left;
        if (in_left < piece)
            piece = in_left;
        if (out_left < piece)
            piece = out_left;
        // A piece that would reach 2^32 on either side ends the copy there.
        if (src + piece > kGuestSpaceBytes || dst + piece > kGuestSpaceBytes) {
            if (src < kGuestSpaceBytes && dst < kGuestSpaceBytes)
                guest_move(static_cast<uint32_t>(dst), static_cast<uint32_t>(src), piece);
            return;
        }
        std::memmove(guest_base + dst, guest_base + src, piece);
        src += piece;
        dst += piece;
        left -= piece;
        in_left -= piece;
        out_left -= piece;
        if (in_left == 0) {
            src += in_gap;
            in_left = in_width;
        }
        if (out_left == 0) {
            dst += out_gap;
            out_left = out_width;
        }
    }
}
