// The vertex-shader translator: turns the current PICA vertex program into
// GLSL text for the GPU renderers. Runs only on the thread that draws.
#pragma once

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
