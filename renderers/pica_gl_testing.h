// What tests may read of the OpenGL renderer's stored values.
#pragma once

struct PicaGlStored {
    int factor, aniso, preload;
    void *present_fence;
};
PicaGlStored pica_gl_test_stored();
