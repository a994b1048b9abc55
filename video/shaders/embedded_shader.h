// A shader stage built into the program: its GLSL text for OpenGL and its
// SPIR-V for Vulkan, from the same source (cmake/Shaders.cmake makes them).
#pragma once

#include <cstddef>
#include <cstdint>

struct EmbeddedShader {
    const char *name;             // the source's file name, "present.vert"
    const char *text;             // opens with its own version line
    const unsigned char *spirv;   // 4-byte aligned
    size_t spirv_size;            // bytes
};

// The presentation stages; nullptr for a name that is not one.
const EmbeddedShader *video_shader(const char *file_name);
// The Vulkan PICA renderer's modules ("pica_uber.frag", "pica_uber.frag.vk11"...).
const EmbeddedShader *pica_vk_shader(const char *name);
