// One presented OpenGL frame: the screens into the output texture, the GUI
// quads and the notice over them, then one flipped blit to the window.
#include <cmath>

#include "main/settings.h"
#include "renderers/pica_gl.h"
#include "ui/overlay.h"
#include "video/gl/gl_internal.h"
#include "video/shaders/shader_blocks.h"

namespace {

// The pixels are tightly packed RGBA, four bytes each: a 400 x 240 picture needs 384000 bytes.
// Storage is sized first because glTexSubImage2D only fills what exists.
void upload(GlTexture &t, int width, int height, const uint8_t *pixels) {
    gl_size_texture(t, width, height);
    g_gl.glBindTexture(GL_TEXTURE_2D, t.name);
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

// One framebuffer object serves each offscreen target in turn. The blit in finish_frame reads
// whatever was attached last, so no other texture may be attached between begin_output and there.
void attach_output(const GlTexture &t) {
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, g_gl_state.fbo_a);
    g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name, 0);
    g_gl.glViewport(0, 0, t.width, t.height);
}

// The renderer's kept image of one screen, turned upright into this screen's
// renderer texture; false leaves the CPU picture in use.
bool screen_from_renderer(GlTexture &target, uint32_t address, int screen_width) {
    uint32_t name = 0;
    int w = 0, h = 0;
    void *fence = nullptr;
    // The size must match the screen's shape at some scale: for the 400-wide screen, 480 x 800
    // passes since 800 * 240 = 400 * 480. The products avoid a rounding division.
    if (!pica_gl_screen_image(address, &name, &w, &h, &fence) || !name)
        return false;
    // LCD orientation: 240 s wide, screen width x s high.
    if (w < 1 || h < 1 || static_cast<long>(h) * 240 != static_cast<long>(screen_width) * w)
        return false;
    // The wait is queued on the GPU, so this thread doesn't block; the commands after it can't
    // sample the image before the renderer has finished it.
    if (fence)
        g_gl.glWaitSync(static_cast<GLsync>(fence), 0, GL_TIMEOUT_IGNORED);
    // Width and height change places because the pass turns the image: 480 x 800 becomes 800 x
    // 480.
    gl_size_texture(target, h, w);
    attach_output(target);
    float colours[4] = {1, 1, 1, 0};
    bool tone = settings_color(colours);
    GlTexture source{name, w, h};
    gl_draw_pass(g_gl_state.present, source, settings_fxaa() ? kFilterFxaa : kFilterNearest, 0,
                 tone ? colours : nullptr, 1, target.width, target.height, 0, 0, static_cast<float>(target.width),
                 static_cast<float>(target.height), 1, tone ? 1 : 0);
    return true;
}

// FSR's first pass, scaling a screen to its final size at the origin of its own texture. The
// rectangle is changed in place, since the second pass must draw with the same whole-pixel
// numbers: a width of 639.6 becomes 640 in both. One that rounds to 0 is hidden, so no empty
// texture is made.
void easu(GlTexture &intermediate, const GlTexture &source, ScreenRect &r) {
    if (!r.shown)
        return;
    r.x = std::floor(r.x + 0.5f);
    r.y = std::floor(r.y + 0.5f);
    r.width = std::floor(r.width + 0.5f);
    r.height = std::floor(r.height + 0.5f);
    if (r.width < 1 || r.height < 1) {
        r.shown = 0;
        return;
    }
    gl_size_texture(intermediate, static_cast<int>(r.width), static_cast<int>(r.height));
    attach_output(intermediate);
    float extra[4] = {r.width, r.height, 0, 0};
    gl_draw_pass(g_gl_state.fsr_easu, source, 0, 0, extra, 0, intermediate.width, intermediate.height, 0, 0,
                 r.width, r.height, 1, 0);
}

