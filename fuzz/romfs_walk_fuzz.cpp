// The walk of a game's level-3 tree over damaged images, then the metadata
// writer over what it read: both must end, and what the walk keeps must stay
// in proportion to the image (libFuzzer's memory limit catches the rest).
// Input: a bare level 3, header first.
#include <cstdint>
#include <cstdlib>

#include "fuzz_file.h"
#include "services/gamefile.h"
#include "services/romfs_overlay_internal.h"

namespace {

struct Totals {
    uint64_t name_bytes = 0, entries = 0;
};

void count(const RomfsDirNode &d, Totals &t) {
    t.name_bytes += d.name.size();
    t.entries += 1 + d.files.size();
    for (const auto &f : d.files)
        t.name_bytes += f->name.size();
    for (const auto &c : d.children)
        count(*c, t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kRomfsHeaderSize)
        return 0;
    ModdedRomFS o;
    o.game_file = gamefile_open(fuzz_file(data, size));
    if (!o.game_file)
        return 0;
    o.level3_size = size;
    o.header = romfs_parse_header(data);
    o.root.parent = &o.root;
    romfs_overlay_walk(o, o.root, 0);
    // What the walk keeps grows with the image, not faster: UTF-8 takes at
    // most 3 bytes for a unit's 2, and an entry at least 24 bytes.
    Totals t;
    count(o.root, t);
    if (t.name_bytes > 3 * uint64_t(size) / 2 || t.entries > size / kRomfsDirEntrySize + 3)
        std::abort();
    (void)romfs_overlay_layout(o);
    return 0;
}
