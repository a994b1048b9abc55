// The system font in the shared-memory block that APT hands to the game:
// the user's own dump of the console's font, or the open-source replacement
// packed as a RomFS image with an LZ11-compressed font inside.
#pragma once

#include <cstdint>

constexpr uint32_t kSharedFontAddress = 0x1B000000;
constexpr uint32_t kSharedFontBlockSize = 0x332000;
constexpr uint32_t kSharedFontHeaderSize = 0x80; // the block's header; the font follows

// Fills the block at host address dst (capacity bytes, at guest_address in
// the guest) with the font and relocates its pointers to guest addresses of
// the block. 0, or -1 after one line on stderr that says why.
int shared_font_load(uint8_t *dst, uint32_t capacity, uint32_t guest_address);

// ---- The readers underneath, free of files and logging ----

// Decodes an LZ11 file (its 0x11 byte, the 24-bit size or, when that is 0,
// a u32 size after it, then the tokens) into dst, which holds capacity
// bytes. The decompressed size, or 0 when the header is not LZ11 or names
// 0 or more than capacity bytes, the input ends inside a token or early, a
// reference reaches before the output's start or would pass the size.
uint64_t lz11_decompress(const uint8_t *src, uint64_t src_size, uint8_t *dst, uint64_t capacity);

// Takes "cbf_std.bcfnt.lz" out of a RomFS level-3 image and decompresses it
// to dst + 0x80 (dst holds capacity bytes). The decompressed size, or 0 when
// the image holds no readable font.
uint32_t shared_font_from_romfs(const uint8_t *image, uint64_t image_size, uint8_t *dst, uint32_t capacity);

// Checks the font's sections (the font at block offset 0x80) and moves its
// pointers to guest_address + section offset + 8. 0, or -1 when the
// sections cannot be read (nothing is then changed).
int shared_font_relocate(uint8_t *block, uint32_t capacity, uint32_t guest_address);
