// The OpenGL PICA renderer's entries, to which every pica_vk_ entry forwards
// while it is the active renderer; presentation calls its screen entries.
#pragma once

#include <cstdint>

struct SwVertex;

// 1 when the OpenGL PICA renderer is the active renderer.
int pica_gl_active();
// Starts it on the presenter's shared context: 0 on success (it is then
// active), nonzero on failure.
int pica_gl_init();

void pica_gl_draw(const SwVertex *vertices, const uint32_t *fetch, const uint32_t *slots, uint32_t unique,
                  const uint32_t *indices, uint32_t count, uint32_t topology);
int pica_gl_gpu_vertex_shading();
void pica_gl_end_list();
void pica_gl_fill(uint32_t start, uint32_t end);
void pica_gl_invalidate_range(uint32_t start, uint32_t end);
void pica_gl_drop_copies_inside(uint32_t start, uint32_t end);
void pica_gl_writeback_range(uint32_t start, uint32_t end);
void pica_gl_writeback_all();
void pica_gl_depth_read(uint32_t start, uint32_t end);
// 1 when done on the GPU, 0 when the CPU must do it.
int pica_gl_display_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                             uint32_t flags);
int pica_gl_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                            uint32_t flags);
int pica_gl_texcopy(uint32_t input, uint32_t output, uint32_t size, uint32_t input_line, uint32_t output_line);
void pica_gl_drop_screen_copies(uint32_t start, uint32_t end);
void pica_gl_vblank();
void pica_gl_reset();
int pica_gl_map_picture_kept();
int pica_gl_keep_map_picture(uint32_t address, uint32_t width, uint32_t height);
// Saves the program cache at exit when programs were made.
void pica_gl_saver_flush();
// Programs made plus 4; 0 when inactive.
int pica_gl_program_count();

// Stored for the OpenGL renderer whichever renderer is active: the factor
// clamped to 1..10, the level at least 1.
void pica_gl_set_resolution(int factor, int aniso);
void pica_gl_set_preload(int flag);

// Presentation's side: the kept screen texture for a framebuffer address and
// the fence that says when the renderer finished it.
bool pica_gl_screen_image(uint32_t address, uint32_t *texture, int *width, int *height, void **fence);
// Nonzero when it wrote its latest CPU copy of the 320x240 screen as RGBA rows.
int pica_gl_screen_cpu_copy(uint32_t address, uint8_t *rows);
void pica_gl_screen_lock(int take);
void pica_gl_set_present_fence(void *fence);
