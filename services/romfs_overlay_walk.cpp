// The game's own level-3 tree read into the overlay. Nothing of the dump is
// trusted: reads outside level 3 give zeros, names are cut to their table,
// and chains that loop or run on end.
#include "services/romfs_overlay_internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "services/gamefile.h"

namespace {

thread_local std::string t_read_reason;


// An entry read as it stands; a failed read leaves it zero.
template <size_t N> void read_entry(ModdedRomFS &o, uint64_t at, uint8_t (&entry)[N]) {
    std::memset(entry, 0, N);
    if (!romfs_overlay_read_game(o, at, N, entry))
        std::memset(entry, 0, N);
}

struct PendingDir {
    RomfsDirNode *node;
    uint8_t entry[kRomfsDirEntrySize];
    uint32_t offset;
};

} // namespace

RomfsLevel3Header romfs_parse_header(const uint8_t *head) {
    RomfsLevel3Header h;
    uint32_t *const fields[10] = {&h.header_size,     &h.dir_hash_offset,   &h.dir_hash_size,
                                  &h.dir_table_offset, &h.dir_table_size,    &h.file_hash_offset,
                                  &h.file_hash_size,   &h.file_table_offset, &h.file_table_size,
                                  &h.file_data_offset};
    for (int i = 0; i < 10; ++i)
        *fields[i] = romfs_le32(head + 4 * i);
    return h;
}

ModdedRomFS::~ModdedRomFS() {
    if (cached_file)
        std::fclose(cached_file);
    gamefile_close(game_file);
}

const std::string &romfs_read_reason() { return t_read_reason; }

bool romfs_overlay_read_game(ModdedRomFS &o, uint64_t offset, uint64_t length, void *destination) {
    if (offset > o.level3_size || o.level3_size - offset < length) {
        t_read_reason = "past the game's own RomFS";
        return false;
    }
    if (gamefile_read(o.game_file, o.level3_offset + offset, destination, length) != 0) {
        t_read_reason = gamefile_error();
        return false;
    }
    return true;
}

std::string romfs_overlay_read_name(ModdedRomFS &o, uint64_t offset, uint64_t length, uint64_t table_end) {
    // A damaged length would otherwise size the buffer: the name never runs
    // past its table, nor past level 3.
    uint64_t room = table_end > offset ? table_end - offset : 0;
    room = std::min(room, o.level3_size > offset ? o.level3_size - offset : 0);
    const uint64_t n = std::min(length, room);
    std::vector<uint8_t> bytes(n, 0);
    if (n > 0 && !romfs_overlay_read_game(o, offset, n, bytes.data()))
        std::fill(bytes.begin(), bytes.end(), 0);
    std::vector<uint16_t> units(n / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return romfs_utf16_to_utf8(units);
}

uint32_t romfs_overlay_walk(ModdedRomFS &o, RomfsDirNode &node, uint32_t entry) {
    const RomfsLevel3Header &h = o.header;
    const uint64_t dir_table_end = uint64_t(h.dir_table_offset) + h.dir_table_size;
    const uint64_t file_table_end = uint64_t(h.file_table_offset) + h.file_table_size;
    // Across the whole walk: an entry belongs to one place in the tree, so a
    // chain that reaches an entry already taken has looped or gone astray.
    std::unordered_set<uint32_t> dirs_taken{entry};
    std::unordered_set<uint32_t> files_taken;
    // Entries and names of a sound image never overlap, so together they
    // fit in level 3; crafted ones may overlap, and without these budgets
    // their count and their names' bytes could grow with its square.
    uint64_t entries_left = o.level3_size / kRomfsDirEntrySize + 2;
    uint64_t name_bytes_left = o.level3_size;
    auto name_at = [&](uint64_t at, uint32_t length, uint64_t table_end) {
        std::string name = romfs_overlay_read_name(o, at, std::min<uint64_t>(length, name_bytes_left), table_end);
        name_bytes_left -= std::min<uint64_t>(name_bytes_left, std::min<uint64_t>(length, table_end > at ? table_end - at : 0));
        return name;
    };

    std::vector<PendingDir> pending(1);
    pending[0].node = &node;
    pending[0].offset = entry;
    read_entry(o, h.dir_table_offset + uint64_t(entry), pending[0].entry);
    const uint32_t sibling = romfs_le32(pending[0].entry + 0x04);

    while (!pending.empty()) {
        PendingDir d = pending.back();
        pending.pop_back();
        RomfsDirNode &n = *d.node;
        const uint64_t at = h.dir_table_offset + uint64_t(d.offset);
        n.name = name_at(at + kRomfsDirEntrySize, romfs_le32(d.entry + 0x14), dir_table_end);
        n.path = n.parent == &n ? "/" : n.parent->path + n.name + "/";
        o.dir_index[n.path] = &n;

        uint32_t f = romfs_le32(d.entry + 0x0C);
        for (uint32_t count = 0; f != kRomfsNone && count < kRomfsChainLimit && entries_left > 0; ++count) {
            if (!files_taken.insert(f).second)
                break;
            --entries_left;
            uint8_t fe[kRomfsFileEntrySize];
            const uint64_t fat = h.file_table_offset + uint64_t(f);
            read_entry(o, fat, fe);
            auto file = std::make_unique<RomfsFileNode>();
            file->name = name_at(fat + kRomfsFileEntrySize, romfs_le32(fe + 0x1C), file_table_end);
            file->path = n.path + file->name;
            file->source = RomfsFileSource::Game;
            file->game_data_offset = romfs_le64(fe + 0x08) + h.file_data_offset;
            file->size = romfs_le64(fe + 0x10);
            file->parent = &n;
            o.file_index[file->path] = file.get();
            n.files.push_back(std::move(file));
            f = romfs_le32(fe + 0x04);
        }

        std::vector<PendingDir> children;
        uint32_t c = romfs_le32(d.entry + 0x08);
        for (uint32_t count = 0; c != kRomfsNone && count < kRomfsChainLimit && entries_left > 0; ++count) {
            if (!dirs_taken.insert(c).second)
                break;
            --entries_left;
            auto child = std::make_unique<RomfsDirNode>();
            child->parent = &n;
            PendingDir p;
            p.node = child.get();
            p.offset = c;
            read_entry(o, h.dir_table_offset + uint64_t(c), p.entry);
            n.children.push_back(std::move(child));
            children.push_back(p);
            c = romfs_le32(p.entry + 0x04);
        }
        // Depth first, children in list order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return sibling;
}
