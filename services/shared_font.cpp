/*
 * Fills the shared font block from one of two sources, then relocates its pointers for the guest.
 * The user's own dump is tried first, and one that is too large or malformed fails the load
 * instead of falling back. Only when that file yields no data is the RomFS replacement unpacked
 * and given a block header here. Both ways end in relocate(), which expects the font at offset
 * 0x80.
 */
#include "services/shared_font.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/little_endian.h"
#include "services/sysdata.h"

namespace {

constexpr char kUserFont[] = "user/sysdata/shared_font.bin";
constexpr char kReplacementFont[] = "shared_font.app.romfs";
// Far above any font archive; what is larger is not read into memory.
constexpr uint64_t kReplacementMaxBytes = 64ull << 20;

int relocate(uint8_t *dst, uint32_t capacity, uint32_t guest_address) {
    if (shared_font_relocate(dst, capacity, guest_address) != 0) {
        std::fprintf(stderr, "sysdata: the system font's sections could not be read\n");
        return -1;
    }
    return 0;
}

} // namespace

int shared_font_load(uint8_t *dst, uint32_t capacity, uint32_t guest_address) {
    // Whatever the chosen font does not cover, and the header words not set below, stay zero.
    std::memset(dst, 0, capacity);

    uint64_t size = 0;
    bool too_large = false;
    // The size is checked before anything is read: a file too large for the
    // block is no font dump, whatever it holds.
    uint8_t *own = read_whole_file(kUserFont, capacity, &size, &too_large);
    if (too_large) {
        std::fprintf(stderr, "sysdata: %s is not a 3DS system font dump\n", kUserFont);
        return -1;
    }
    if (own) {
        // The size test comes first so that the reads at 0x80 to 0x82 stay inside the buffer.
        // Those three bytes are the ASCII letters "CFN"; the fourth is not judged.
        bool usable = size >= 256 && size <= capacity && own[0x80] == 0x43 && own[0x81] == 0x46 && own[0x82] == 0x4E;
        if (usable)
            std::memcpy(dst, own, size);
        std::free(own);
        if (!usable) {
            std::fprintf(stderr, "sysdata: %s is not a 3DS system font dump\n", kUserFont);
            return -1;
        }
        std::fprintf(stderr, "sysdata: the system font: your own (%s)\n", kUserFont);
        return relocate(dst, capacity, guest_address);
    }

    char path[4096];
    uint8_t *image = nullptr;
    // When no path is readable, image stays null and too_large stays false from the first read,
    // which leads to the "no system font" message.
    if (sysdata_path(kReplacementFont, path, sizeof path))
        image = read_whole_file(path, kReplacementMaxBytes, &size, &too_large);
    if (too_large) {
        std::fprintf(stderr, "sysdata: %s holds no readable cbf_std.bcfnt.lz\n", path);
        return -1;
    }
    if (!image) {
        std::fprintf(stderr,
                     "sysdata: no system font: neither %s nor sysdata/%s beside the program\n",
                     kUserFont, kReplacementFont);
        return -1;
    }
    uint32_t font_size = shared_font_from_romfs(image, size, dst, capacity);
    std::free(image);
    if (font_size == 0) {
        std::fprintf(stderr, "sysdata: %s holds no readable cbf_std.bcfnt.lz\n", path);
        return -1;
    }
    // The unpacker leaves the first 0x80 bytes alone, so the header is written here.
    write_u32le(dst, 2);
    write_u32le(dst + 4, 1);
    write_u32le(dst + 8, font_size);
    dst[0x83] = 0x55;
    std::fprintf(stderr, "sysdata: the system font: the open-source replacement (%u bytes, %s)\n", font_size,
                 std::strncmp(path, "user/", 5) == 0 ? "user/sysdata" : "shipped with the program");
    return relocate(dst, capacity, guest_address);
}
