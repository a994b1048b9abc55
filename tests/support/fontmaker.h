// Test generators written from the formats: a small 3DS system font (CFNT
// with FINF, TGLP, CWDH and CMAP sections) whose pointers are made for a
// chosen block address, and an LZ11 encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fontmaker {

struct FontRecipe {
    // Guest address of the shared block the font's pointers are made for;
    // the font sits at block offset 0x80.
    uint32_t base = 0x18000000;
    int cmap_count = 2;  // chained through their next pointers
    int cwdh_count = 1;
    uint32_t sheet_bytes = 0x200; // glyph sheet data in TGLP
};

struct Font {
    std::vector<uint8_t> bytes;     // from "CFNT"
    uint32_t finf = 0;              // block offsets (0x80 + offset in the font)
    uint32_t tglp = 0;
    std::vector<uint32_t> cwdh;
    std::vector<uint32_t> cmap;
};

Font make_font(const FontRecipe& recipe = {});

// The shared block's first bytes as a user's dump holds them: a 0x80-byte
// header, then the font.
std::vector<uint8_t> user_dump(const Font& font);

// Greedy LZ11 with every reference form the sizes allow (2-byte for 3-16,
// 3-byte for 17-272, 4-byte for longer matches). literal_only keeps every
// byte a literal.
std::vector<uint8_t> lz11_compress(const std::vector<uint8_t>& plain, bool literal_only = false);

uint32_t get32(const std::vector<uint8_t>& b, size_t at);
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v);

} // namespace fontmaker
