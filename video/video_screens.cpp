// The two screens' CPU pictures, rewritten every tick: decoded from the
// game's framebuffers or, for the bottom screen, read back from the
// renderer's own copy.
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/kernel.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_vk.h"
#include "video/video_frame_internal.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_vk.h"

ScreenPictures g_screens;

namespace {

ScreenCopyFn s_vk_copy = nullptr, s_gl_copy = nullptr; // tests only

// The guest bytes a screen's picture was last decoded from: a tick whose
// framebuffer and bytes are the same keeps the picture, which is what
// decoding them again would give (a paused or idle game costs a compare).
// Main thread only.
struct DecodedFrom {
    ScreenFramebuffer fb{};
    std::vector<uint8_t> bytes;
    bool valid = false;
};
DecodedFrom s_decoded[2];
// Larger spans (a game-chosen stride) are decoded every tick, not kept.
constexpr uint64_t kKeptSpanMax = 1u << 20;

int bytes_per_pixel(uint32_t format) {
    static const int kBytes[8] = {4, 3, 2, 2, 2, 0, 0, 0};
    return kBytes[format & 7];
}

void fill_grey(uint8_t *out, int width) {
    for (int i = 0; i < width * 240; ++i) {
        out[i * 4 + 0] = out[i * 4 + 1] = out[i * 4 + 2] = kNoScreenGrey;
        out[i * 4 + 3] = 255;
    }
}

// One pixel of a framebuffer as RGBA8 in memory order.
template <int Format> uint32_t decode_pixel(const uint8_t *p) {
    uint32_t r, g, b;
    if constexpr (Format == 0) {
        r = p[3], g = p[2], b = p[1];
    } else if constexpr (Format == 1) {
        r = p[2], g = p[1], b = p[0];
    } else {
        uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
        if constexpr (Format == 2) {
            r = (v >> 11) << 3, g = ((v >> 5) & 63) << 2, b = (v & 31) << 3;
        } else if constexpr (Format == 3) {
            r = (v >> 11) << 3, g = ((v >> 6) & 31) << 3, b = ((v >> 1) & 31) << 3;
        } else {
            r = (v >> 12) * 17, g = ((v >> 8) & 15) * 17, b = ((v >> 4) & 15) * 17;
        }
    }
    const uint8_t rgba[4] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), 255};
    uint32_t out;
    std::memcpy(&out, rgba, 4);
    return out;
}

// The framebuffer stores each picture column as 240 pixels, bottom row first:
// the picture is its transpose. Blocks of columns keep both sides in the
// cache, each output row of a block written in one run.
template <int Format> void decode(const uint8_t *base, uint64_t stride, int width, uint8_t *out) {
    constexpr int bpp = Format == 0 ? 4 : Format == 1 ? 3 : 2;
    constexpr int kBlock = 16;
    for (int x0 = 0; x0 < width; x0 += kBlock) {
        const int n = width - x0 < kBlock ? width - x0 : kBlock;
        for (int y = 0; y < 240; ++y) {
            const uint8_t *p = base + static_cast<uint64_t>(x0) * stride + static_cast<uint64_t>(239 - y) * bpp;
            uint8_t *o = out + (static_cast<size_t>(y) * width + x0) * 4;
            for (int i = 0; i < n; ++i) {
                const uint32_t px = decode_pixel<Format>(p + static_cast<uint64_t>(i) * stride);
                std::memcpy(o + i * 4, &px, 4);
            }
        }
    }
}

// fb's picture from its bytes at base; the span was checked.
void decode_from(const ScreenFramebuffer &fb, int width, const uint8_t *base, uint8_t *out) {
    const int bpp = bytes_per_pixel(fb.format);
    const uint64_t stride = fb.stride ? fb.stride : static_cast<uint64_t>(bpp) * 240;
    switch (fb.format & 7) {
    case 0: decode<0>(base, stride, width, out); break;
    case 1: decode<1>(base, stride, width, out); break;
    case 2: decode<2>(base, stride, width, out); break;
    case 3: decode<3>(base, stride, width, out); break;
    default: decode<4>(base, stride, width, out); break;
    }
}

