// The display settings: their keys, setters, getters, the display line and
// the text of the window error box.
#include <SDL.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "main/text_number.h"
#include "native/native_setters.h"
#include "renderers/pica_vk.h"
#include "video/video.h"
#include "video/video_internal.h"
#include "video/video_testing.h"

// Keeps the display settings and the window state that the video code shares, and turns setting
// texts into stored values. video_apply_setting checks a key and its value, then stores a number
// or passes it to the native setters; it answers 0, or -1 with the old value kept. Changes of
// resolution or anisotropy must be stored before hand_resolution, which reads both back for the
// renderer. The setters used at run time write the same fields and act on the window only if there
// is one. The fields are relaxed atomics, so a reader may see two related values change
// separately.
VideoSettings g_video_settings;
VideoState g_video;

namespace {

// In these four tables a text's position is the number that gets stored, so their order must match
// the constants compared elsewhere.
const char *const kLayoutTexts[] = {"stacked", "side", "large", "top", "bottom", "single", "auto"};
const char *const kFilterTexts[] = {"nearest", "linear", "sharp", "fsr", "fxaa"};
const char *const kAspectTexts[] = {"keep", "integer", "stretch"};
const char *const kRendererTexts[] = {"auto", "vulkan", "opengl"};

// Returns the index of an exact, case-sensitive match, or -1. The array is taken by reference so
// that its length is known here.
template <size_t N> int find_text(const char *const (&texts)[N], const char *value) {
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(texts[i], value) == 0)
            return static_cast<int>(i);
    return -1;
}

// The blanks are listed rather than asked of the C library, so the locale has no say. The end of
// the text is not among them and stops the loop.
const char *skip_blanks(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    return p;
}

// A float at p as scanf's %f would take it (leading blanks, an optional
// sign), without the locale; p moves past it.
bool read_float(const char *&p, float *out) {
    // Works on a copy of p, so a failed read leaves the caller's position where it was.
    const char *q = skip_blanks(p);
    // std::from_chars takes a minus sign but no plus, so the plus is stepped over here.
    if (*q == '+')
        ++q;
    float v = 0;
    auto r = std::from_chars(q, q + std::strlen(q), v);
    if (r.ec != std::errc())
        return false;
    *out = v;
    p = r.ptr;
    return true;
}

// A leading base-10 integer (blanks and a sign allowed); false when none.
bool read_leading_int(const char *text, long *out, const char **end) {
    const char *p = skip_blanks(text);
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long v = 0;
    auto r = std::from_chars(p, p + std::strlen(p), v);
    // Digits too many for a long are still a number, but from_chars leaves v as it was, so v needs
    // a value of its own.
    if (r.ec == std::errc::result_out_of_range) {
        v = 1L << 40; // far outside every accepted range
        while (*r.ptr >= '0' && *r.ptr <= '9')
            ++r.ptr;
    } else if (r.ec != std::errc() || (*p < '0' || *p > '9')) {
        // The digit test also refuses a second sign: in "--5" the first minus is consumed above
        // and from_chars would accept the other.
        return false;
    }
    *out = negative ? -v : v;
    if (end)
        *end = r.ptr;
    return true;
}

// The renderer takes both values in one call, so a change to either sends the other again as
// stored.
void hand_resolution() {
    pica_vk_set_resolution(g_video_settings.resolution.load(std::memory_order_relaxed),
                           g_video_settings.aniso.load(std::memory_order_relaxed));
}

// A whole base-10 integer: the text must end where the number does.
bool read_whole_int(const char *text, long *out) {
    // Leading blanks pass but trailing ones do not: " 4" is read, "4 " and "4x" are refused.
    const char *end = nullptr;
    return read_leading_int(text, out, &end) && *end == '\0';
}

} // namespace

