// OpenGL presentation's start, shutdown and the shader-building helpers the
// OpenGL renderer shares.
#include <cstdio>
#include <cstring>

#include "main/env_switch.h"
#include "ui/overlay.h"
#include "video/gl/gl_internal.h"
#include "video/gl/gl_video_testing.h"
#include "video/shaders/embedded_shader.h"
#include "video/shaders/shader_blocks.h"

// Brings up OpenGL for a window, builds the programs and buffers the present passes draw with, and
// tears it down again. gl_video_init creates a main context plus up to two that share its objects,
// loads the function pointers, then fills g_gl_state, which the other functions here work from. A
// pass runs through gl_draw_pass, which turns pixel rectangles into a parameter block and hands it
// to gl_ring_push for the uniform buffer. The drawing helpers therefore need a finished init and
// the main context current. gl_video_shutdown releases whatever exists, also after a failed init,
// and resets the state so that init can run again.
GlState g_gl_state;

namespace {

EnvSwitch s_gl_debug{"TRV_GL_DEBUG"};

const int kVersions[][2] = {{4, 6}, {4, 5}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}};

const char *const kFsrWithPacking = "#version 400 core\n#extension GL_ARB_shading_language_packing : enable";
// The two packing functions become macros with constant results, so a source that calls them still
// compiles where GLSL does not offer them.
const char *const kFsrWithoutPacking =
    "#version 400 core\n#define packHalf2x16(v) 0u\n#define unpackHalf2x16(v) vec2(0.0)";

// Prints driver messages to stderr, dropping those of notification severity, which would otherwise
// flood the log.
void APIENTRY gl_debug_message(GLenum, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar *message,
                               const void *) {
    if (severity == GL_DEBUG_SEVERITY_NOTIFICATION)
        return;
    std::fprintf(stderr, "video: OpenGL says (type %#x): %s\n", type, message);
}

// An unknown file name gives nullptr, which gl_build_program turns into an ordinary build failure.
const char *shader_text(const char *file) {
    const EmbeddedShader *s = video_shader(file);
    return s ? s->text : nullptr;
}

// Resetting the record makes a second call do nothing, and the pointer test covers functions that
// were never loaded.
void delete_texture(GlTexture &t) {
    if (t.name && g_gl.glDeleteTextures)
        g_gl.glDeleteTextures(1, &t.name);
    t = GlTexture{};
}

void fail(char *reason, size_t size, const char *text) { std::snprintf(reason, size, "%s", text); }

} // namespace

// Returns true only when storage was made anew, which means the old contents are gone and the
// caller must fill the texture again. An unchanged size returns early without binding anything;
// otherwise the texture stays bound to GL_TEXTURE_2D.
bool gl_size_texture(GlTexture &t, int width, int height) {
    if (t.name && t.width == width && t.height == height)
        return false;
    if (!t.name)
        g_gl.glGenTextures(1, &t.name);
    g_gl.glBindTexture(GL_TEXTURE_2D, t.name);
    // The null pointer allocates storage without contents; they are undefined until something is
    // uploaded or drawn.
    g_gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    t.width = width;
    t.height = height;
    return true;
}

// Appends one uniform block to the ring and points binding 0 at it, so the next draw reads this
// copy while earlier draws keep theirs. Needs g.ubo bound to GL_UNIFORM_BUFFER and a nonzero
// ring_alignment, both from gl_video_init, and a size no larger than kGlRingSize.
void gl_ring_push(const void *data, int size) {
    GlState &g = g_gl_state;
    // A block that ends exactly at kGlRingSize still fits.
    if (g.ring_offset + size > kGlRingSize) {
        // Draws already queued keep the old storage.
        g_gl.glBufferData(GL_UNIFORM_BUFFER, kGlRingSize, nullptr, GL_STREAM_DRAW);
        g.ring_offset = 0;
        ++g.ring_restarts;
    }
    g_gl.glBufferSubData(GL_UNIFORM_BUFFER, g.ring_offset, size, data);
    g_gl.glBindBufferRange(GL_UNIFORM_BUFFER, 0, g.ubo, g.ring_offset, size);
    // Rounds up to the alignment, because glBindBufferRange rejects other offsets: 64 bytes at
    // alignment 256 advance by (64 + 255) / 256 * 256 = 256, and 80 bytes at alignment 16 by 80.
    int step = (size + g.ring_alignment - 1) / g.ring_alignment * g.ring_alignment;
    g.ring_offset += step;
}

