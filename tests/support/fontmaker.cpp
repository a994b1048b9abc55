/*
 * Builds a small CFNT font image, wraps it in a dump header and, independently of fonts, encodes
 * bytes as LZ11. make_font appends its sections one after another, remembers their offsets and
 * fills in the pointers once every position is known. The pointers inside the image are guest
 * addresses, while the offsets in the returned Font count from the start of the shared block.
 * user_dump puts the image at the same 0x80 those offsets assume, so they index its result
 * directly. Numbers are written byte by byte, low byte first, whatever the host's byte order.
 */
#include "support/fontmaker.h"

#include <algorithm>

namespace fontmaker {

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Overwrites in place and does not grow the vector, so the four bytes from `at` must already
// exist.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Appends a section of `size` bytes (rounded up to 4) with its magic and
// size; returns its offset in the font.
size_t section(std::vector<uint8_t>& f, const char* magic, size_t size) {
    // Rounding keeps the next section on a 4-byte boundary: a size of 0x221 becomes 0x224, and the
    // stored size includes the padding.
    size = (size + 3) & ~size_t{3};
    // Callers keep this offset and not a pointer, because a later resize may move the bytes.
    size_t at = f.size();
    f.resize(at + size, 0);
    std::copy(magic, magic + 4, f.begin() + static_cast<long>(at));
    put32(f, at + 4, static_cast<uint32_t>(size));
    return at;
}

} // namespace

Font make_font(const FontRecipe& r) {
    constexpr uint32_t kBlockHeader = 0x80;
    std::vector<uint8_t> f(0x14, 0);
    std::copy_n("CFNT", 4, f.begin());
    put16(f, 0x04, 0xFEFF);
    put16(f, 0x06, 0x14);
    put32(f, 0x08, 0x03000000);
    // FINF and TGLP are the fixed two. The default recipe gives 5 sections: FINF at 0x14, TGLP at
    // 0x34, CWDH at 0x254, CMAP at 0x294 and 0x2AC, ending at 0x2C4.
    const int sections = 2 + r.cwdh_count + r.cmap_count;
    put32(f, 0x10, static_cast<uint32_t>(sections));

    size_t finf = section(f, "FINF", 0x20);
    f[finf + 0x08] = 1;   // font type
    f[finf + 0x09] = 13;  // line feed
    f[finf + 0x0F] = 1;   // UTF-16
    f[finf + 0x1C] = 12;  // height
    f[finf + 0x1D] = 10;  // width
    f[finf + 0x1E] = 10;  // ascent

    size_t tglp = section(f, "TGLP", 0x20 + r.sheet_bytes);
    f[tglp + 0x08] = 12;
    f[tglp + 0x09] = 12;
    put32(f, tglp + 0x0C, r.sheet_bytes);
    put16(f, tglp + 0x10, 1);
    // Since 7 is odd, no value repeats within 256 consecutive bytes, so data read from a slightly
    // wrong offset does not compare equal.
    for (uint32_t i = 0; i < r.sheet_bytes; i++)
        f[tglp + 0x20 + i] = static_cast<uint8_t>(i * 7 + 3);

    std::vector<size_t> cwdh, cmap;
    for (int i = 0; i < r.cwdh_count; i++) {
        size_t at = section(f, "CWDH", 0x10 + 3 * 16);
        // Each section covers 16 codes, the second one 16 to 31, with three bytes per code after
        // the 0x10-byte head. Those width bytes stay zero.
        put16(f, at + 0x08, static_cast<uint16_t>(16 * i));
        put16(f, at + 0x0A, static_cast<uint16_t>(16 * i + 15));
        cwdh.push_back(at);
    }
    for (int i = 0; i < r.cmap_count; i++) {
        size_t at = section(f, "CMAP", 0x18);
        // Consecutive maps cover adjoining ranges of 0x20 codes: 0x20-0x3F, then 0x40-0x5F.
        put16(f, at + 0x08, static_cast<uint16_t>(0x20 + 0x20 * i));
        put16(f, at + 0x0A, static_cast<uint16_t>(0x3F + 0x20 * i));
        put16(f, at + 0x14, static_cast<uint16_t>(i));
        cmap.push_back(at);
    }
    // The total size is known only now that the last section has been appended.
    put32(f, 0x0C, static_cast<uint32_t>(f.size()));

    // Pointers name a spot 8 bytes into their section, as guest addresses.
    auto ptr = [&](size_t at) { return r.base + kBlockHeader + static_cast<uint32_t>(at) + 8; };
    // With the default recipe TGLP sits at 0x34, so this stores 0x18000000 + 0x80 + 0x34 + 8 =
    // 0x180000BC.
    put32(f, finf + 0x10, ptr(tglp));
    put32(f, finf + 0x14, cwdh.empty() ? 0 : ptr(cwdh[0]));
    put32(f, finf + 0x18, cmap.empty() ? 0 : ptr(cmap[0]));
    // The sheet pointer names the first data byte itself, so the 8 that ptr adds is taken off
    // again: 0x180000D4 by default.
    put32(f, tglp + 0x1C, ptr(tglp + 0x20) - 8);
    // The last section keeps the zero it was created with, which ends the chain. Writing the test
    // as i + 1 < size also copes with an empty list, where size - 1 would wrap.
    for (size_t i = 0; i + 1 < cwdh.size(); i++)
        put32(f, cwdh[i] + 0x0C, ptr(cwdh[i + 1]));
    for (size_t i = 0; i + 1 < cmap.size(); i++)
        put32(f, cmap[i] + 0x10, ptr(cmap[i + 1]));

    Font out;
    out.bytes = f;
    out.finf = kBlockHeader + static_cast<uint32_t>(finf);
    out.tglp = kBlockHeader + static_cast<uint32_t>(tglp);
    for (size_t at : cwdh)
        out.cwdh.push_back(kBlockHeader + static_cast<uint32_t>(at));
    for (size_t at : cmap)
        out.cmap.push_back(kBlockHeader + static_cast<uint32_t>(at));
    return out;
}

