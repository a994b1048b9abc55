// The dump's headers, its ".code" and the backward LZ of 3DS code files. The
// dump is outside input: every bound is worked out in 64 bits before use.
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "main/dump_headers.h"
#include "main/little_endian.h"
#include "services/gamefile.h"

namespace {

constexpr uint64_t kMediaUnit = 0x200;
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kGuestSpace = 1ull << 32;
constexpr uint64_t kStackTop = 0x10000000;

uint64_t page_align(uint64_t v) { return (v + kPage - 1) / kPage * kPage; }

// A segment the guest's 4 GiB can hold, its size a 32-bit count.
bool fits(uint64_t address, uint64_t size) { return size < kGuestSpace && address + size <= kGuestSpace; }

} // namespace

int dump_damaged(const char *dump_path) {
    std::fprintf(stderr, "native: %s is damaged or truncated\n", dump_path);
    return -1;
}

int dump_read_ncch(GameFile *file, const char *dump_path, DumpNcch *out) {
    uint8_t h[512];
    if (gamefile_read(file, 0, h, sizeof h) != 0)
        return dump_damaged(dump_path);
    uint64_t partition = 0;
    if (std::memcmp(h + 0x100, "NCSD", 4) == 0) {
        partition = uint64_t(read_u32le(h + 0x120)) * kMediaUnit;
        if (gamefile_read(file, partition, h, sizeof h) != 0)
            return dump_damaged(dump_path);
    }
    if (std::memcmp(h + 0x100, "NCCH", 4) != 0) {
        std::fprintf(stderr, "native: %s is not a 3DS game dump\n", dump_path);
        return -1;
    }
    if (!(h[0x18F] & 0x04)) {
        std::fprintf(stderr, "native: the dump is encrypted; decrypt it first\n");
        return -1;
    }
    *out = DumpNcch{};
    out->partition_offset = partition;
    out->program_id = read_u64le(h + 0x118);
    std::memcpy(out->product_code, h + 0x150, sizeof out->product_code);
    out->exefs_offset = partition + uint64_t(read_u32le(h + 0x1A0)) * kMediaUnit;
    out->romfs_offset = partition + uint64_t(read_u32le(h + 0x1B0)) * kMediaUnit;
    return 0;
}

int dump_parse_exheader(const uint8_t ex[kExHeaderBytes], const char *dump_path, DumpExHeader *out) {
    *out = DumpExHeader{};
    const uint64_t text = read_u32le(ex + 0x10), text_bytes = uint64_t(read_u32le(ex + 0x14)) * kPage;
    const uint64_t stack = read_u32le(ex + 0x1C);
    const uint64_t ro = read_u32le(ex + 0x20), ro_bytes = uint64_t(read_u32le(ex + 0x24)) * kPage;
    const uint64_t data = read_u32le(ex + 0x30);
    const uint64_t bss = page_align(read_u32le(ex + 0x3C));
    const uint64_t data_bytes = uint64_t(read_u32le(ex + 0x34)) * kPage + bss;
    if (!fits(text, text_bytes) || !fits(ro, ro_bytes) || !fits(data, data_bytes) || stack > kStackTop)
        return dump_damaged(dump_path);
    out->code_compressed = (ex[0x0D] & 1) != 0;
    out->remaster_version = read_u16le(ex + 0x0E);
    out->text_address = uint32_t(text);
    out->text_bytes = uint32_t(text_bytes);
    out->bss_bytes = uint32_t(bss);
    out->main_thread_priority = ex[0x20F];
    out->segments[0] = {uint32_t(text), uint32_t(text_bytes), 5, 4};
    out->segments[1] = {uint32_t(ro), uint32_t(ro_bytes), 1, 4};
    out->segments[2] = {uint32_t(data), uint32_t(data_bytes), 3, 5};
    out->segments[3] = {uint32_t(kStackTop - stack), uint32_t(stack), 3, 5};
    return 0;
}

