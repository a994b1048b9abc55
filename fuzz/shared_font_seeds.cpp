// Writes the system-font fuzz seeds: a replacement-font RomFS image, its
// LZ11 stream alone and a user's dump, all from the test generators.
#include <cstdio>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "seed_file.h"
#include "support/fontmaker.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shared_font_seeds <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const fontmaker::Font font = fontmaker::make_font();
    const std::vector<uint8_t> lz = fontmaker::lz11_compress(font.bytes);
    bool ok = seed_write(dir + "/romfs", dumpmaker::romfs_level3({{"/cbf_std.bcfnt.lz", lz}})) &&
              seed_write(dir + "/lz11", lz) && seed_write(dir + "/dump", fontmaker::user_dump(font));
    if (!ok)
        std::fprintf(stderr, "shared_font_seeds: cannot write into %s (error)\n", dir.c_str());
    return ok ? 0 : 1;
}