// Step 1: the state every pass starts from, the uniform ring restarted.
void begin_frame(GlState &g) {
    g.quads_drawn = 0;
    g.blits_to_window = 0;
    g_gl.glBindVertexArray(g.vao);
    g_gl.glBindBuffer(GL_UNIFORM_BUFFER, g.ubo);
    // Null data gives the buffer new storage, so the offset can return to 0 without overwriting
    // blocks the GPU may still be reading for the last frame.
    g_gl.glBufferData(GL_UNIFORM_BUFFER, kGlRingSize, nullptr, GL_STREAM_DRAW);
    g.ring_offset = 0;
    g_gl.glActiveTexture(GL_TEXTURE0);
    g_gl.glDisable(GL_DEPTH_TEST);
    g_gl.glDisable(GL_STENCIL_TEST);
    g_gl.glDisable(GL_CULL_FACE);
    // The scissor and the colour mask limit glClear as well as the draws, and the scissor also
    // limits the final blit.
    g_gl.glDisable(GL_SCISSOR_TEST);
    g_gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Step 2: the CPU pictures and the notice.
void upload_pictures(GlState &g, const GlPresentFrame &f) {
    if (f.top_pixels)
        upload(g.cpu_top, 400, 240, f.top_pixels);
    if (f.bottom_pixels)
        upload(g.cpu_bottom, 320, 240, f.bottom_pixels);
    if (f.text_pixels && f.text_width > 0 && f.text_height > 0)
        upload(g.notice, f.text_width, f.text_height, f.text_pixels);
    // The passes before begin_output must replace their target's texels, not mix with what an
    // earlier frame left there.
    g_gl.glDisable(GL_BLEND);
}

// The frame's sources: each screen's texture and whether the renderer gave it,
// and the first game's strip and whole copies of the bottom screen.
struct FrameSources {
    const GlTexture *top, *bottom, *strip, *whole;
    bool top_gpu, bottom_gpu, quads;
};

// Step 3: the renderer's kept screens, under its screen-slot lock.
void take_renderer_screens(GlState &g, const GlPresentFrame &f, FrameSources *src) {
    pica_gl_screen_lock(1);
    src->top_gpu = f.top_address && screen_from_renderer(g.renderer_top, f.top_address, 400);
    src->bottom_gpu = f.bottom_address && screen_from_renderer(g.renderer_bottom, f.bottom_address, 320);
    if (src->top_gpu || src->bottom_gpu) {
        // One fence covers the reads of both screens, and it is handed over before the lock is
        // released. The flush sends it to the GPU; without that, another context could wait on a
        // fence that was never submitted.
        pica_gl_set_present_fence(g_gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
        g_gl.glFlush();
    }
    pica_gl_screen_lock(0);
    // The fallback texture keeps its last upload, so a frame that brings no new pixels repeats the
    // earlier picture.
    src->top = src->top_gpu ? &g.renderer_top : &g.cpu_top;
    src->bottom = src->bottom_gpu ? &g.renderer_bottom : &g.cpu_bottom;
    src->strip = src->whole = src->bottom;
}

// Step 4 (first game): the held strip and whole copies, the GUI sheets.
void take_single_sources(GlState &g, FrameSources *src) {
    const GlTexture &bottom = *src->bottom;
    // While the strip isn't held, its copy is refreshed and the live screen is drawn; once held,
    // the copy is drawn. The size test falls back to the live screen when the source changes, say
    // from a 640 x 480 renderer image to the 320 x 240 CPU picture. 250 / 320 scales with the
    // width: 640 gives 500.
    if (!kd_hold_bottom_strip())
        gl_copy_texture(g.held_strip, &g.held_strip_valid, bottom, bottom.width * 250 / 320);
    else if (g.held_strip_valid && g.held_strip.width == bottom.width && g.held_strip.height == bottom.height)
        src->strip = &g.held_strip;
    if (kd_refresh_bottom_copy())
        gl_copy_texture(g.held_whole, &g.held_whole_valid, bottom, 0);
    else if (g.held_whole_valid && g.held_whole.width == bottom.width && g.held_whole.height == bottom.height)
        src->whole = &g.held_whole;
    for (int i = 0; i < 5; ++i) {
        const uint8_t *pixels = nullptr;
        int w = 0, h = 0;
        uint32_t version = kd_gui_sheet(i, &pixels, &w, &h);
        // Version 0 means no sheet. The stored versions start at 0, so a sheet's first real
        // version is uploaded, and after that only a changed one.
        if (version == 0 || !pixels || w < 1 || h < 1 || version == g.sheet_version[i])
            continue;
        upload(g.sheets[i], w, h, pixels);
        g.sheet_version[i] = version;
        ++g.sheet_uploads[i];
    }
}

// Step 6: the output cleared, blending on.
void begin_output(GlState &g, const GlPresentFrame &f) {
    gl_size_texture(g.output, f.width, f.height);
    attach_output(g.output);
    g_gl.glClearColor(0, 0, 0, 1);
    g_gl.glClear(GL_COLOR_BUFFER_BIT);
    g_gl.glEnable(GL_BLEND);
    g_gl.glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // Colour mixes by source alpha, while the output's alpha is simply replaced: 0.4 at alpha 0.25
    // over 0.8 gives 0.1 + 0.6 = 0.7, and the stored alpha is 0.25.
    g_gl.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
}

// Step 7: the two screens, through FSR's second pass or the filter.
void draw_screens(GlState &g, const GlPresentFrame &f, const FrameSources &src, bool fsr,
                  const ScreenRect &top_rect, const ScreenRect &bottom_rect) {
    if (fsr) {
        float top_extra[4] = {f.sharpness, 0, top_rect.x, top_rect.y};
        float bottom_extra[4] = {f.sharpness, 0, bottom_rect.x, bottom_rect.y};
        gl_draw_pass(g.fsr_rcas, g.fsr_top, 0, 0, top_extra, 0, f.width, f.height, top_rect.x, top_rect.y,
                     top_rect.width, top_rect.height, top_rect.shown, 0);
        gl_draw_pass(g.fsr_rcas, g.fsr_bottom, 0, 0, bottom_extra, 0, f.width, f.height, bottom_rect.x,
                     bottom_rect.y, bottom_rect.width, bottom_rect.height, bottom_rect.shown, 0);
        return;
    }
    // Indexed by the frame's filter number; 2 and 3 share the sharp pass. A number outside 0..4 is
    // drawn linear.
    static const int kPassFilter[5] = {kFilterNearest, kFilterLinear, kFilterSharp, kFilterSharp, kFilterFxaa};
    int filter = f.filter >= 0 && f.filter < 5 ? kPassFilter[f.filter] : kFilterLinear;
    float colours[4] = {1, 1, 1, 0};
    bool tone = settings_color(colours);
    bool fxaa = settings_fxaa();
    // Renderer pictures had FXAA and the colour controls applied already.
    auto draw = [&](const GlTexture &t, bool gpu, const ScreenRect &r) {
        bool cpu = !gpu;
        int used = cpu && fxaa ? kFilterFxaa : filter;
        // The program with this filter built in is preferred; where none was made, the general one
        // is told the filter by number.
        GLuint own = used >= 0 && used < 5 ? g.present_filtered[used] : 0;
        gl_draw_pass(own ? own : g.present, t, used, 0, cpu && tone ? colours : nullptr, 0, f.width, f.height, r.x,
                     r.y, r.width, r.height, r.shown, cpu && tone ? 1 : 0);
    };
    draw(*src.top, src.top_gpu, top_rect);
    draw(*src.bottom, src.bottom_gpu, bottom_rect);
}

// Step 8 (first game): its GUI quads in order.
void draw_quads(GlState &g, const GlPresentFrame &f, const FrameSources &src) {
    g_gl.glUseProgram(g.kd);
    float W = static_cast<float>(f.width), H = static_cast<float>(f.height);
    for (int32_t i = 0; i < f.single->quad_count; ++i) {
        const KdQuad &q = f.single->quads[i];
        // Written as a negated comparison so that a NaN size is skipped too.
        if (!(q.w > 0) || !(q.h > 0))
            continue;
        const GlTexture *t = q.source == 1 ? src.strip : q.source == 2 ? src.whole : src.bottom;
        if (q.source == 3) {
            if (q.sheet < 0 || q.sheet > 4 || !g.sheets[q.sheet].name)
                continue;
            t = &g.sheets[q.sheet];
        }
        if (!t->name)
            continue;
        GuiQuadBlock b{};
        // Pixels become clip coordinates from -1 to 1: x 100 in a width of 400 gives -0.5. y isn't
        // negated, so y 0 lands in the texture's first row, matching the output's top-row-first
        // order.
        b.dst[0] = q.x / W * 2 - 1;
        b.dst[1] = q.y / H * 2 - 1;
        b.dst[2] = (q.x + q.w) / W * 2 - 1;
        b.dst[3] = (q.y + q.h) / H * 2 - 1;
        for (int k = 0; k < 4; ++k) {
            b.src[k] = q.src[k];
            b.style[k] = q.style[k];
            b.color[k] = q.color[k];
        }
        b.flags[0] = q.feather;
        b.flags[1] = q.circle;
        b.flags[2] = static_cast<int32_t>(q.turn);
        b.flags[3] = 0;
        g_gl.glBindTexture(GL_TEXTURE_2D, t->name);
        // Each quad needs its own block bound before its draw. They are drawn in list order
        // because later quads blend over earlier ones.
        gl_ring_push(&b, sizeof b);
        g_gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        ++g.quads_drawn;
    }
}

// Step 10: the output into the window, the overlay over it, the swap.
void finish_frame(GlState &g, const GlPresentFrame &f) {
    g_gl.glDisable(GL_BLEND);
    // The output holds the picture top row first; the window wants it bottom
    // row first: this is the one flip.
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.fbo_a);
    g_gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The destination's y runs from height down to 0, which mirrors the rows. Source and
    // destination have equal sizes, so nearest sampling copies pixel for pixel.
    g_gl.glBlitFramebuffer(0, 0, f.width, f.height, 0, f.height, f.width, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    ++g.blits_to_window;
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    int ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(g.window, &ww, &wh);
    g_gl.glViewport(0, 0, ww, wh);
    overlay_draw_gl(f.width, f.height);
    SDL_GL_SwapWindow(g.window);
}

} // namespace

// The order matters: passes that draw into other textures come first, then the output is attached
// and stays so until the blit. A size below 1 returns early, before anything is divided by it.
void gl_present(const GlPresentFrame &f) {
    GlState &g = g_gl_state;
    if (!g.main || f.width < 1 || f.height < 1)
        return;
    begin_frame(g);
    upload_pictures(g, f);
    FrameSources src{};
    take_renderer_screens(g, f, &src);
    src.quads = f.single && f.single->quads && f.single->quad_count > 0;
    if (src.quads)
        take_single_sources(g, &src);
    // 5.
    ScreenRect top_rect = f.top_rect, bottom_rect = f.bottom_rect;
    bool fsr = f.filter == kFilterFsr && g.fsr_easu && g.fsr_rcas;
    if (fsr) {
        easu(g.fsr_top, *src.top, top_rect);
        easu(g.fsr_bottom, *src.bottom, bottom_rect);
    }
    begin_output(g, f);
    draw_screens(g, f, src, fsr, top_rect, bottom_rect);
    if (src.quads)
        draw_quads(g, f, src);
    // 9.
    if (f.show_text && g.notice.name) {
        // Rounded down to a whole pixel so that texels and pixels line up: a 301-wide notice in
        // 1280 starts at 489, not 489.5.
        float x = std::floor(static_cast<float>(f.width - g.notice.width) / 2);
        gl_draw_pass(g.present, g.notice, kFilterNearest, 1, nullptr, 0, f.width, f.height, x, 12,
                     static_cast<float>(g.notice.width), static_cast<float>(g.notice.height), 1, 0);
    }
    finish_frame(g, f);
}