#if defined(__x86_64__)
namespace {

// Byte k of a 16-byte piece that ends where a match of distance d (3 to 16)
// starts: the piece repeats the d bytes above it, top down. Row 16 keeps
// every byte where it is.
struct PeriodicMasks {
    alignas(16) uint8_t m[17][16];
    constexpr PeriodicMasks() : m{} {
        for (int d = 1; d <= 16; ++d)
            for (int k = 0; k < 16; ++k)
                m[d][k] = uint8_t(((k - 16) % d + d) % d);
    }
};
constexpr PeriodicMasks kPeriodic;

// Whole groups of eight while there is room for 32-byte stores on both
// sides: a literal and a match take the same steps, so the flag bits, which
// no predictor guesses, pick values rather than branches. Leaves in and out
// where the careful loop goes on; -1 on a match that reaches past the end.
__attribute__((target("ssse3"))) int blz_groups_ssse3(uint8_t *buf, uint64_t *in_p, uint64_t *out_p,
                                                     uint64_t lower, uint64_t total, uint64_t capacity) {
    uint64_t in = *in_p, out = *out_p;
    // A group takes at most 17 input bytes (flags and eight matches) and
    // gives at most 144; a step stores 32 bytes below its top and loads 16
    // above it or below the input.
    while (in - lower > 17 && in >= 33 && out >= in + 200 && out + 16 <= capacity) {
        uint32_t flags = buf[--in];
        for (int bit = 0; bit < 8; ++bit, flags <<= 1) {
            const uint64_t match = (flags >> 7) & 1, all = 0 - match;
            const uint32_t value = uint32_t(buf[in - 1]) << 8 | buf[in - 2];
            const uint64_t distance = (value & 0xFFF) + 3;
            if ((out - 1 + distance >= total) & (match != 0))
                return -1;
            const uint64_t count = ((uint64_t(value >> 12) + 3) & all) | (1 & ~all);
            const uint64_t near = distance <= 16 ? distance : 16;
            // The source's top: above the output for a match, the next
            // input byte for a literal.
            const uint64_t top = ((out + distance - near + 16) & all) | (in & ~all);
            const uint64_t row = (near & all) | (16 & ~all);
            const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i *>(kPeriodic.m[row]));
            const __m128i first =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + top - 16)), shuffle);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + out - 16), first);
            // Matches of 17 and 18 bytes go on below: a near one repeats the
            // piece just stored, a far one takes the next 16 source bytes.
            const uint64_t next = ((distance <= 16 ? out : top - 16) & all) | (in & ~all);
            const __m128i second =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + next - 16)), shuffle);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(buf + out - 32), second);
            in -= 1 + match;
            out -= count;
        }
    }
    *in_p = in;
    *out_p = out;
    return 0;
}

} // namespace
#endif

int blz_decompress(uint8_t *buf, uint32_t file_length, uint32_t capacity, uint32_t *length) {
    if (file_length < 8 || file_length > capacity)
        return -1;
    const uint32_t word = read_u32le(buf + file_length - 8);
    const uint64_t compressed = word & 0xFFFFFF;
    const uint64_t footer = word >> 24;
    const uint64_t total = uint64_t(file_length) + read_u32le(buf + file_length - 4);
    if (total > capacity)
        return -1;
    if (footer >= compressed) {
        // Stored: the bytes stay; zeros make up the rest.
        std::memset(buf + file_length, 0, total - file_length);
        *length = uint32_t(total);
        return 0;
    }
    if (compressed > file_length)
        return -1;
    uint64_t in = file_length - footer;
    uint64_t out = total;
    const uint64_t lower = file_length - compressed;
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3 && blz_groups_ssse3(buf, &in, &out, lower, total, capacity) != 0)
        return -1;
