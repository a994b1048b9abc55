// The font's outside-input readers: the RomFS image, LZ11 and the section
// walk. Every bound is checked in 64 bits, and no sum of a file's offset and
// size is formed before it is known not to wrap.
#include <cstring>

#include "main/little_endian.h"
#include "services/shared_font.h"

namespace {


// [offset, offset + length) inside a buffer of `size` bytes, without wrapping.
bool fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

const char kFontName[] = "cbf_std.bcfnt.lz";
constexpr uint32_t kNameBytes = 32; // 16 UTF-16 units
constexpr uint32_t kNoEntry = 0xFFFFFFFF;

// Compares ASCII widened to 16 bits. The name has exactly 16 characters, so no terminator is
// compared; the caller makes sure that 32 bytes can be read.
bool name_matches(const uint8_t *units) {
    for (uint32_t i = 0; i < 16; i++)
        if (read_u16le(units + 2 * i) != static_cast<uint8_t>(kFontName[i]))
            return false;
    return true;
}

} // namespace

// Each flag byte steers up to eight tokens, top bit first: a 0 bit copies one literal byte, a 1
// bit repeats earlier output. Decoding stops as soon as the promised size is reached, and input
// left after that is ignored. On a 0 return dst may already hold part of the output.
uint64_t lz11_decompress(const uint8_t *src, uint64_t src_size, uint8_t *dst, uint64_t capacity) {
    if (src_size < 4 || src[0] != 0x11)
        return 0;
    // The size is little-endian: the bytes 00 10 00 mean 0x1000, or 4096.
    uint64_t expected = static_cast<uint64_t>(src[1]) | static_cast<uint64_t>(src[2]) << 8 |
                        static_cast<uint64_t>(src[3]) << 16;
    uint64_t in = 4;
    if (expected == 0) {
        if (src_size < 8)
            return 0;
        expected = read_u32le(src + 4);
        in = 8;
    }
    if (expected == 0 || expected > capacity || in >= src_size)
        return 0;
    uint64_t out = 0;
    while (out < expected) {
        if (in >= src_size)
            return 0;
        uint8_t flags = src[in++];
        for (int bit = 7; bit >= 0 && out < expected; bit--) {
            if (!(flags >> bit & 1)) {
                if (in >= src_size)
                    return 0;
                dst[out++] = src[in++];
                continue;
            }
            if (in >= src_size)
                return 0;
            uint8_t t = src[in];
            uint64_t length, distance, token;
            // The top four bits of the first byte choose the token's length in bytes. The three
            // forms cover lengths that do not overlap: 3 to 16, 17 to 272, and 273 upwards.
            switch (t >> 4) {
            case 0:
                token = 3;
                break;
            case 1:
                token = 4;
                break;
            default:
                token = 2;
                break;
            }
            // Must come before b[1] to b[3] are read. in is below src_size here, so the
            // subtraction cannot wrap.
            if (token > src_size - in)
                return 0;
            const uint8_t *b = src + in;
            if (token == 3) {
                // The token 01 20 05 gives length 0x12 + 0x11 = 35 and distance 5 + 1 = 6.
                length = ((static_cast<uint64_t>(t & 0xF) << 4) | (b[1] >> 4)) + 0x11;
                distance = ((static_cast<uint64_t>(b[1] & 0xF) << 8) | b[2]) + 1;
            } else if (token == 4) {
                // The token 10 00 10 00 gives length 1 + 0x111 = 274 and distance 1.
                length = ((static_cast<uint64_t>(t & 0xF) << 12) | (static_cast<uint64_t>(b[1]) << 4) | (b[2] >> 4)) +
                         0x111;
                distance = ((static_cast<uint64_t>(b[2] & 0xF) << 8) | b[3]) + 1;
            } else {
                // The token 20 00 gives length 3 and distance 1, which repeats the last byte three
                // times.
                length = static_cast<uint64_t>(t >> 4) + 1;
                distance = ((static_cast<uint64_t>(t & 0xF) << 8) | b[1]) + 1;
            }
            in += token;
            if (distance > out || length > expected - out)
                return 0;
            // Byte by byte: the source may overlap what this copy writes.
            for (uint64_t i = 0; i < length; i++, out++)
                dst[out] = dst[out - distance];
        }
    }
    return expected;
}

// Walks one linked list of file entries until the font's name turns up; subdirectories are not
// entered. Entry offsets count from M and must stay within S bytes, while a file's data offset
// counts from F.
uint32_t shared_font_from_romfs(const uint8_t *image, uint64_t image_size, uint8_t *dst, uint32_t capacity) {
    if (image_size < 40 || read_u32le(image) != 40 || capacity <= kSharedFontHeaderSize)
        return 0;
    const uint64_t D = read_u32le(image + 0x0C);
    const uint64_t M = read_u32le(image + 0x1C);
    const uint64_t S = read_u32le(image + 0x20);
    const uint64_t F = read_u32le(image + 0x24);
    if (!fits(D, 24, image_size) || !fits(M, S, image_size))
        return 0;
    const uint8_t *files = image + M;
    // The record at D holds the offset of its first file entry at +0x0C.
    uint32_t e = read_u32le(image + D + 0x0C);
    // A table of S bytes holds at most S / 32 entries; more steps mean the
    // sibling links run in a circle.
    for (uint64_t steps = 0; steps <= S / 32; steps++) {
        if (e == kNoEntry || static_cast<uint64_t>(e) + 32 > S)
            return 0;
        const uint8_t *entry = files + e;
        // An entry is 32 fixed bytes followed by its name, so the 32 name bytes need e + 64 to lie
        // within the table before they are compared.
        if (read_u32le(entry + 0x1C) == kNameBytes && static_cast<uint64_t>(e) + 64 <= S && name_matches(entry + 0x20)) {
            const uint64_t offset = read_u64le(entry + 0x08);
            const uint64_t size = read_u64le(entry + 0x10);
            if (offset > image_size || !fits(F, 0, image_size) || F > image_size - offset)
                return 0;
            const uint64_t start = F + offset;
            if (!fits(start, size, image_size))
                return 0;
            // The result is at most capacity - 0x80, so the cast to 32 bits below loses nothing.
            uint64_t n = lz11_decompress(image + start, size, dst + kSharedFontHeaderSize,
                                         capacity - kSharedFontHeaderSize);
            return static_cast<uint32_t>(n);
        }
        e = read_u32le(entry + 0x04);
    }
    return 0;
}

