// Vertex attributes of the pending draw as vectors of four floats, from the
// attribute buffers described by registers 0x200-0x226 or from the held
// immediate-mode vertices. Read by the CPU vertex shading (also on the GPU
// worker threads, so nothing here keeps state), the GPU renderers and the
// shader generator; only registers and guest memory are read.
#pragma once

#include <cstdint>

constexpr int kPicaFetchRecordsMax = 48;

// Where a GPU renderer reads one attribute element itself.
struct PicaFetchRecord {
    uint32_t address; // guest address of the element in vertex 0
    uint32_t stride;  // bytes, 0-255
    uint8_t type;     // 0 s8, 1 u8, 2 s16, 3 f32
    uint8_t count;    // components, 1-4
    uint8_t attribute;
    uint8_t buffer;
};

// The vertex shader's input attributes: register 0x242 in immediate mode,
// else register 0x202, each bits plus 1.
int pica_vs_input_count();
// One vertex (already final: an index, a running number plus the first
// vertex, or the held immediate vertex) into out; the attribute count.
int pica_load_vertex(uint32_t vertex, float out[16][4]);
// At most 48 records and the n default vectors; -1 in immediate mode.
int pica_vertex_fetch_setup(PicaFetchRecord records[kPicaFetchRecordsMax], float defaults[16][4]);
// count vertices into count x n consecutive vectors, n from
// pica_vs_input_count.
void pica_fetch_vertices(const uint32_t *vertices, uint32_t count, float (*out)[4]);
