// The PICA200's register file and the memories it fills through registers,
// with its number formats and its physical address rule. Every renderer, the
// attribute loaders, the draw dispatch and the shader generator read this one
// record; only the thread that runs command lists (and a save-state load while
// that thread is idle) writes it, so it has no lock.
#pragma once

#include <cstdint>

constexpr uint32_t kPicaRegCount = 0x300;
constexpr uint32_t kPicaProgramWords = 4096;
constexpr uint32_t kPicaDescriptorWords = 128;
constexpr uint32_t kPicaUniforms = 96;
constexpr uint32_t kPicaFixedAttributes = 16;
constexpr uint32_t kPicaLightingLuts = 24;
constexpr uint32_t kPicaLutEntries = 256;
constexpr uint32_t kPicaFogEntries = 128;
constexpr uint32_t kPicaImmediateVertices = 4096;
constexpr uint32_t kPicaImmediateAttributes = 12;
// The fixed-attribute index that streams immediate-mode vertex data instead.
constexpr uint32_t kPicaImmediateIndex = 15;

using PicaRegs = uint32_t[kPicaRegCount];

// The stored fields come first, in the order the "PICA" save-state section
// holds them.
struct PicaState {
    PicaRegs regs;
    uint32_t shader_memory[kPicaProgramWords + kPicaDescriptorWords]; // program, then descriptors
    uint32_t program_cursor;    // used modulo 4096
    uint32_t descriptor_cursor; // used modulo 128
    float uniforms[kPicaUniforms][4];
    uint32_t uniform_index;
    uint32_t uniform_staging[4];
    uint32_t uniform_count;
    float fixed_attributes[kPicaFixedAttributes][4];
    uint32_t fixed_index;
    uint32_t attribute_staging[3];
    uint32_t attribute_count;
    uint32_t lighting_luts[kPicaLightingLuts][kPicaLutEntries];
    uint32_t fog_lut[kPicaFogEntries];
    uint32_t lut_entry;  // a full counter; the table index is entry mod 256
    uint32_t lut_number; // 24-31 select a table that is not stored
    uint32_t fog_index;  // used modulo 128

    // Not saved.
    uint32_t shader_generation; // changes with every program word and every load
    uint32_t lut_generation;    // changes with every table word and every load
    float immediate[kPicaImmediateVertices][kPicaImmediateAttributes][4];
    uint32_t immediate_count;     // complete vertices held
    uint32_t immediate_attribute; // attribute the next three words fill
    uint32_t immediate_drawing;   // 1 while the held vertices are drawn
};

// Process-wide, all zero at start.
extern PicaState g_pica;

// Stores nothing: streams a register's data words into the memories above.
// Called after the register holds `value` (the write merged under its mask).
void pica_reg_side_effects(uint32_t reg, uint32_t value);

// Only the low 24, 20 or 16 bits are looked at. A zero exponent with a
// mantissa is a normal number: the PICA has no denormals.
float pica_f24_to_f32(uint32_t v);
float pica_f20_to_f32(uint32_t v);
float pica_f16_to_f32(uint32_t v);
// Three words as written carry four float24 values, w first: out is x, y, z, w.
void pica_f24x4_unpack(const uint32_t words[3], float out[4]);

// VRAM and FCRAM physical addresses to guest addresses; 0 ("no address") for
// anything else.
uint32_t pica_phys_to_guest(uint32_t phys);
