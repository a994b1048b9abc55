// The PICA200 vertex-shader interpreter: one unit per vertex being shaded,
// decoding each program word of PicaState's shader memory as it runs. Used by
// the CPU vertex shading of this folder; tests reach the unit directly.
#pragma once

#include <cstdint>

// A vertex program stops after this many executed words: a jump back that is
// always taken would otherwise never end and hang the GX thread.
constexpr uint32_t kSwShaderStepLimit = 65536;
// Bodies nest at most this deep; one more ends the program.
constexpr int kSwShaderDepthMax = 8;

// Zeroed before every vertex.
struct SwShaderUnit {
    float vin[16][4];
    float vout[16][4];
    float tmp[16][4];
    int32_t a0x, a0y;
    int32_t aL;
    int32_t cx, cy;
    uint32_t steps; // words executed so far
};

// Source register `reg` (0x00-0x0F v, 0x10-0x1F r, 0x20-0x7F c) swizzled,
// then negated when `negate`; `relative` 1-3 adds a0x, a0y or aL to a
// uniform's number.
void pica_sw_vs_source(const SwShaderUnit &u, uint32_t reg, uint32_t swizzle, bool negate, uint32_t relative,
                       float out[4]);
// Runs program words [start, end) at `depth`: 0 when the range ran out,
// 1 when the program ends (END, nesting too deep, the step limit), 2 on
// BREAK.
int pica_sw_vs_run(SwShaderUnit &u, uint32_t start, uint32_t end, int depth);
// Runs the program from the entry point of register 0x2BA; false (nothing
// ran) for an entry point of 0x1000 or more.
bool pica_sw_vs_program(SwShaderUnit &u);

// Tests: the step-limit line and the NaN reports may be printed again.
void pica_sw_vs_test_reset();
void pica_sw_test_reset();
// The fuzz target: a lower bound keeps each random draw cheap. Set before
// any draw, from the thread that runs lists.
void pica_sw_test_set_step_limit(uint32_t steps);
