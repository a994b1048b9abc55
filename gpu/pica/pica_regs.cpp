// Register side effects: the data ports that stream shader code, uniforms,
// fixed and immediate attributes and lookup tables into the PICA's memories.
#include <bit>
#include <cstdio>
#include <cstring>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_state.h"
#include "main/env_switch.h"

// Takes each register write after it is stored and streams its data word into the memory that the
// register number stands for. An index register sets a cursor in g_pica; every data word then
// lands at that cursor and moves it on, so the index write has to come first. Attribute and
// uniform words wait in staging until a whole vector is there, while program, descriptor and table
// words go straight in. The generation counters tell readers that the program or the tables
// changed. The optional stderr reports are limited by the counts in g_lut_check.
PicaState g_pica;

namespace {

constexpr int kLutLinesMax = 20;
constexpr int kLutReportsMax = 40;
constexpr int kNanReportsMax = 6;

EnvSwitch s_lut_check{"TRV_LUT_CHECK"};
EnvSwitch s_sw_sample{"TRV_SW_SAMPLE"};

// Only the thread that runs lists touches these.
struct LutCheck {
    int lines;
    int reports;
    // Only the first `reports` entries are valid.
    uint32_t hashes[kLutReportsMax];
    int nan_reports;
};
LutCheck g_lut_check;

// Mixes whole words, not bytes, so the result differs from the usual byte-wise FNV-1a; it serves
// only to compare tables with each other.
uint32_t fnv1a(const uint32_t *words, int n) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < n; i++) {
        h ^= words[i];
        h *= 16777619u;
    }
    return h;
}

// Direction changes of the table's 12-bit values; flat steps do not count.
int lut_turns(const uint32_t *t) {
    int turns = 0, dir = 0;
    for (uint32_t i = 1; i < kPicaLutEntries; i++) {
        int a = static_cast<int>(t[i - 1] & 0xFFF), b = static_cast<int>(t[i] & 0xFFF);
        if (a == b)
            continue;
        int d = b > a ? 1 : -1;
        // The first move only sets dir. Values 5, 9, 9, 4 give one turn: up, flat skipped, down.
        if (dir != 0 && d != dir)
            turns++;
        dir = d;
    }
    return turns;
}

// Prints a table once per distinct content. The hash leaves out the number, so equal contents in a
// second table stay silent, as does everything after 40 reports.
void lut_report(uint32_t number) {
    const uint32_t *t = g_pica.lighting_luts[number];
    uint32_t h = fnv1a(t, kPicaLutEntries);
    if (g_lut_check.reports >= kLutReportsMax)
        return;
    for (int i = 0; i < g_lut_check.reports; i++)
        if (g_lut_check.hashes[i] == h)
            return;
    g_lut_check.hashes[g_lut_check.reports++] = h;
    // The longest line is about 210 characters, so n stays below the size and the subtractions
    // cannot wrap.
    char line[512];
    int n = std::snprintf(line, sizeof line, "pica: LUT %u: %d turns; values", number, lut_turns(t));
    for (uint32_t i = 0; i < kPicaLutEntries; i += 16)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %u", t[i] & 0xFFF);
    if (number > 15) {
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " | raw 128-139:");
        for (uint32_t i = 128; i < 140; i++)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %06x", t[i] & 0xFFFFFF);
    }
    std::fprintf(stderr, "%s\n", line);
}

void immediate_words(const float v[4]) {
    PicaState &p = g_pica;
    // The counter follows 0x242 even past the twelve attributes kept.
    if (p.immediate_attribute < kPicaImmediateAttributes)
        std::memcpy(p.immediate[p.immediate_count][p.immediate_attribute], v, sizeof(float) * 4);
    p.immediate_attribute++;
    // The low four bits of 0x242 hold the attribute count less one: 2 means that a vertex is
    // complete after three.
    if (p.immediate_attribute > (p.regs[0x242] & 0xF)) {
        p.immediate_attribute = 0;
        p.immediate_count++;
        // The flush sets the count back to 0, which keeps the next vertex inside the array.
        if (p.immediate_count >= kPicaImmediateVertices)
            pica_flush_immediate();
    }
}

void attribute_word(uint32_t value) {
    PicaState &p = g_pica;
    // A loaded state may hold any count; the staging has three places.
    if (p.attribute_count >= 3)
        p.attribute_count = 0;
    p.attribute_staging[p.attribute_count++] = value;
    if (p.attribute_count < 3)
        return;
    p.attribute_count = 0;
    float v[4];
    pica_f24x4_unpack(p.attribute_staging, v);
    // fixed_index stays at 15 here, so the vectors that follow keep streaming vertices until 0x232
    // is written again.
    if (p.fixed_index == kPicaImmediateIndex) {
        immediate_words(v);
        return;
    }
    // Vectors for 12 to 14 are dropped but still move the index.
    if (p.fixed_index < 12)
        std::memcpy(p.fixed_attributes[p.fixed_index], v, sizeof v);
    // Not masked: index 14 climbs into immediate mode.
    p.fixed_index++;
}