// Returns the wording of the values a key takes, or null for an unknown key. A key added to
// video_apply_setting needs a row here, and a changed range a changed text.
const char *video_setting_accepted(const char *key) {
    if (!key)
        return nullptr;
    static const struct {
        const char *key, *accepted;
    } kAccepted[] = {
        {"layout", "stacked, side, large, top, bottom, single or auto"},
        {"filter", "nearest, linear, sharp, fsr or fxaa"},
        {"aspect", "keep, integer or stretch"},
        {"renderer", "auto, vulkan or opengl"},
        {"fullscreen", "off, borderless or exclusive"},
        {"auto_gameplay", "stacked, side, large, top, bottom or single"},
        {"window_aspect", "a width to height ratio from 1 to 4, as 16:9 or 1.78"},
        {"fsr_sharpness", "a number from 0 to 2"},
        {"resolution", "a whole number from 0 (automatic) to 10"},
        {"aniso", "1, 2, 4, 8 or 16"},
        {"show_fps", kOnOffWords},
        {"vsync", kOnOffWords},
        {"select_layout", "settings, or on/off, yes/no, true/false, 1/0"},
        {"draw_distance", "a whole number from 1 to 4"},
        {"free_look", kOnOffWords},
        {"gpu_driver", "a driver name of at most 127 characters without a slash"},
    };
    for (const auto &k : kAccepted)
        if (std::strcmp(k.key, key) == 0)
            return k.accepted;
    return nullptr;
}

// An unknown number reads as stacked, the layout that effective_layout falls back to as well.
const char *video_layout_text(int layout) {
    return layout >= 0 && layout < 7 ? kLayoutTexts[layout] : "stacked";
}