std::vector<uint8_t> user_dump(const Font& font) {
    std::vector<uint8_t> b(0x80, 0);
    put32(b, 0, 2);
    put32(b, 4, 0);
    put32(b, 8, static_cast<uint32_t>(font.bytes.size()));
    b.resize(0x80 + font.bytes.size());
    std::copy(font.bytes.begin(), font.bytes.end(), b.begin() + 0x80);
    return b;
}

std::vector<uint8_t> lz11_compress(const std::vector<uint8_t>& plain, bool literal_only) {
    std::vector<uint8_t> out;
    const size_t n = plain.size();
    out.push_back(0x11);
    // The size takes three bytes when it fits. Three zero bytes announce a four-byte size instead,
    // so an empty input has to use the long form as well.
    if (n < (1u << 24) && n != 0) {
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n >> 16));
    } else {
        for (int i = 0; i < 3; i++)
            out.push_back(0);
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    }
    size_t pos = 0;
    while (pos < n) {
        // The flag byte is reserved first and patched by index as references are found, highest
        // bit first. A last group of fewer than eight items leaves its remaining bits 0.
        size_t flag_at = out.size();
        out.push_back(0);
        for (int bit = 7; bit >= 0 && pos < n; bit--) {
            size_t best_len = 0, best_dist = 0;
            if (!literal_only) {
                // 0x10110 is the longest length the four-byte form can hold (0x111 + 0xFFFF), and
                // 0x1000 the farthest distance that fits 12 bits once 1 is subtracted.
                const size_t max_len = std::min<size_t>(n - pos, 0x10110);
                for (size_t dist = 1; dist <= std::min<size_t>(pos, 0x1000); dist++) {
                    size_t len = 0;
                    // A match may run past `pos` into the bytes it produces itself: ten equal
                    // bytes become one literal and a reference of length 9 at distance 1.
                    while (len < max_len && plain[pos + len] == plain[pos + len - dist])
                        len++;
                    // Only a strictly longer match replaces the best one, so the nearest distance
                    // wins a tie.
                    if (len > best_len) {
                        best_len = len;
                        best_dist = dist;
                    }
                }
            }
            // Length 3 is the shortest the two-byte form can express, because upper nibbles 0 and
            // 1 of its first byte mark the longer forms.
            if (best_len < 3) {
                out.push_back(plain[pos++]);
                continue;
            }
            out[flag_at] |= static_cast<uint8_t>(1u << bit);
            const size_t d = best_dist - 1;
            // Length 5 at distance 0x123 gives d = 0x122 and the bytes 0x41 0x22.
            if (best_len <= 0x10) {
                out.push_back(static_cast<uint8_t>((best_len - 1) << 4 | d >> 8));
                out.push_back(static_cast<uint8_t>(d));
            } else if (best_len <= 0x110) {
                // The largest value here is 0xFF, so l >> 4 leaves the first byte's upper nibble
                // 0, the mark of this form.
                const size_t l = best_len - 0x11;
                out.push_back(static_cast<uint8_t>(l >> 4));
                out.push_back(static_cast<uint8_t>((l & 0xF) << 4 | d >> 8));
                out.push_back(static_cast<uint8_t>(d));
            } else {
                const size_t l = best_len - 0x111;
                out.push_back(static_cast<uint8_t>(0x10 | l >> 12));
                out.push_back(static_cast<uint8_t>(l >> 4));
                out.push_back(static_cast<uint8_t>((l & 0xF) << 4 | d >> 8));
                out.push_back(static_cast<uint8_t>(d));
            }
            pos += best_len;
        }
    }
    return out;
}

} // namespace fontmaker