int bottom_copy(uint32_t address, uint8_t *rows) {
    if (video_is_opengl())
        return s_gl_copy ? s_gl_copy(address, rows) : pica_gl_screen_cpu_copy(address, rows);
    if (!g_vk_facts.gpu_presenter || !g_vk_facts.renderer_allowed)
        return 0;
    return s_vk_copy ? s_vk_copy(address, rows) : pica_vk_screen_cpu_copy(address, rows);
}

} // namespace

bool video_decode_screen(const ScreenFramebuffer &fb, int width, uint8_t *out) {
    int bpp = bytes_per_pixel(fb.format);
    if (!fb.valid || bpp == 0 || fb.address == 0 || !guest_base) {
        fill_grey(out, width);
        return false;
    }
    const uint64_t stride = fb.stride ? fb.stride : static_cast<uint64_t>(bpp) * 240;
    // A u32 address is inside the reservation; a game-chosen stride times
    // the columns need not be.
    uint64_t end = fb.address + static_cast<uint64_t>(width - 1) * stride + 240ull * static_cast<uint64_t>(bpp);
    if (end > (1ull << 32)) {
        fill_grey(out, width);
        return false;
    }
    decode_from(fb, width, guest_base + fb.address, out);
    return true;
}

namespace {

bool same_record(const ScreenFramebuffer &a, const ScreenFramebuffer &b) {
    return a.address == b.address && a.stride == b.stride && a.format == b.format && a.valid == b.valid;
}

// The screen's span of guest memory, 0 when there is none to decode.
uint64_t span_of(const ScreenFramebuffer &fb, int width) {
    int bpp = bytes_per_pixel(fb.format);
    if (!fb.valid || bpp == 0 || fb.address == 0 || !guest_base)
        return 0;
    uint64_t stride = fb.stride ? fb.stride : static_cast<uint64_t>(bpp) * 240;
    uint64_t span = static_cast<uint64_t>(width - 1) * stride + 240ull * static_cast<uint64_t>(bpp);
    return fb.address + span > (1ull << 32) ? 0 : span;
}

void decode_unless_unchanged(int screen, const ScreenFramebuffer &fb, int width, uint8_t *out) {
    DecodedFrom &d = s_decoded[screen];
    const uint64_t span = span_of(fb, width);
    if (span == 0 || span > kKeptSpanMax) {
        d.valid = false;
        video_decode_screen(fb, width, out);
        return;
    }
    const uint8_t *src = guest_base + fb.address;
    if (d.valid && same_record(d.fb, fb) && d.bytes.size() == span && std::memcmp(d.bytes.data(), src, span) == 0)
        return;
    // Copied first, decoded from the copy: the GX thread may write meanwhile.
    d.bytes.assign(src, src + span);
    d.fb = fb;
    d.valid = true;
    decode_from(fb, width, d.bytes.data(), out);
}

} // namespace

void video_read_screens() {
    ScreenPictures &s = g_screens;
    gx_framebuffer_info(&s.top_fb, &s.bottom_fb);
    decode_unless_unchanged(0, s.top_fb, 400, s.top);
    const ScreenFramebuffer &b = s.bottom_fb;
    s.bottom_read_back = 0;
    if (!b.valid) {
        s_decoded[1].valid = false;
        fill_grey(s.bottom, 320);
        return;
    }
    uint32_t format = b.format & 7;
    if ((format == 1 || format == 2) && bottom_copy(b.address, s.bottom)) {
        s_decoded[1].valid = false;
        s.bottom_read_back = 1;
    } else {
        decode_unless_unchanged(1, b, 320, s.bottom);
    }
    if (static_cast<int>(format) != s.logged_format || s.bottom_read_back != s.logged_read_back) {
        std::fprintf(stderr, "video: the bottom screen: format %u at %08x, its pixels %s\n", format, b.address,
                     s.bottom_read_back ? "read back from the GPU's copy" : "decoded from guest memory");
        s.logged_format = static_cast<int>(format);
        s.logged_read_back = s.bottom_read_back;
    }
}

void video_test_set_screen_copies(ScreenCopyFn vk_copy, ScreenCopyFn gl_copy) {
    s_vk_copy = vk_copy;
    s_gl_copy = gl_copy;
}

void video_test_reset_screens() {
    s_vk_copy = s_gl_copy = nullptr;
    s_decoded[0] = DecodedFrom{};
    s_decoded[1] = DecodedFrom{};
    g_screens.logged_format = g_screens.logged_read_back = -1;
}