int video_apply_setting(const char *key, const char *value) {
    if (!key || !value)
        return -1;
    VideoSettings &s = g_video_settings;
    auto rel = std::memory_order_relaxed;
    // Keys whose value is one of a list of texts.
    struct ListKey {
        const char *key;
        const char *const *texts;
        int count;
        std::atomic<int32_t> *field;
    };
    // The texts are passed as bare pointers, so each count must equal its table's length; the loop
    // below has no other bound.
    const ListKey lists[] = {
        {"layout", kLayoutTexts, 7, &s.layout},
        {"filter", kFilterTexts, 5, &s.filter},
        {"aspect", kAspectTexts, 3, &s.aspect},
        {"renderer", kRendererTexts, 3, &s.renderer},
    };
    for (const ListKey &k : lists) {
        if (std::strcmp(key, k.key) != 0)
            continue;
        for (int i = 0; i < k.count; ++i)
            if (std::strcmp(k.texts[i], value) == 0) {
                // The index is the stored value: "sharp" for the filter stores 2.
                k.field->store(i, rel);
                return 0;
            }
        // The key was found but not its value, so the keys further down need no look.
        return -1;
    }
    if (std::strcmp(key, "fullscreen") == 0) {
        if (std::strcmp(value, "off") == 0) {
            // Leaves fullscreen_kind alone, so switching fullscreen on later returns to the kind
            // last chosen.
            s.fullscreen.store(kFullscreenOff, rel);
            return 0;
        }
        int kind = std::strcmp(value, "borderless") == 0  ? kFullscreenBorderless
                   : std::strcmp(value, "exclusive") == 0 ? kFullscreenExclusive
                                                          : -1;
        if (kind < 0)
            return -1;
        s.fullscreen.store(kind, rel);
        s.fullscreen_kind.store(kind, rel);
        return 0;
    }
    if (std::strcmp(key, "auto_gameplay") == 0) {
        int v = find_text(kLayoutTexts, value);
        // Automatic is refused because this is the layout that automatic itself resolves to during
        // play.
        if (v < 0 || v == kLayoutAuto)
            return -1;
        s.auto_gameplay.store(v, rel);
        return 0;
    }
    if (std::strcmp(key, "window_aspect") == 0) {
        // The divisor starts at 1, so a plain "1.78" is a ratio by itself, while "16:9" replaces
        // it and gives about 1.78.
        float a = 0, b = 1;
        const char *p = value;
        if (!read_float(p, &a))
            return -1;
        if (*p == ':') {
            ++p;
            if (!read_float(p, &b))
                return -1;
        }
        // "2,5:1" is no ratio: the whole text must be read.
        if (*p != '\0' || !(b > 0))
            return -1;
        float ratio = a / b;
        // Written as a negated range so that a NaN, which from_chars can read from text, fails the
        // comparison and is refused.
        if (!(ratio >= 1.0f && ratio <= 4.0f))
            return -1;
        s.window_aspect.store(ratio, rel);
        return 0;
    }
    if (std::strcmp(key, "fsr_sharpness") == 0) {
        const char *p = value;
        float v = 0;
        // As with the ratio, the negated range turns NaN away too.
        if (!read_float(p, &v) || *p != '\0' || !(v >= 0.0f && v <= 2.0f))
            return -1;
        s.fsr_sharpness.store(v, rel);
        return 0;
    }
    if (std::strcmp(key, "resolution") == 0) {
        long v = 0;
        if (!read_whole_int(value, &v) || v < 0 || v > 10)
            return -1;
        // Only switches automatic on. The factor in use stays until video_auto_resolution next
        // runs with a window size.
        if (v == 0) {
            s.resolution_auto.store(true, rel);
            return 0;
        }
        s.resolution_auto.store(false, rel);
        s.resolution.store(static_cast<int32_t>(v), rel);
        hand_resolution();
        return 0;
    }
    if (std::strcmp(key, "aniso") == 0) {
        long v = 0;
        // Other numbers are refused here, whereas video_set_aniso rounds them down.
        if (!read_whole_int(value, &v) || (v != 1 && v != 2 && v != 4 && v != 8 && v != 16))
            return -1;
        s.aniso.store(static_cast<int32_t>(v), rel);
        hand_resolution();
        return 0;
    }
    bool on = false;
    // Presentation keeps no value for it, but a slip in typing it should
    // still show at the start.
    if (std::strcmp(key, "show_fps") == 0)
        return read_on_off(value, &on) ? 0 : -1;
    if (std::strcmp(key, "vsync") == 0) {
        if (!read_on_off(value, &on))
            return -1;
        s.vsync.store(on, rel);
        return 0;
    }
    if (std::strcmp(key, "select_layout") == 0) {
        // Stores 0 for off, 1 for on and 2 for settings. "2" is matched before the on/off words
        // are tried.
        int v = 0;
        if (std::strcmp(value, "settings") == 0 || std::strcmp(value, "2") == 0)
            v = 2;
        else if (read_on_off(value, &on))
            v = on ? 1 : 0;
        else
            return -1;
        s.select_layout.store(v, rel);
        return 0;
    }
    if (std::strcmp(key, "draw_distance") == 0) {
        long v = 0;
        if (!read_whole_int(value, &v) || v < 1 || v > 4)
            return -1;
        // The value goes straight to the native side; g_video_settings keeps no copy of it, nor of
        // free_look below.
        native_set_draw_distance(static_cast<float>(v));
        return 0;
    }
    if (std::strcmp(key, "free_look") == 0) {
        if (!read_on_off(value, &on))
            return -1;
        native_set_free_look(on);
        return 0;
    }
    if (std::strcmp(key, "gpu_driver") == 0) {
        size_t n = std::strlen(value);
        // A text as long as the array is refused too, since the copy below takes n + 1 bytes to
        // include the closing zero.
        if (n >= sizeof s.gpu_driver || std::strchr(value, '/'))
            return -1;
        std::memcpy(s.gpu_driver, value, n + 1);
        return 0;
    }
    return -1;
}

// Returns 0 while automatic, though the resolution field then still holds the factor in use.
int video_resolution() {
    return g_video_settings.resolution_auto.load(std::memory_order_relaxed)
               ? 0
               : g_video_settings.resolution.load(std::memory_order_relaxed);
}

