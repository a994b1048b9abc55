// The OpenGL PICA renderer in its least form: it never starts, so with
// OpenGL presentation the software renderer draws the game. What
// presentation and the settings hand it is kept all the same.
#include "renderers/pica_gl.h"

#include <atomic>
#include <mutex>

#include "renderers/pica_gl_testing.h"
#include "video/gl/gl_functions.h"

namespace {
struct PicaGlState {
    std::atomic<int> factor{1};
    std::atomic<int> aniso{1};
    std::atomic<int> preload{0};
    std::mutex screen_lock; // the screen slots' lock, taken by presentation
    std::mutex fence_lock;
    void *present_fence = nullptr; // behind fence_lock
    // Tests only: a kept screen image (behind fence_lock).
    uint32_t test_address = 0, test_texture = 0;
    int test_width = 0, test_height = 0;
    void *test_fence = nullptr;
};
// Never destroyed: the GX thread may still ask it while the process ends.
PicaGlState &state() {
    static PicaGlState *s = new PicaGlState;
    return *s;
}
} // namespace

int pica_gl_active() { return 0; }
int pica_gl_init() { return -1; }
void pica_gl_draw(const SwVertex *, const uint32_t *, const uint32_t *, uint32_t, const uint32_t *, uint32_t,
                  uint32_t) {}
int pica_gl_gpu_vertex_shading() { return 0; }
void pica_gl_end_list() {}
void pica_gl_fill(uint32_t, uint32_t) {}
void pica_gl_invalidate_range(uint32_t, uint32_t) {}
void pica_gl_drop_copies_inside(uint32_t, uint32_t) {}
void pica_gl_writeback_range(uint32_t, uint32_t) {}
void pica_gl_writeback_all() {}
void pica_gl_depth_read(uint32_t, uint32_t) {}
int pica_gl_display_transfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int pica_gl_screen_transfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int pica_gl_texcopy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void pica_gl_drop_screen_copies(uint32_t, uint32_t) {}
void pica_gl_vblank() {}
void pica_gl_reset() {}
int pica_gl_map_picture_kept() { return 0; }
int pica_gl_keep_map_picture(uint32_t, uint32_t, uint32_t) { return 0; }
void pica_gl_saver_flush() {}
int pica_gl_program_count() { return 0; }

void pica_gl_set_resolution(int factor, int aniso) {
    state().factor.store(factor < 1 ? 1 : factor > 10 ? 10 : factor, std::memory_order_relaxed);
    state().aniso.store(aniso < 1 ? 1 : aniso, std::memory_order_relaxed);
}
void pica_gl_set_preload(int flag) { state().preload.store(flag, std::memory_order_relaxed); }

// No renderer keeps screens; a test may lend one.
bool pica_gl_screen_image(uint32_t address, uint32_t *texture, int *width, int *height, void **fence) {
    PicaGlState &s = state();
    std::lock_guard<std::mutex> hold(s.fence_lock);
    if (!s.test_texture || address != s.test_address)
        return false;
    *texture = s.test_texture;
    *width = s.test_width;
    *height = s.test_height;
    *fence = s.test_fence;
    return true;
}
int pica_gl_screen_cpu_copy(uint32_t, uint8_t *) { return 0; }

void pica_gl_screen_lock(int take) {
    if (take)
        state().screen_lock.lock();
    else
        state().screen_lock.unlock();
}

void pica_gl_set_present_fence(void *fence) {
    PicaGlState &s = state();
    std::lock_guard<std::mutex> hold(s.fence_lock);
    // Called on the main thread with the presentation context current.
    if (s.present_fence && s.present_fence != fence && g_gl.glDeleteSync)
        g_gl.glDeleteSync(static_cast<GLsync>(s.present_fence));
    s.present_fence = fence;
}

PicaGlStored pica_gl_test_stored() {
    PicaGlState &s = state();
    std::lock_guard<std::mutex> hold(s.fence_lock);
    return {s.factor.load(), s.aniso.load(), s.preload.load(), s.present_fence};
}

void pica_gl_test_lend_screen(uint32_t address, uint32_t texture, int width, int height, void *fence) {
    PicaGlState &s = state();
    std::lock_guard<std::mutex> hold(s.fence_lock);
    s.test_address = address;
    s.test_texture = texture;
    s.test_width = width;
    s.test_height = height;
    s.test_fence = fence;
}
