/*
 * Appends PICA command-list words to one growing vector. Nearly all the helpers end in write or
 * burst, which lay down a value and then a header with the register and byte mask, and they return
 * the list so that calls chain. Packets keep the order of the calls, so state has to come before
 * the draw that uses it. pass_state lays down a complete immediate-mode state; flat_state and
 * draw_box build on it.
 */
#include "support/pica_list.h"

#include <algorithm>
#include <cstring>

#include "fixtures/pica_float24.h"

namespace kdtest {

uint32_t f24_from_float(float f) { return pica_float24(f); }

// The register takes the low half of the header and the mask starts at bit 16: write(0x22E, 1)
// appends 0x00000001, 0x000F022E.
PicaList &PicaList::write(uint32_t reg, uint32_t value, uint32_t mask) {
    words_.push_back(value);
    words_.push_back(reg | mask << 16);
    return *this;
}

// values must not be empty. Three values sent consecutively to 0x200 give an extra count of 2 and
// the header 0x802F0200, placed after the first value and before the other two.
PicaList &PicaList::burst(uint32_t reg, const std::vector<uint32_t> &values, bool consecutive, uint32_t mask) {
    uint32_t extra = static_cast<uint32_t>(values.size() - 1);
    words_.push_back(values[0]);
    words_.push_back(reg | mask << 16 | extra << 20 | (consecutive ? 0x80000000u : 0));
    for (size_t i = 1; i < values.size(); i++)
        words_.push_back(values[i]);
    // The first value and the header fill one 8-byte pair. An odd extra count leaves half a pair,
    // and the zero keeps the next packet on an 8-byte boundary.
    if (extra & 1)
        words_.push_back(0);
    return *this;
}

PicaList &PicaList::raw(std::initializer_list<uint32_t> words) {
    words_.insert(words_.end(), words);
    return *this;
}

PicaList &PicaList::jump(int which, uint32_t physical_address, uint32_t size) {
    uint32_t w = static_cast<uint32_t>(which);
    // Size and address are counted in units of 8 bytes and remainders are dropped, so both should
    // be multiples of 8: a size of 0x100 is written as 0x20.
    write(0x238 + w, size / 8);
    write(0x23A + w, physical_address / 8);
    // Must come last: this write starts the jump, with the size and address already in place.
    return write(0x23C + w, 1);
}

PicaList &PicaList::target(uint32_t colour_phys, uint32_t depth_phys, uint32_t width, uint32_t height,
                           uint32_t colour_format, uint32_t depth_format) {
    write(0x116, depth_format);
    write(0x117, colour_format << 16);
    write(0x11C, depth_phys / 8);
    write(0x11D, colour_phys / 8);
    // The height is stored less one from bit 12 on: 240 by 400 gives 0x0118F0F0.
    return write(0x11E, width | (height - 1) << 12 | 0x01000000);
}

PicaList &PicaList::viewport(float width, float height, int x, int y) {
    write(0x041, f24_from_float(width / 2));
    write(0x043, f24_from_float(height / 2));
    // Cutting to ten bits wraps a negative offset (-1 becomes 0x3FF) and keeps x from spilling
    // into the y field.
    return write(0x068, (static_cast<uint32_t>(y) & 0x3FF) << 16 | (static_cast<uint32_t>(x) & 0x3FF));
}

PicaList &PicaList::depth_map(float scale, float offset) {
    write(0x04D, f24_from_float(scale));
    return write(0x04E, f24_from_float(offset));
}

PicaList &PicaList::shader_upload(uint32_t entry, const std::vector<uint32_t> &program,
                                  const std::vector<uint32_t> &descriptors) {
    write(0x2CB, entry);
    // Bursts of at most 8 words, all to the one upload register: 20 words go as 8, 8 and 4.
    for (size_t i = 0; i < program.size(); i += 8)
        burst(0x2CC, std::vector<uint32_t>(program.begin() + static_cast<long>(i),
                                           program.begin() + static_cast<long>(std::min(program.size(), i + 8))));
    write(0x2D5, 0);
    for (size_t i = 0; i < descriptors.size(); i += 8)
        burst(0x2D6, std::vector<uint32_t>(descriptors.begin() + static_cast<long>(i),
                                           descriptors.begin() +
                                               static_cast<long>(std::min(descriptors.size(), i + 8))));
    return write(0x2BA, 0x7FFF0000 | entry);
}

PicaList &PicaList::attribute_buffers(uint32_t base_phys, uint32_t format_low, uint32_t format_high,
                                      const std::vector<Buffer> &buffers) {
    // Three words per buffer follow the three common ones, so with consecutive registers buffer i
    // starts at 0x203 + 3 * i.
    std::vector<uint32_t> v = {base_phys / 8, format_low, format_high};
    for (const Buffer &b : buffers) {
        v.push_back(b.offset);
        v.push_back(b.config1);
        v.push_back(b.config2);
    }
    return burst(0x200, v, true);
}

PicaList &PicaList::tev_stage(int stage, uint32_t sources, uint32_t operands, uint32_t combiners,
                              uint32_t constant, uint32_t scale) {
    // The stages are not evenly spaced: 0x0D8 is followed by 0x0F0, hence a table. stage is not
    // checked and must be 0 to 5.
    static const uint32_t kStageRegs[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    return burst(kStageRegs[stage], {sources, operands, combiners, constant, scale}, true);
}

PicaList &PicaList::draw_arrays(uint32_t count, uint32_t first) {
    write(0x228, count);
    write(0x22A, first);
    return write(0x22E, 1);
}

PicaList &PicaList::draw_indexed(uint32_t count, uint32_t index_offset, bool sixteen_bit) {
    write(0x228, count);
    // Bit 31 selects 16-bit indices, so index_offset must leave it clear.
    write(0x227, index_offset | (sixteen_bit ? 0x80000000u : 0));
    return write(0x22F, 1);
}

// Packs four 24-bit values into three words, w first. z and y are each split across two words, and
// the left shifts drop the bits already sent. (0, 0, 0, 1) gives 0x3F000000, 0, 0.
PicaList &PicaList::immediate_attribute(float x, float y, float z, float w) {
    uint32_t fx = f24_from_float(x), fy = f24_from_float(y), fz = f24_from_float(z), fw = f24_from_float(w);
    write(0x233, fw << 8 | fz >> 16);
    write(0x234, fz << 16 | fy >> 8);
    return write(0x235, fy << 24 | fx);
}

PicaList &PicaList::flat_state(float half_width, float half_height, uint32_t current_25e, uint32_t topology) {
    return pass_state(half_width, half_height, {0x03020100, 0x0B0A0908}, current_25e, topology);
}

PicaList &PicaList::pass_state(float half_width, float half_height, const std::vector<uint32_t> &output_maps,
                               uint32_t current_25e, uint32_t topology) {
    // At least one map is needed, because n - 1 goes into several registers. Maps past the fifth
    // are ignored.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(output_maps.size(), 5));
    // MOV o_i, v_i for each, then END, ending at most at word 0xFFF.
    std::vector<uint32_t> program;
    // The low seven bits pick operand descriptor 127, written below; for i = 1 the word is
    // 0x4C20107F.
    for (uint32_t i = 0; i < n; i++)
        program.push_back(0x4C00007Fu | i << 21 | i << 12);
    program.push_back(0x88000000);
    // Five MOVs and END fill 0xFFA to 0xFFF exactly. Program words below 0xFFA are left as they
    // were.
    write(0x2CB, 0xFFA);
    burst(0x2CC, program);
    write(0x2D5, 127);
    write(0x2D6, 0x0006C36F);
    write(0x2BA, 0x7FFF0FFA);
    write(0x2B9, 0xA0000000 | (n - 1));
    // Digit i holds i, so input i lands in v_i, where the MOVs read it.
    write(0x2BB, 0x76543210);
    write(0x2BC, 0xFEDCBA98);
    write(0x242, n - 1);
    // Four format bits for each input, all set for four floats: n = 2 gives 0xFF.
    write(0x201, (1u << (4 * n)) - 1);
    write(0x202, (n - 1) << 28);
    write(0x04F, n);
    for (uint32_t i = 0; i < 7; i++)
        write(0x050 + i, i < n ? output_maps[i] : 0x1F1F1F1F);
    write(0x2BD, (1u << n) - 1);
    write(0x229, 0);
    write(0x041, f24_from_float(half_width));
    write(0x043, f24_from_float(half_height));
    write(0x068, 0);
    write(0x065, 0);
    // -1 as a float24, which makes the depth map z' = -z.
    write(0x04D, 0xBF0000);
    write(0x04E, 0);
    write(0x040, 0);
    write(0x080, 0);
    write(0x08F, 0);
    write(0x0E0, 0);
    static const uint32_t kStageRegs[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    // Stage 0 takes the vertex colour and the others pass on the previous stage's result, so the
    // colour arrives unchanged.
    for (int s = 0; s < 6; s++)
        burst(kStageRegs[s], {s == 0 ? 0u : 0x000F000Fu, 0, 0, 0, 0}, true);
    write(0x100, 0xE40100);
    write(0x101, 0x01760000);
    write(0x104, 0);
    write(0x105, 0);
    write(0x107, 0x700);
    write(0x112, 0xF); // colour buffer read and write
    write(0x113, 0xF);
    // Only bits 8 and 9 change: 0x302 with topology 1 becomes 0x102.
    write(0x25E, (current_25e & ~0x300u) | (topology & 3) << 8);
    // Selects immediate mode, so the vertices' attributes must follow this write.
    write(0x232, 15);
    return *this;
}

// The order matters: position is input 0 and colour input 1, matching the two maps of flat_state.
PicaList &PicaList::immediate_vertex(float x, float y, float z, float w, PicaColour colour) {
    immediate_attribute(x, y, z, w);
    return immediate_attribute(colour.r, colour.g, colour.b, colour.a);
}

PicaList &PicaList::end_immediate() {
    write(0x245, 1);
    return write(0x245, 0);
}

PicaList &PicaList::draw_box(PicaBox box, PicaColour colour, float half_width, float half_height,
                            uint32_t current_25e) {
    flat_state(half_width, half_height, current_25e, 0);
    // Two triangles sharing a diagonal, as topology 0 is a triangle list.
    const float corners[6][2] = {{box.x0, box.y0}, {box.x1, box.y0}, {box.x1, box.y1},
                                 {box.x0, box.y0}, {box.x1, box.y1}, {box.x0, box.y1}};
    // Maps box units to clip space: with half_width 200, x = 0 gives -1, 300 gives 0.5 and 400
    // gives 1.
    for (const auto &c : corners)
        immediate_vertex(c[0] / half_width - 1, c[1] / half_height - 1, 0, 1, colour);
    return end_immediate();
}

std::vector<uint8_t> PicaList::bytes() const {
    std::vector<uint8_t> out(words_.size() * 4);
    std::memcpy(out.data(), words_.data(), out.size());
    return out;
}

} // namespace kdtest
