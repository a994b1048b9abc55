// The system font's readers over outside bytes: the input as a RomFS image
// holding the LZ11 font, as a raw LZ11 stream and as a user's dump, each into
// a block of exactly the shared block's size, so that any write past it or
// read past the input shows under the sanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "services/shared_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::vector<uint8_t> block(kSharedFontBlockSize);
    // Each reader gets a copy of exactly the input's size.
    std::vector<uint8_t> input(data, data + size);

    std::memset(block.data(), 0, block.size());
    if (shared_font_from_romfs(input.data(), input.size(), block.data(), kSharedFontBlockSize) != 0)
        shared_font_relocate(block.data(), kSharedFontBlockSize, kSharedFontAddress);

    std::memset(block.data(), 0, block.size());
    uint64_t n = lz11_decompress(input.data(), input.size(), block.data(), block.size());
    if (n > block.size())
        __builtin_trap();

    if (size <= kSharedFontBlockSize) {
        std::memset(block.data(), 0, block.size());
        if (size)
            std::memcpy(block.data(), input.data(), size);
        shared_font_relocate(block.data(), kSharedFontBlockSize, kSharedFontAddress);
        // A small block too, so sections near its end are reached.
        std::vector<uint8_t> small(input.begin(), input.end());
        if (small.size() >= 0x100)
            shared_font_relocate(small.data(), static_cast<uint32_t>(small.size()), kSharedFontAddress);
    }
    return 0;
}
