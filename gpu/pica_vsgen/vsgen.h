// The vertex-shader translator: turns the current PICA vertex program into
// GLSL text for the GPU renderers, and for Vulkan into shader modules compiled
// in the background and kept in a process-wide cache. Generation runs only on
// the thread that draws; the cache entries below say who else may call them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kVsgenMaxRanges = 512;
constexpr int kVsgenMaxDepth = 8;

// One body of an IF, CALL or LOOP: words [start, end), analysed as deep as
// depth. Entry 0 is the program itself.
struct VsgenRange {
    uint16_t start;
    uint16_t end;
    uint8_t depth;
};

// Analyses [start, end) at depth (1 or more) and all it nests; -1 when the
// structured form is impossible (vsgen_fail_reason says why).
int vsgen_scan_range(uint32_t start, uint32_t end, uint32_t depth);

// The table of the last analysis, in first-met order, and its reason ("" when
// it did not fail).
const VsgenRange *vsgen_ranges();
int vsgen_range_count();
const char *vsgen_fail_reason();

// Whole programs into the text buffer; -1 when that form is not possible.
int vsgen_emit_structured();
int vsgen_emit_dispatcher();

// The text buffer as the last generation left it.
const char *vsgen_text();
size_t vsgen_text_size();

// OpenGL text of the current shader with the renderer's CLIP_Z(z, w)
// definition; -1 when none can be generated. The text stays valid until the
// next generation.
int vsgen_gl_source(const char *clip_z, const char **text, size_t *size);

// Identifies everything the generated text depends on.
uint64_t vsgen_shader_key();

// ---- Vulkan: modules of the current shader, compiled in the background ----
// Lock order: the cache mutex and the queue mutex are never held together.

typedef struct VkDevice_T *VkDevice;
typedef struct VkShaderModule_T *VkShaderModule;

// The current vertex shader's module, or 0 when it is not available now
// (generator off, compile pending, shader failed): the caller draws with the
// GPU interpreter. Drawing thread only.
VkShaderModule vsgen_vk_shader(VkDevice device);

// "vsgen <24 digest characters> O<level>[ flat]": stored SPIR-V is valid only
// under an equal tag. Any thread.
const char *vsgen_build_tag();

// The process-wide cache, for the renderer's disk cache. Entries are only
// appended; a SPIR-V copy never changes once its entry is visible.
struct VsgenCacheEntry {
    uint64_t key;
    VkShaderModule module; // 0 while pending or when the shader failed
    uint8_t *spirv;        // owned; null when failed or no copy was made
    uint64_t size;         // bytes
    int32_t pending;       // 1 until a compile thread has finished it
    int32_t origin;        // VsgenOrigin
};
enum VsgenOrigin : int32_t {
    kVsgenTranslated = 0,
    kVsgenStored = 1,  // made from stored SPIR-V
    kVsgenDropped = 2, // stored, and a pipeline with it failed: found no more, never saved
};
static_assert(sizeof(VsgenCacheEntry) == 40);

// The disk-cache saver's thread, the renderer's start and the pipeline
// listing call these.
int vsgen_cache_count();
// 1 when entry index exists and holds a SPIR-V copy.
int vsgen_cache_get(int index, uint64_t *key, const uint8_t **spirv, uint64_t *size);
// The cached module for key (0 while pending or failed); an unknown key with
// SPIR-V makes a module from it and appends a stored entry. 0 when no module can be
// made, and then nothing is appended.
VkShaderModule vsgen_cache_module(VkDevice device, uint64_t key, const uint8_t *spirv, uint64_t size);
// 1 when an entry holds that nonzero module.
int vsgen_cache_key_of(VkShaderModule module, uint64_t *key);
// A module made from stored SPIR-V whose pipeline failed: its entry is
// found no more (the shader is translated again) and never saved. The
// module stays alive, as pipelines and queued builds may name it. 1 when
// such an entry was dropped. Any thread.
int vsgen_cache_drop_stored(VkShaderModule module);
struct VsgenModuleKey {
    VkShaderModule module;
    uint64_t key;
};
// Every entry with a module, copied in one hold of the cache mutex: at most
// max into out, in cache order; returns how many there are.
int vsgen_cache_module_keys(VsgenModuleKey *out, int max);

// Shaders compiled into modules and shaders that failed, for the main loop's
// statistics, and the microseconds their compiles took, for the renderer's
// slow-list line: relaxed atomics, changed under the cache mutex.
struct VsCompileCounts {
    std::atomic<uint32_t> compiled;
    std::atomic<uint32_t> failed;
    std::atomic<uint64_t> compile_us;
};
extern VsCompileCounts g_vs_compile_counts;