bool gl_debug_requested() { return env_switch_set(s_gl_debug); }

int gl_version() { return g_gl_state.version; }

// Core profiles list extensions one by one through glGetStringi, not as a single string. Needs a
// current context, and compares whole names, so a prefix does not match.
bool gl_has_extension(const char *name) {
    if (!g_gl.glGetStringi || !name)
        return false;
    GLint count = 0;
    g_gl.glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
        const GLubyte *e = g_gl.glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
        if (e && std::strcmp(reinterpret_cast<const char *>(e), name) == 0)
            return true;
    }
    return false;
}

// Returns 0 on failure, after printing the driver's log under name. The caller owns the shader
// returned.
uint32_t gl_compile_shader(const char *name, uint32_t type, const char *version_line, const char *source) {
    GLuint shader = g_gl.glCreateShader(type);
    if (!shader)
        return 0;
    if (version_line) {
        // The sources open with their own version line; the one given
        // replaces it, and the prelude maps the Vulkan spellings.
        const char *rest = std::strchr(source, '\n');
        rest = rest ? rest + 1 : "";
        const char *parts[3] = {version_line, "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n",
                                rest};
        g_gl.glShaderSource(shader, 3, parts, nullptr);
    } else {
        g_gl.glShaderSource(shader, 1, &source, nullptr);
    }
    g_gl.glCompileShader(shader);
    GLint ok = 0;
    g_gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048] = "";
        g_gl.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        std::fprintf(stderr, "video: OpenGL %s %s shader: %s\n", name,
                     type == GL_VERTEX_SHADER ? "vertex" : "fragment", log);
        g_gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Leaves both shaders attached and owned by the caller; on failure the program is deleted and 0
// returned.
uint32_t gl_link_program(const char *name, uint32_t vertex, uint32_t fragment) {
    GLuint program = g_gl.glCreateProgram();
    if (!program)
        return 0;
    g_gl.glAttachShader(program, vertex);
    g_gl.glAttachShader(program, fragment);
    g_gl.glLinkProgram(program);
    GLint ok = 0;
    g_gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048] = "";
        g_gl.glGetProgramInfoLog(program, sizeof log, nullptr, log);
        std::fprintf(stderr, "video: OpenGL %s program: %s\n", name, log);
        g_gl.glDeleteProgram(program);
        return 0;
    }
    return program;
}

// Each stage is tried only if the one before succeeded, so one failure gives 0 without further log
// noise.
uint32_t gl_build_program(const char *name, const char *version_line, const char *vertex_source,
                          const char *fragment_source) {
    if (!vertex_source || !fragment_source)
        return 0;
    GLuint vs = gl_compile_shader(name, GL_VERTEX_SHADER, version_line, vertex_source);
    GLuint fs = vs ? gl_compile_shader(name, GL_FRAGMENT_SHADER, version_line, fragment_source) : 0;
    GLuint program = vs && fs ? gl_link_program(name, vs, fs) : 0;
    // Safe to delete after linking: GL keeps an attached shader until its program goes, so the
    // program then owns them.
    if (vs)
        g_gl.glDeleteShader(vs);
    if (fs)
        g_gl.glDeleteShader(fs);
    return program;
}

uint32_t gl_build_pass_program(const char *name, const char *version_line, const char *vertex_source,
                               const char *fragment_source) {
    GLuint program = gl_build_program(name, version_line, vertex_source, fragment_source);
    if (!program)
        return 0;
    // Binding 0 is where gl_ring_push puts its range. A program without an active block "P" gives
    // GL_INVALID_INDEX and is left as it is.
    GLuint block = g_gl.glGetUniformBlockIndex(program, "P");
    if (block != GL_INVALID_INDEX)
        g_gl.glUniformBlockBinding(program, block, 0);
    GLint tex = g_gl.glGetUniformLocation(program, "tex");
    if (tex >= 0) {
        // glUniform1i acts on the program in use, so it has to be selected first. Afterwards no
        // program is in use, and callers must select their own.
        g_gl.glUseProgram(program);
        g_gl.glUniform1i(tex, 0);
        g_gl.glUseProgram(0);
    }
    return program;
}