#endif
    for (;;) {
        const uint8_t flags = buf[--in]; // in > lower >= 0 here
        if (in <= lower)
            break;
        for (int bit = 7; bit >= 0; --bit) {
            if (flags & (1u << bit)) {
                if (in < 2)
                    return -1;
                const uint32_t value = uint32_t(buf[in - 1]) << 8 | buf[in - 2];
                in -= 2;
                const uint64_t count = (value >> 12) + 3;
                const uint64_t distance = (value & 0xFFF) + 3;
                if (out < count || out - 1 + distance >= total)
                    return -1;
                for (uint64_t k = 0; k < count; ++k) {
                    --out;
                    buf[out] = buf[out + distance];
                }
            } else {
                if (in < 1 || out < 1)
                    return -1;
                buf[--out] = buf[--in];
            }
            if (in <= lower)
                goto done;
        }
    }
done:
    // A stream that ended above the file's end left bytes it never wrote.
    if (out > file_length)
        std::memset(buf + file_length, 0, out - file_length);
    *length = uint32_t(total);
    return 0;
}

int dump_read_code(GameFile *file, const char *dump_path, const DumpNcch &ncch, bool compressed,
                   uint8_t *buffer, uint32_t *length) {
    uint8_t h[512];
    if (gamefile_read(file, ncch.exefs_offset, h, sizeof h) != 0)
        return dump_damaged(dump_path);
    static const uint8_t kCodeName[8] = {'.', 'c', 'o', 'd', 'e', 0, 0, 0};
    const uint8_t *entry = nullptr;
    for (int i = 0; i < 10 && !entry; ++i)
        if (std::memcmp(h + 16 * i, kCodeName, 8) == 0)
            entry = h + 16 * i;
    if (!entry) {
        std::fprintf(stderr, "native: no .code in the ExeFS\n");
        return -1;
    }
    const uint32_t size = read_u32le(entry + 12);
    const uint64_t at = ncch.exefs_offset + 0x200 + read_u32le(entry + 8);
    if (size > kCodeBufferBytes || gamefile_read(file, at, buffer, size) != 0)
        return dump_damaged(dump_path);
    if (!compressed) {
        *length = size;
        return 0;
    }
    if (blz_decompress(buffer, size, kCodeBufferBytes, length) != 0)
        return dump_damaged(dump_path);
    return 0;
}

int dump_find_level3(GameFile *file, const DumpNcch &ncch, uint64_t *offset, uint64_t *size) {
    uint8_t h[0x60];
    if (gamefile_read(file, ncch.romfs_offset, h, sizeof h) != 0 || std::memcmp(h, "IVFC", 4) != 0) {
        std::fprintf(stderr, "native: no RomFS in the dump\n");
        return -1;
    }
    const uint32_t block_log2 = read_u32le(h + 0x4C);
    if (block_log2 >= 32) {
        std::fprintf(stderr, "native: no RomFS in the dump\n");
        return -1;
    }
    const uint64_t block = 1ull << block_log2;
    const uint64_t start = 0x60 + uint64_t(read_u32le(h + 0x08));
    *offset = ncch.romfs_offset + (start + block - 1) / block * block;
    *size = read_u64le(h + 0x44);
    return 0;
}

uint64_t fnv1a64(const uint8_t *data, size_t n, uint64_t seed) {
    uint64_t h = seed;
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

void dump_product_code(const uint8_t raw[16], char out[17]) {
    size_t n = 0;
    while (n < 16 && raw[n] != 0) {
        out[n] = raw[n] >= 0x20 && raw[n] <= 0x7E ? char(raw[n]) : '?';
        ++n;
    }
    if (n == 0)
        out[n++] = '?';
    out[n] = '\0';
}

const char *dump_region(const char *code) {
    if (std::strlen(code) < 10)
        return "?";
    switch (code[9]) {
    case 'E':
        return "USA";
    case 'P':
        return "Europe";
    case 'J':
        return "Japan";
    case 'K':
        return "Korea";
    case 'Z':
        return "Europe (Z)";
    default:
        return "?";
    }
}

const char *dump_file_name(const char *path) {
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}
