// The test bench's PICA command-list builder: packets as a game writes them
// (single writes with a byte mask, bursts with the consecutive flag and the
// padding of an odd count, jumps) and helpers for the usual state. Written
// from the hardware's list format, apart from the walker it feeds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kdtest {

// float32 to the PICA's float24: a zero for exponents at or below 64, the
// all-ones exponent above 190, else the top 16 mantissa bits.
uint32_t f24_from_float(float f);

struct PicaBox {
    float x0, y0, x1, y1;
};
struct PicaColour {
    float r, g, b, a;
};

class PicaList {
public:
    // One packet: value, then header with the mask and no extra values.
    PicaList &write(uint32_t reg, uint32_t value, uint32_t mask = 0xF);
    // One packet carrying every value; with `consecutive` the values go to
    // reg, reg + 1, ... else all to reg. An odd extra count is padded.
    PicaList &burst(uint32_t reg, const std::vector<uint32_t> &values, bool consecutive = false,
                    uint32_t mask = 0xF);
    // Raw words, for packets the helpers would not make.
    PicaList &raw(std::initializer_list<uint32_t> words);
    // Size and address registers, then the jump register `which` (0 or 1).
    PicaList &jump(int which, uint32_t physical_address, uint32_t size);

    // Colour and depth buffers (physical addresses), their formats and size.
    PicaList &target(uint32_t colour_phys, uint32_t depth_phys, uint32_t width, uint32_t height,
                     uint32_t colour_format = 0, uint32_t depth_format = 3);
    // Half sizes as float24 and the corner offset.
    PicaList &viewport(float width, float height, int x = 0, int y = 0);
    PicaList &depth_map(float scale, float offset);
    // The program at `entry`'s upload position, the descriptors from 0, then
    // the entry point register.
    PicaList &shader_upload(uint32_t entry, const std::vector<uint32_t> &program,
                            const std::vector<uint32_t> &descriptors);
    // Attribute base, the two format words and per buffer {offset, config 1, config 2}.
    struct Buffer {
        uint32_t offset, config1, config2;
    };
    PicaList &attribute_buffers(uint32_t base_phys, uint32_t format_low, uint32_t format_high,
                                const std::vector<Buffer> &buffers);
    // Combiner stage 0-5: its five registers.
    PicaList &tev_stage(int stage, uint32_t sources, uint32_t operands, uint32_t combiners, uint32_t constant,
                        uint32_t scale);
    PicaList &draw_arrays(uint32_t count, uint32_t first = 0);
    PicaList &draw_indexed(uint32_t count, uint32_t index_offset, bool sixteen_bit);
    // A flat immediate-mode box with its own copy shader (two outputs:
    // position and colour), as the host draws its backdrop boxes; 0x25E is
    // written as `current_25e` with the primitive bits cleared.
    PicaList &draw_box(PicaBox box, PicaColour colour, float half_width, float half_height,
                       uint32_t current_25e = 0);
    // draw_box's state without the box: the copy shader, the viewport of the
    // half sizes, depth map z' = -z, flat combiner, no tests, the primitive
    // `topology` (0 list, 1 strip, 2 fan) in 0x25E.
    PicaList &flat_state(float half_width, float half_height, uint32_t current_25e = 0, uint32_t topology = 0);
    // flat_state with one input and output per output-map word (at most 5):
    // o_i = v_i, each input four floats.
    PicaList &pass_state(float half_width, float half_height, const std::vector<uint32_t> &output_maps,
                         uint32_t current_25e = 0, uint32_t topology = 0);
    // One immediate-mode vertex for that shader: clip position, colour.
    PicaList &immediate_vertex(float x, float y, float z, float w, PicaColour colour);
    // Draws the immediate-mode vertices given so far.
    PicaList &end_immediate();
    // An immediate-mode attribute as three float24 words.
    PicaList &immediate_attribute(float x, float y, float z, float w);

    const std::vector<uint32_t> &words() const { return words_; }
    std::vector<uint8_t> bytes() const;
    uint32_t size() const { return static_cast<uint32_t>(words_.size() * 4); }

private:
    std::vector<uint32_t> words_;
};

} // namespace kdtest