// On -1 the contexts and objects made so far stay in g_gl_state, where gl_video_shutdown finds and
// releases them.
int gl_video_init(SDL_Window *window, char *reason, size_t size) {
    GlState &g = g_gl_state;
    g.window = window;
    for (const auto &v : kVersions) {
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, v[0]);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, v[1]);
        g.main = SDL_GL_CreateContext(window);
        if (g.main)
            break;
    }
    if (!g.main) {
        std::snprintf(reason, size, "OpenGL 3.3: %s", SDL_GetError());
        return -1;
    }
    // SDL shares with the context that is current, and creating one makes it current. The renderer
    // context thus shares with main and the compile context with the renderer's, which puts all
    // three in one share group.
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    g.renderer = SDL_GL_CreateContext(window);
    if (!g.renderer)
        std::fprintf(stderr, "video: no second OpenGL context for the 3D (%s): it is drawn on the CPU\n",
                     SDL_GetError());
    else
        g.compile = SDL_GL_CreateContext(window);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    // Creating the extra contexts took main off this thread; function loading and all objects
    // below need it back.
    SDL_GL_MakeCurrent(window, g.main);

    const char *missing = nullptr;
    if (!gl_load_functions(&missing)) {
        std::snprintf(reason, size, "OpenGL lacks %s", missing);
        return -1;
    }
    GLint major = 0, minor = 0;
    g_gl.glGetIntegerv(GL_MAJOR_VERSION, &major);
    g_gl.glGetIntegerv(GL_MINOR_VERSION, &minor);
    // 4.6 becomes 46 and 3.3 becomes 33, so versions compare as plain integers.
    g.version = major * 10 + minor;
    auto str = [](GLenum e) {
        const GLubyte *s = g_gl.glGetString(e);
        return s ? reinterpret_cast<const char *>(s) : "?";
    };
    std::fprintf(stderr, "video: OpenGL %s (%s, %s), GLSL %s\n", str(GL_VERSION), str(GL_RENDERER),
                 str(GL_VENDOR), str(GL_SHADING_LANGUAGE_VERSION));
    if (g.version < 33) {
        std::snprintf(reason, size, "OpenGL %d.%d (3.3 is needed)", major, minor);
        return -1;
    }
    if (gl_debug_requested()) {
        auto callback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(
            SDL_GL_GetProcAddress("glDebugMessageCallback"));
        if (callback) {
            g_gl.glEnable(GL_DEBUG_OUTPUT);
            // Synchronous output delivers a message inside the GL call that caused it, so a
            // breakpoint in the callback shows the culprit.
            g_gl.glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
            callback(gl_debug_message, nullptr);
        }
    }

    // A core profile refuses to draw without a vertex array bound, even though gl_draw_pass uses
    // no vertex attributes. Vertex arrays and framebuffers are not shared between contexts, so
    // these belong to main alone.
    g_gl.glGenVertexArrays(1, &g.vao);
    g_gl.glBindVertexArray(g.vao);
    g_gl.glGenFramebuffers(1, &g.fbo_a);
    g_gl.glGenFramebuffers(1, &g.fbo_b);
    g_gl.glGenBuffers(1, &g.ubo);
    g_gl.glBindBuffer(GL_UNIFORM_BUFFER, g.ubo);
    g_gl.glBufferData(GL_UNIFORM_BUFFER, kGlRingSize, nullptr, GL_STREAM_DRAW);
    GLint align = 0;
    g_gl.glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &align);
    // At least 16, the size of one block vector: a reported 4 becomes 16, 256 stays. It also keeps
    // the division in gl_ring_push away from zero.
    g.ring_alignment = align < 16 ? 16 : align;
    g.ring_offset = 0;

    const char *v330 = "#version 330 core";
    g.present = gl_build_pass_program("present", v330, shader_text("present.vert"), shader_text("present.frag"));
    g.kd = gl_build_pass_program("kd", v330, shader_text("kd.vert"), shader_text("kd.frag"));
    if (!g.present || !g.kd) {
        fail(reason, size, "OpenGL shaders failed (see the log)");
        return -1;
    }
    // Where one is missing the generic present stands in.
    for (int filter : {0, 1, 2, 4}) {
        // The slot number is the UpscaleFilter value. Value 3, FSR, is left out because it has its
        // own two programs below. For filter 2 the text is "#version 330 core", then "#define
        // PRESENT_FILTER 2".
        char version[64];
        std::snprintf(version, sizeof version, "%s\n#define PRESENT_FILTER %d", v330, filter);
        g.present_filtered[filter] =
            gl_build_pass_program("present", version, shader_text("present.vert"), shader_text("present.frag"));
    }
    if (g.version >= 40) {
        // The packing functions are core from GLSL 4.20. A 4.1 context needs the extension for
        // them, and without it gets the constant macros.
        g.fsr_version_text =
            g.version >= 42 || gl_has_extension("GL_ARB_shading_language_packing") ? kFsrWithPacking
                                                                                    : kFsrWithoutPacking;
        g.fsr_easu = gl_build_pass_program("fsr_easu", g.fsr_version_text, shader_text("present.vert"),
                                           shader_text("fsr_easu.frag"));
        g.fsr_rcas = gl_build_pass_program("fsr_rcas", g.fsr_version_text, shader_text("present.vert"),
                                           shader_text("fsr_rcas.frag"));
    }
    // Not a failure of init: also reached below 4.0, where neither program is attempted.
    if (!g.fsr_easu || !g.fsr_rcas)
        std::fprintf(stderr, "video: no FSR on this OpenGL: sharp bilinear instead\n");

    gl_size_texture(g.cpu_top, 400, 240);
    gl_size_texture(g.cpu_bottom, 320, 240);
    // GL errors stay pending until read, so this one check covers the setup calls above.
    GLenum err = g_gl.glGetError();
    if (err != GL_NO_ERROR) {
        std::snprintf(reason, size, "OpenGL error %#x setting up", err);
        return -1;
    }
    overlay_init_gl();
    // Set only once the overlay runs, so that shutdown after an earlier failure does not stop one
    // that never started.
    g.overlay_started = true;
    return 0;
}