// From 1 up the factor is fixed, capped at 10; 0 or less means automatic, and the factor is worked
// out at once from the present size.
void video_set_resolution(int factor) {
    VideoSettings &s = g_video_settings;
    if (factor >= 1) {
        s.resolution_auto.store(false, std::memory_order_relaxed);
        s.resolution.store(factor < 10 ? factor : 10, std::memory_order_relaxed);
        hand_resolution();
        return;
    }
    s.resolution_auto.store(true, std::memory_order_relaxed);
    int w = 0, h = 0;
    // OpenGL draws in pixels, which on a high-density display can outnumber the window's own
    // units, so the drawable size is asked for there.
    if (g_video.window) {
        if (g_video.opengl)
            SDL_GL_GetDrawableSize(g_video.window, &w, &h);
        else
            SDL_GetWindowSize(g_video.window, &w, &h);
    } else {
        // Before there is a window the base size stands in: stacked is 400x480, its top screen 240
        // high, which gives factor 1.
        video_base_size(1, &w, &h);
    }
    video_auto_resolution(w, h);
}

int video_aniso() { return g_video_settings.aniso.load(std::memory_order_relaxed); }

void video_set_aniso(int a) {
    // Rounds down to a power of two from 1 to 16: 3 becomes 2, 12 becomes 8, 100 becomes 16, and 0
    // or a negative number becomes 1.
    int v = a > 15 ? 16 : a > 7 ? 8 : a > 3 ? 4 : a < 2 ? 1 : 2;
    g_video_settings.aniso.store(v, std::memory_order_relaxed);
    hand_resolution();
}

int video_is_fsr() { return g_video_settings.filter.load(std::memory_order_relaxed) == kFilterFsr; }
int video_is_opengl() { return g_video.opengl; }
int video_vsync() { return g_video_settings.vsync.load(std::memory_order_relaxed) ? 1 : 0; }
void video_set_log_path(const char *) {}

int video_fullscreen() { return g_video_settings.fullscreen.load(std::memory_order_relaxed) != kFullscreenOff; }

void video_set_fullscreen(int on) {
    VideoSettings &s = g_video_settings;
    uint32_t flags = 0;
    if (on) {
        // Uses the kind last chosen through video_apply_setting, since on carries no kind of its
        // own.
        int kind = s.fullscreen_kind.load(std::memory_order_relaxed);
        s.fullscreen.store(kind, std::memory_order_relaxed);
        flags = kind == kFullscreenExclusive ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
    } else {
        s.fullscreen.store(kFullscreenOff, std::memory_order_relaxed);
    }
    // Without a window the setting is still stored, just not acted on.
    if (g_video.window)
        SDL_SetWindowFullscreen(g_video.window, flags);
    // The line is repeated only if video_log_display has already printed it once, as that is what
    // sets the flag.
    if (g_video.display_line)
        video_log_display();
}

void video_show_window(int show) {
    if (!g_video.window)
        return;
    if (show) {
        SDL_ShowWindow(g_video.window);
        SDL_RaiseWindow(g_video.window);
    } else {
        SDL_HideWindow(g_video.window);
    }
}

// Returns the rate in Hz of the display the window is on, or 0 when it is not known: no window, a
// failed query, or a mode that names no rate.
int video_display_refresh() {
    if (!g_video.window)
        return 0;
    int index = SDL_GetWindowDisplayIndex(g_video.window);
    SDL_DisplayMode mode{};
    if (index < 0 || SDL_GetCurrentDisplayMode(index, &mode) != 0 || mode.refresh_rate <= 0)
        return 0;
    return mode.refresh_rate;
}

