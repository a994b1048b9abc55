// Stand-in until the OpenGL PICA renderer lands: never active, never starts.
#include "renderers/pica_gl.h"

// Answers the OpenGL renderer's entries with fixed values and keeps no state, so callers see a
// renderer that is inactive and fails to start. It defines the same functions as the real
// renderer's source, so a program can link only one of the two.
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
// 0 from the transfers and the copy tells the caller to do the work on the CPU.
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
void pica_gl_set_resolution(int, int) {}
void pica_gl_set_preload(int) {}
// The outputs stay unwritten, so a caller may read them only after true.
bool pica_gl_screen_image(uint32_t, uint32_t *, int *, int *, void **) { return false; }
int pica_gl_screen_cpu_copy(uint32_t, uint8_t *) { return 0; }
void pica_gl_screen_lock(int) {}
void pica_gl_set_present_fence(void *) {}