// Does nothing without a main context, so a repeated call is harmless.
void gl_video_shutdown() {
    GlState &g = g_gl_state;
    if (!g.main)
        return;
    if (g.overlay_started)
        overlay_shutdown();
    // Init may have failed before the functions were loaded; then there are no GL objects to
    // delete, only contexts.
    if (g_gl.glDeleteProgram) {
        SDL_GL_MakeCurrent(g.window, g.main);
        for (GLuint *p : {&g.present, &g.kd, &g.fsr_easu, &g.fsr_rcas})
            if (*p)
                g_gl.glDeleteProgram(*p);
        for (GLuint p : g.present_filtered)
            if (p)
                g_gl.glDeleteProgram(p);
        for (GlTexture *t : {&g.cpu_top, &g.cpu_bottom, &g.notice, &g.renderer_top, &g.renderer_bottom, &g.fsr_top,
                             &g.fsr_bottom, &g.output, &g.held_whole, &g.held_strip})
            delete_texture(*t);
        for (GlTexture &t : g.sheets)
            delete_texture(t);
        if (g.fbo_a)
            g_gl.glDeleteFramebuffers(1, &g.fbo_a);
        if (g.fbo_b)
            g_gl.glDeleteFramebuffers(1, &g.fbo_b);
        if (g.ubo)
            g_gl.glDeleteBuffers(1, &g.ubo);
        if (g.vao)
            g_gl.glDeleteVertexArrays(1, &g.vao);
    }
    // A context another thread made current may still be current there.
    if (g.renderer && !g.renderer_made_current)
        SDL_GL_DeleteContext(g.renderer);
    if (g.compile && !g.compile_made_current)
        SDL_GL_DeleteContext(g.compile);
    // Main is released from this thread before it is destroyed.
    SDL_GL_MakeCurrent(g.window, nullptr);
    SDL_GL_DeleteContext(g.main);
    // Clears the handles too, including those of contexts left undeleted above; the null main is
    // what stops a second shutdown.
    g = GlState{};
    g_gl = GlFunctions{};
}

void gl_set_swap_interval(int interval) {
    if (!g_gl_state.main)
        return;
    // A failure to set 0 passes silently; other intervals are reported, and presentation carries
    // on either way.
    if (SDL_GL_SetSwapInterval(interval) != 0 && interval != 0)
        std::fprintf(stderr, "video: OpenGL swap interval %d: %s\n", interval, SDL_GetError());
}

// Makes the context current on the calling thread. Success is recorded for good, and from then on
// gl_video_shutdown leaves this context undeleted.
int gl_make_renderer_current() {
    GlState &g = g_gl_state;
    if (!g.renderer || SDL_GL_MakeCurrent(g.window, g.renderer) != 0)
        return -1;
    g.renderer_made_current = true;
    return 0;
}

int gl_make_compile_current() {
    GlState &g = g_gl_state;
    if (!g.compile || SDL_GL_MakeCurrent(g.window, g.compile) != 0)
        return -1;
    g.compile_made_current = true;
    return 0;
}

