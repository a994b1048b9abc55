/*
 * Fills g_gl with OpenGL entry points looked up through SDL, and lets a caller count and name them
 * by index. The name array and the loader expand the same macro table, so index i names the
 * pointer that is looked up i-th. A context should be current before loading, since some platforms
 * resolve the pointers for that context.
 */
#include "video/gl/gl_functions.h"

#include <SDL.h>

GlFunctions g_gl;

namespace {
#define KORDYN_GL_NAME(type, name) #name,
const char *const kNames[] = {KORDYN_GL_FUNCTIONS(KORDYN_GL_NAME)};
#undef KORDYN_GL_NAME
} // namespace

int gl_function_count() { return static_cast<int>(sizeof kNames / sizeof kNames[0]); }

const char *gl_function_name(int i) { return i >= 0 && i < gl_function_count() ? kNames[i] : nullptr; }

// Stops at the first failure: later entries keep their former value, so the table must not be used
// after a 0.
int gl_load_functions(const char **missing) {
    // One at a time in the table's order, so the first missing name is the
    // one reported.
#define KORDYN_GL_LOAD(type, name)                                                                              \
    g_gl.name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));                                          \
    if (!g_gl.name) {                                                                                            \
        if (missing)                                                                                             \
            *missing = #name;                                                                                    \
        return 0;                                                                                                \
    }
    KORDYN_GL_FUNCTIONS(KORDYN_GL_LOAD)
#undef KORDYN_GL_LOAD
    return 1;
}
