// The two screens' CPU pictures, rewritten every tick: decoded from the
// game's framebuffers or, for the bottom screen, read back from the
// renderer's own copy.
#include <cstdio>
#include <cstring>

#include "kernel/guest_memory.h"
#include "renderers/pica_gl.h"
#include "renderers/pica_vk.h"
#include "video/video_frame_internal.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_vk.h"

ScreenPictures g_screens;

namespace {

ScreenCopyFn s_vk_copy = nullptr, s_gl_copy = nullptr; // tests only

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

// One column of 240 pixels, bottom row first in memory, into the picture's
// rows from the top.
template <int Format> void decode_column(const uint8_t *src, uint8_t *out, int width) {
    constexpr int bpp = Format == 0 ? 4 : Format == 1 ? 3 : 2;
    for (int y = 0; y < 240; ++y) {
        const uint8_t *p = src + (239 - y) * bpp;
        uint8_t *o = out + static_cast<size_t>(y) * width * 4;
        if constexpr (Format == 0) {
            o[0] = p[3], o[1] = p[2], o[2] = p[1];
        } else if constexpr (Format == 1) {
            o[0] = p[2], o[1] = p[1], o[2] = p[0];
        } else {
            uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
            if constexpr (Format == 2) {
                o[0] = static_cast<uint8_t>((v >> 11) << 3);
                o[1] = static_cast<uint8_t>(((v >> 5) & 63) << 2);
                o[2] = static_cast<uint8_t>((v & 31) << 3);
            } else if constexpr (Format == 3) {
                o[0] = static_cast<uint8_t>((v >> 11) << 3);
                o[1] = static_cast<uint8_t>(((v >> 6) & 31) << 3);
                o[2] = static_cast<uint8_t>(((v >> 1) & 31) << 3);
            } else {
                o[0] = static_cast<uint8_t>((v >> 12) * 17);
                o[1] = static_cast<uint8_t>(((v >> 8) & 15) * 17);
                o[2] = static_cast<uint8_t>(((v >> 4) & 15) * 17);
            }
        }
        o[3] = 255;
    }
}

template <int Format> void decode(const uint8_t *base, uint64_t stride, int width, uint8_t *out) {
    for (int x = 0; x < width; ++x)
        decode_column<Format>(base + static_cast<uint64_t>(x) * stride, out + x * 4, width);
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
    uint64_t stride = fb.stride ? fb.stride : static_cast<uint64_t>(bpp) * 240;
    // A u32 address is inside the reservation; a game-chosen stride times
    // the columns need not be.
    uint64_t end = fb.address + static_cast<uint64_t>(width - 1) * stride + 240ull * static_cast<uint64_t>(bpp);
    if (end > (1ull << 32)) {
        fill_grey(out, width);
        return false;
    }
    const uint8_t *base = guest_base + fb.address;
    switch (fb.format & 7) {
    case 0: decode<0>(base, stride, width, out); break;
    case 1: decode<1>(base, stride, width, out); break;
    case 2: decode<2>(base, stride, width, out); break;
    case 3: decode<3>(base, stride, width, out); break;
    default: decode<4>(base, stride, width, out); break;
    }
    return true;
}

void video_read_screens() {
    ScreenPictures &s = g_screens;
    gx_framebuffer_info(&s.top_fb, &s.bottom_fb);
    video_decode_screen(s.top_fb, 400, s.top);
    const ScreenFramebuffer &b = s.bottom_fb;
    s.bottom_read_back = 0;
    if (!b.valid) {
        fill_grey(s.bottom, 320);
        return;
    }
    uint32_t format = b.format & 7;
    if ((format == 1 || format == 2) && bottom_copy(b.address, s.bottom))
        s.bottom_read_back = 1;
    else
        video_decode_screen(b, 320, s.bottom);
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
    g_screens.logged_format = g_screens.logged_read_back = -1;
}