void video_log_display() {
    if (!g_video.window)
        return;
    g_video.display_line = 1;
    int index = SDL_GetWindowDisplayIndex(g_video.window);
    SDL_DisplayMode mode{};
    char scaling[48] = "";
    int shown_index = 0;
    if (index >= 0) {
        // Asks for the desktop's mode, which can differ from the current one in exclusive
        // fullscreen. After a failure the zeroed mode prints as 0x0 at 0 Hz.
        if (SDL_GetDesktopDisplayMode(index, &mode) != 0)
            mode = SDL_DisplayMode{};
        float ddpi = 0;
        // 96 dots per inch count as 100%, so 144 prints as 150%. If the density is unknown the
        // text stays empty and the line leaves scaling out.
        if (SDL_GetDisplayDPI(index, &ddpi, nullptr, nullptr) == 0 && ddpi > 0)
            std::snprintf(scaling, sizeof scaling, ", %.0f%% scaling", ddpi / 96.0f * 100.0f);
        // Displays are counted from 1 in the line, which leaves 0 for a display that was not
        // found.
        shown_index = index + 1;
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(g_video.window, &w, &h);
    int fs = g_video_settings.fullscreen.load(std::memory_order_relaxed);
    const char *state = fs == kFullscreenBorderless   ? "borderless fullscreen"
                        : fs == kFullscreenExclusive ? "exclusive fullscreen"
                                                     : "windowed";
    std::fprintf(stderr,
                 "video: display: the window %s, %dx%d; the display %dx%d at %d Hz (%d of %d)%s; layout %s, "
                 "window aspect %.2f\n",
                 state, w, h, mode.w, mode.h, mode.refresh_rate, shown_index, SDL_GetNumVideoDisplays(), scaling,
                 video_layout_text(g_video_settings.layout.load(std::memory_order_relaxed)),
                 static_cast<double>(g_video_settings.window_aspect.load(std::memory_order_relaxed)));
}

// Writes the message into out, cut to size and always closed with a zero. A missing or empty
// Vulkan reason reads "unknown", missing details refer to the log, and the OpenGL part appears
// only when it has a reason.
void video_window_error_text(const char *vulkan_reason, const char *gl_reason, const char *details, char *out,
                             size_t size) {
    if (!out || size == 0)
        return;
    bool gl = gl_reason && gl_reason[0];
    char text[1536];
    std::snprintf(text, sizeof text,
                  "kordyn could not open its window: it needs a graphics driver\n"
                  "with Vulkan or OpenGL 3.3, and this computer has none that can show one.\n\n"
                  "Install your system's Vulkan or OpenGL driver (Mesa's for AMD and\n"
                  "Intel graphics, or NVIDIA's own).\n\n"
                  "Reason: %s%s%s\nDetails: %s",
                  vulkan_reason && vulkan_reason[0] ? vulkan_reason : "unknown", gl ? "; OpenGL: " : "",
                  gl ? gl_reason : "", details && details[0] ? details : "the log");
    std::snprintf(out, size, "%s", text);
}

void video_window_error(const char *details) {
    // The window is hidden first so that it cannot cover the box, which holds up the program until
    // it is closed.
    if (g_video.window)
        SDL_HideWindow(g_video.window);
    char text[1536];
    video_window_error_text(g_video.vulkan_reason, g_video.gl_reason, details, text, sizeof text);
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "kordyn", text, nullptr);
}

void video_test_reset() {
    VideoSettings &s = g_video_settings;
    auto rel = std::memory_order_relaxed;
    // The fields are set one by one because a struct holding atomics cannot be assigned as a
    // whole.
    s.layout.store(kLayoutStacked, rel);
    s.filter.store(kFilterNearest, rel);
    s.aspect.store(kAspectKeep, rel);
    s.fullscreen.store(kFullscreenOff, rel);
    s.fullscreen_kind.store(kFullscreenBorderless, rel);
    s.auto_gameplay.store(kLayoutLarge, rel);
    s.renderer.store(kRendererAuto, rel);
    s.window_aspect.store(16.0f / 9.0f, rel);
    s.fsr_sharpness.store(0.25f, rel);
    s.resolution.store(1, rel);
    s.resolution_auto.store(false, rel);
    s.aniso.store(1, rel);
    s.vsync.store(true, rel);
    s.select_layout.store(2, rel);
    s.frame_rate.store(60, rel);
    s.hdr_peak.store(1000.0f, rel);
    s.hdr_paper.store(200.0f, rel);
    s.gpu_driver[0] = '\0';
    // Both values are saved before g_video is replaced, since the new state would lose the
    // window's handle and which renderer it was opened for.
    SDL_Window *window = g_video.window;
    int opengl = g_video.opengl;
    g_video = VideoState{};
    // A window a test opened stays its own to close.
    g_video.window = window;
    g_video.opengl = opengl;
}
