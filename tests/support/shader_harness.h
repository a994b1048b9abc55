// Runs one presentation pass from its one GLSL source on Mesa's two software
// drivers, drawing into an image of its own and reading it back: lavapipe
// (the SPIR-V, a Vulkan device without a window) and llvmpipe (the text, an
// OpenGL context through EGL without a display). Row 0 of every image is
// the first row in memory on both.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/picture.h"

namespace kdtest {

struct PassImage {
    int width = 0, height = 0;
    bool is_float = false;      // RGBA32F, sampled nearest; else RGBA8, sampled linearly
    std::vector<uint8_t> bytes; // RGBA8, row 0 first
    std::vector<float> floats;  // RGBA32F, row 0 first

    static PassImage of(const Picture &p);
    static PassImage of_floats(int width, int height, std::vector<float> rgba);
    Picture picture() const; // RGBA8 images only
};

struct PassRun {
    const char *vertex = "present.vert"; // names of video_shader()'s stages
    const char *fragment = "present.frag";
    std::vector<uint8_t> block;          // the parameter block (push constants, or uniform block P)
    std::vector<PassImage> inputs;       // Vulkan binding i, OpenGL texture unit i
    std::vector<std::string> samplers = {"tex"}; // the OpenGL uniform of each input
    int width = 0, height = 0;           // the target, cleared to transparent black
    bool float_target = false;
    std::string gl_version = "#version 330 core"; // the OpenGL text's version line
    int fragment_constant = -1; // Vulkan: the fragment stage's specialisation constant 0 (-1: none)

    template <class Block>
    void set_block(const Block &b) {
        block.resize(sizeof b);
        std::memcpy(block.data(), &b, sizeof b);
    }
};

class ShaderDevice {
public:
    virtual ~ShaderDevice() = default;
    virtual const char *name() const = 0;
    // Empty when the device works, else why it does not.
    virtual std::string unavailable() = 0;
    // The target read back; empty with *error set when the pass failed.
    virtual PassImage run(const PassRun &run, std::string *error) = 0;
};

ShaderDevice &lavapipe();

// A Vulkan record zeroed with its type set.
template <class T>
T vk_struct(VkStructureType type) {
    T v{};
    v.sType = type;
    return v;
}
ShaderDevice &llvmpipe();

// The lavapipe device behind lavapipe() (null when there is none).
VkDevice lavapipe_device();

// The EGL context behind llvmpipe(), for tests that drive OpenGL
// themselves. It is current only on a thread of its own: an EGL context
// current on a thread makes Mesa refuse GLX contexts there later (BadAccess),
// and the window tests of the same process need those.
struct EglInfo {
    bool ok = false;
    std::string why;  // when not ok
    int version = 0;  // major x 10 + minor
};
const EglInfo &egl_info();
// Runs fn on the context's thread and waits for it; nothing when !ok.
void egl_run(const std::function<void()> &fn);
// An OpenGL entry point of the context (call it inside egl_run).
void *egl_proc(const char *name);

} // namespace kdtest
