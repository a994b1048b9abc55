// What tests may read of the OpenGL renderer's stored values.
#pragma once

#include <cstdint>

struct PicaGlStored {
    int factor, aniso, preload;
    void *present_fence;
};
PicaGlStored pica_gl_test_stored();
// Lends presentation a kept screen image for address (texture 0 takes it
// back), as the renderer will keep them.
void pica_gl_test_lend_screen(uint32_t address, uint32_t texture, int width, int height, void *fence);