void uniform_word(uint32_t reg, uint32_t value) {
    PicaState &p = g_pica;
    // The format is read from the register for each word: four words of float32, or three that
    // pack four float24.
    bool f32 = (p.regs[0x2C0] & 0x80000000u) != 0;
    uint32_t group = f32 ? 4 : 3;
    // A loaded state may hold a count past the group; starting over keeps the write inside the
    // staging.
    if (p.uniform_count >= group)
        p.uniform_count = 0;
    p.uniform_staging[p.uniform_count++] = value;
    // An all-ones exponent matches infinities as well as NaNs.
    if (f32 && (value & 0x7F800000u) == 0x7F800000u && g_lut_check.nan_reports < kNanReportsMax &&
        env_switch_set(s_sw_sample)) {
        g_lut_check.nan_reports++;
        std::fprintf(stderr, "sw: NaN uniform word %08x idx=%u n=%u mode=%08x reg=%03x\n", value, p.uniform_index,
                     p.uniform_count, p.regs[0x2C0], reg);
    }
    if (p.uniform_count < group)
        return;
    p.uniform_count = 0;
    if (p.uniform_index < kPicaUniforms) {
        float *c = p.uniforms[p.uniform_index];
        if (f32) {
            // The first word written is w.
            for (int i = 0; i < 4; i++)
                c[i] = std::bit_cast<float>(p.uniform_staging[3 - i]);
        } else {
            pica_f24x4_unpack(p.uniform_staging, c);
        }
    }
    // Not wrapped: vectors from index 96 up are dropped and the index climbs on.
    p.uniform_index++;
}

void lut_word(uint32_t value) {
    PicaState &p = g_pica;
    // Counts even when the selected table is one of 24-31 and nothing is stored.
    p.lut_generation++;
    uint32_t old = p.lut_entry++;
    if (p.lut_number < kPicaLightingLuts) {
        p.lighting_luts[p.lut_number][old % kPicaLutEntries] = value;
        // True once per index write, just after entry 255 is stored; the counter runs on to 257,
        // so a second lap reports nothing.
        if (p.lut_entry == kPicaLutEntries && env_switch_set(s_lut_check))
            lut_report(p.lut_number);
    }
}

} // namespace

void pica_reg_side_effects(uint32_t reg, uint32_t value) {
    PicaState &p = g_pica;
    if (reg >= 0x2C1 && reg <= 0x2C8) {
        uniform_word(reg, value);
    } else if (reg >= 0x2CC && reg <= 0x2D3) {
        p.shader_generation++;
        // The cursor runs freely and is reduced only here; 4096 divides 2^32, so even its overflow
        // keeps the sequence.
        p.shader_memory[p.program_cursor++ % kPicaProgramWords] = value;
    } else if (reg >= 0x2D6 && reg <= 0x2DD) {
        p.shader_generation++;
        // Descriptors sit behind the program: cursor 130 gives word 4096 + 2.
        p.shader_memory[kPicaProgramWords + p.descriptor_cursor++ % kPicaDescriptorWords] = value;
    } else if (reg >= 0x233 && reg <= 0x235) {
        attribute_word(value);
    } else if (reg >= 0x1C8 && reg <= 0x1CF) {
        lut_word(value);
    } else if (reg >= 0x0E8 && reg <= 0x0EF) {
        p.fog_lut[p.fog_index++ % kPicaFogEntries] = value;
        p.lut_generation++;
    } else {
        switch (reg) {
        case 0x0E6: p.fog_index = value & 0x7F; break;
        case 0x1C5:
            // 0x0A10 selects entry 16 of table 10.
            p.lut_entry = value & 0xFF;
            p.lut_number = (value >> 8) & 0x1F;
            if (p.lut_entry != 0 && g_lut_check.lines < kLutLinesMax && env_switch_set(s_lut_check)) {
                g_lut_check.lines++;
                std::fprintf(stderr, "pica: LUT %u written from entry %u\n", p.lut_number, p.lut_entry);
            }
            break;
        case 0x232:
            p.fixed_index = value & 0xF;
            // Drops a vector left part-filled, so the next word is the first of three.
            p.attribute_count = 0;
            if (p.fixed_index == kPicaImmediateIndex)
                p.immediate_attribute = 0;
            break;
        case 0x245:
            if (value & 1)
                pica_flush_immediate();
            break;
        case 0x2C0:
            p.uniform_index = value & 0xFF;
            p.uniform_count = 0;
            break;
        case 0x2CB: p.program_cursor = value & 0xFFF; break;
        case 0x2D5: p.descriptor_cursor = value & 0x7F; break;
        default: break;
        }
    }
}

void pica_lut_check_test_reset() { g_lut_check = {}; }