namespace {

// What the first pass over the sections collects: the block offset of the first section of each
// kind, and FINF's three pointers less the 8 bytes by which they point past a section's start.
struct FontWalk {
    uint64_t cmap = 0, cwdh = 0, tglp = 0;
    bool have_cmap = false, have_cwdh = false, have_tglp = false;
    uint32_t finf_tglp = 0, finf_cwdh = 0, finf_cmap = 0; // pointers - 8
};

// Visits every section in order; false as soon as one breaks the bounds.
template <typename Visit>
bool walk_sections(uint8_t *block, uint64_t capacity, Visit visit) {
    const uint8_t *font = block + kSharedFontHeaderSize;
    const uint64_t header_size = read_u16le(font + 0x06);
    const uint32_t count = read_u32le(font + 0x10);
    // With a header size of 0x14 the first section lies at block offset 0x94.
    uint64_t offset = kSharedFontHeaderSize + header_size;
    for (uint32_t i = 0; i < count; i++) {
        // Each section's header and the pointer fields read here (at most
        // +0x20) lie in its first 32 bytes.
        if (offset + 32 > capacity)
            return false;
        uint8_t *section = block + offset;
        const uint32_t size = read_u32le(section + 4);
        // A zero size would leave the offset where it is and visit the same section again until
        // the count runs out.
        if (size == 0)
            return false;
        visit(section, offset);
        offset += size;
    }
    return true;
}

} // namespace

// Works in two passes: the first only reads and checks, the second rewrites. Keeping them apart is
// what leaves the block unchanged on failure.
int shared_font_relocate(uint8_t *block, uint32_t capacity, uint32_t guest_address) {
    // The last header field the walk reads is the section count, four bytes at +0x10, which ends
    // at 0x14.
    if (capacity < kSharedFontHeaderSize + 0x14)
        return -1;
    FontWalk w;
    bool ok = walk_sections(block, capacity, [&w](uint8_t *s, uint64_t offset) {
        if (!std::memcmp(s, "CMAP", 4) && !w.have_cmap) {
            w.cmap = offset;
            w.have_cmap = true;
        } else if (!std::memcmp(s, "CWDH", 4) && !w.have_cwdh) {
            w.cwdh = offset;
            w.have_cwdh = true;
        } else if (!std::memcmp(s, "TGLP", 4) && !w.have_tglp) {
            w.tglp = offset;
            w.have_tglp = true;
        } else if (!std::memcmp(s, "FINF", 4)) {
            w.finf_tglp = read_u32le(s + 0x10) - 8;
            w.finf_cwdh = read_u32le(s + 0x14) - 8;
            w.finf_cmap = read_u32le(s + 0x18) - 8;
        }
    });
    if (!ok || !w.have_cmap)
        return -1;
    // The font was made for a block at base d: each pointer is d + offset + 8.
    const uint32_t d = w.finf_cmap - static_cast<uint32_t>(w.cmap);
    // All three FINF pointers must agree on one base, or a single shift could not correct them
    // all.
    if (w.finf_cwdh - static_cast<uint32_t>(w.cwdh) != d || w.finf_tglp - static_cast<uint32_t>(w.tglp) != d)
        return -1;
    // A CMAP at block offset 0x1000 with pointer 0x18001008 gives d = 0x18000000; for guest
    // address 0x1B000000 delta is 0x03000000 and the pointer becomes 0x1B001008. Pointers that
    // count from the font's own start give d = 0xFFFFFF80, and the unsigned wrap still yields the
    // right delta, 0x1B000080.
    const uint32_t delta = guest_address - d;
    auto add = [delta](uint8_t *p) { write_u32le(p, read_u32le(p) + delta); };
    walk_sections(block, capacity, [&add](uint8_t *s, uint64_t) {
        if (!std::memcmp(s, "FINF", 4)) {
            add(s + 0x10);
            add(s + 0x14);
            add(s + 0x18);
        } else if (!std::memcmp(s, "CMAP", 4)) {
            // A zero link means that no further section follows. It has to stay zero, since adding
            // delta would turn it into an address.
            if (read_u32le(s + 0x10))
                add(s + 0x10);
        } else if (!std::memcmp(s, "CWDH", 4)) {
            if (read_u32le(s + 0x0C))
                add(s + 0x0C);
        } else if (!std::memcmp(s, "TGLP", 4)) {
            add(s + 0x1C);
        }
    });
    return 0;
}