void gl_draw_pass(uint32_t program, const GlTexture &texture, int filter, int alpha, const float *extra,
                  int rotate, int target_width, int target_height, float x, float y, float w, float h, int shown,
                  int colours) {
    // Hidden or sub-pixel rectangles and missing programs or textures are skipped, so callers need
    // not test for them; this also keeps zero out of the divisions below.
    if (!shown || w < 1 || h < 1 || !program || !texture.name || target_width < 1 || target_height < 1)
        return;
    PresentBlock b{};
    float tw = static_cast<float>(target_width), th = static_cast<float>(target_height);
    // Pixels to -1..1: on a 1280 wide target, x = 320 and w = 640 give -0.5 and 0.5. y is not
    // flipped, so y = 0 is GL's bottom edge.
    b.dst[0] = x / tw * 2 - 1;
    b.dst[1] = y / th * 2 - 1;
    b.dst[2] = (x + w) / tw * 2 - 1;
    b.dst[3] = (y + h) / th * 2 - 1;
    b.src[0] = static_cast<float>(texture.width);
    b.src[1] = static_cast<float>(texture.height);
    // An 800 pixel wide rectangle showing a 400 texel wide texture gives 2 output pixels per
    // texel.
    b.src[2] = w / static_cast<float>(texture.width);
    b.src[3] = h / static_cast<float>(texture.height);
    b.mode[0] = filter;
    b.mode[1] = alpha;
    b.mode[2] = rotate;
    b.mode[3] = colours;
    for (int i = 0; i < 4; ++i)
        b.extra[i] = extra ? extra[i] : 0.0f;
    g_gl.glUseProgram(program);
    g_gl.glBindTexture(GL_TEXTURE_2D, texture.name);
    // Has to come before the draw, which reads whichever range is bound to binding 0 at that
    // moment.
    gl_ring_push(&b, sizeof b);
    g_gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void gl_copy_texture(GlTexture &destination, int *valid, const GlTexture &source, int x0) {
    if (!source.name)
        return;
    GlState &g = g_gl_state;
    // New storage has undefined contents, so the copy counts as invalid until the blit is done.
    // With x0 above 0, columns left of x0 are not written and stay undefined after a resize.
    if (gl_size_texture(destination, source.width, source.height) && valid)
        *valid = 0;
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.fbo_b);
    g_gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source.name, 0);
    g_gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.fbo_a);
    g_gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, destination.name, 0);
    // Source and destination rectangles are equal, so texels are copied one to one without
    // scaling.
    g_gl.glBlitFramebuffer(x0, 0, source.width, source.height, x0, 0, source.width, source.height,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Only the read side returns to the default framebuffer. Drawing still goes to fbo_a with
    // destination attached, so the caller must bind its own target next.
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    if (valid)
        *valid = 1;
}

// A copy of the state at the time of the call; the context pointers are reduced to whether they
// exist.
GlVideoTestView gl_video_test_view() {
    const GlState &g = g_gl_state;
    GlVideoTestView v{};
    v.present = g.present;
    v.kd = g.kd;
    v.fsr_easu = g.fsr_easu;
    v.fsr_rcas = g.fsr_rcas;
    v.output_fbo = g.fbo_a;
    v.output_texture = g.output.name;
    v.ring_alignment = g.ring_alignment;
    v.ring_offset = g.ring_offset;
    v.ring_restarts = g.ring_restarts;
    v.renderer_context = g.renderer != nullptr;
    v.compile_context = g.compile != nullptr;
    for (int i = 0; i < 5; ++i)
        v.sheet_uploads[i] = g.sheet_uploads[i];
    v.quads_drawn = g.quads_drawn;
    v.blits_to_window = g.blits_to_window;
    v.fsr_version_text = g.fsr_version_text;
    return v;
}

// Needs the main context current and room for width * height * 4 bytes in rgba. The draining loop
// is capped at 16 so that a context that keeps reporting errors cannot hang it.
bool gl_video_test_read_texture(uint32_t texture, int width, int height, uint8_t *rgba) {
    GlState &g = g_gl_state;
    if (!g.main || !texture)
        return false;
    // Only this read's errors count, not one an earlier call left behind.
    for (int i = 0; i < 16 && g_gl.glGetError() != GL_NO_ERROR; i++) {
    }
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, g.fbo_b);
    g_gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    g_gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    g_gl.glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return g_gl.glGetError() == GL_NO_ERROR;
}
