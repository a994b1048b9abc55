// New level-3 metadata for the merged tree: directory and file tables with
// their hash tables, and the data region's map from offsets to files.
#include "services/romfs_overlay_internal.h"

#include <cstring>

namespace {

constexpr uint64_t kTableLimit = 0xFFFFFFFFull; // the format's offsets are 32-bit

// Little-endian whatever the host's order. The caller must have sized the buffer, as nothing here
// checks the bounds.
void put32(std::vector<uint8_t> &b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

void put64(std::vector<uint8_t> &b, uint64_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Next multiple of to, with exact multiples and 0 unchanged: 5 to 4 gives 8.
uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Two bytes per UTF-16 unit, padded to 4: a three-unit name takes 8 bytes, so its file entry is 32
// + 8 = 40. The offsets given out rest on this matching what put_name later writes.
uint64_t entry_size(uint32_t fixed, const std::string &name) {
    return fixed + round_up(romfs_utf8_to_utf16(name).size() * 2, 4);
}

// Name units behind an entry's fixed part; the zero padding is already there.
void put_name(std::vector<uint8_t> &table, uint64_t at, const std::vector<uint16_t> &units) {
    for (size_t i = 0; i < units.size(); ++i) {
        table[at + 2 * i] = uint8_t(units[i]);
        table[at + 2 * i + 1] = uint8_t(units[i] >> 8);
    }
}

// Chains list the newest entry first.
uint32_t link_bucket(std::vector<uint32_t> &buckets, uint32_t hash, uint32_t offset) {
    uint32_t &head = buckets[hash % buckets.size()];
    // The old head goes into the new entry's own chain field. A bucket starts as kRomfsNone, so
    // the first entry put in it ends the chain.
    const uint32_t previous = head;
    head = offset;
    return previous;
}

// Removed files stay in the tree but get no offset, so a directory must point to its first file
// that has one; null when none is left.
const RomfsFileNode *first_kept(const std::vector<std::unique_ptr<RomfsFileNode>> &files) {
    for (const auto &f : files)
        if (f->source != RomfsFileSource::Removed)
            return f.get();
    return nullptr;
}

} // namespace

// Works in two passes: the first gives every entry its offset, the second writes the tables,
// because entries refer to parents, siblings and children on either side of them. The root must
// already be its own parent, since its entry looks up the parent's offset like the others.
bool romfs_overlay_layout(ModdedRomFS &o) {
    o.dir_offsets.clear();
    o.dir_order.clear();
    o.file_offsets.clear();
    o.file_order.clear();
    o.data_map.clear();
    o.data_length = 0;

    auto give_dir = [&o](RomfsDirNode *d) {
        // The running table size is the new entry's offset. With one-letter names, a root holding
        // a and b, and c inside a, the root is at 0, a at 24, b at 52 and c at 80.
        o.dir_offsets[d] = uint32_t(o.dir_table_size);
        o.dir_order.push_back(d);
        o.dir_table_size += entry_size(kRomfsDirEntrySize, d->name);
    };
    o.dir_table_size = 0;
    o.file_table_size = 0;
    give_dir(&o.root);
    // A directory's files, then all its children's offsets, then each child
    // in turn, depth first; a stack of pending directories keeps the host's
    // call depth flat however deep the tree.
    std::vector<RomfsDirNode *> pending{&o.root};
    while (!pending.empty()) {
        RomfsDirNode *d = pending.back();
        pending.pop_back();
        for (auto &f : d->files) {
            if (f->source == RomfsFileSource::Removed)
                continue;
            o.file_offsets[f.get()] = uint32_t(o.file_table_size);
            o.file_order.push_back(f.get());
            o.file_table_size += entry_size(kRomfsFileEntrySize, f->name);
        }
        for (auto &c : d->children)
            give_dir(c.get());
        // The offsets above are cut to 32 bits as they are stored, so a table past the limit must
        // end the layout before any of them is used.
        if (o.dir_table_size > kTableLimit || o.file_table_size > kTableLimit)
            return false;
        // Pushed in reverse so that the first child is popped first.
        for (size_t i = d->children.size(); i-- > 0;)
            pending.push_back(d->children[i].get());
    }

    // The root counts as an entry. The bucket count is at least 3 even with no files, so the
    // modulus in link_bucket is never 0.
    o.dir_hash.assign(romfs_bucket_count(o.dir_order.size()), kRomfsNone);
    o.file_hash.assign(romfs_bucket_count(o.file_order.size()), kRomfsNone);

    o.dir_table.assign(o.dir_table_size, 0);
    // A directory's children were given offsets one after the other, and so
    // were a directory's kept files: the next sibling is the next in order
    // when it has the same parent.
    for (size_t i = 0; i < o.dir_order.size(); ++i) {
        RomfsDirNode *d = o.dir_order[i];
        const uint64_t at = o.dir_offsets[d];
        const uint32_t parent = o.dir_offsets[d->parent];
        uint32_t sibling = kRomfsNone;
        // The root is left out because it is its own parent: its first child has the same parent
        // and would otherwise pass for its sibling.
        if (d != &o.root && i + 1 < o.dir_order.size() && o.dir_order[i + 1]->parent == d->parent)
            sibling = o.dir_offsets[o.dir_order[i + 1]];
        const uint32_t child = d->children.empty() ? kRomfsNone : o.dir_offsets[d->children.front().get()];
        const RomfsFileNode *first = first_kept(d->files);
        const auto units = romfs_utf8_to_utf16(d->name);
        put32(o.dir_table, at + 0x00, parent);
        put32(o.dir_table, at + 0x04, sibling);
        put32(o.dir_table, at + 0x08, child);
        put32(o.dir_table, at + 0x0C, first ? o.file_offsets[first] : kRomfsNone);
        // Hashing the parent's offset along with the name sets apart equal names in different
        // directories.
        put32(o.dir_table, at + 0x10, link_bucket(o.dir_hash, romfs_name_hash(parent, units), uint32_t(at)));
        // The name's length in bytes, without the padding.
        put32(o.dir_table, at + 0x14, uint32_t(units.size() * 2));
        put_name(o.dir_table, at + kRomfsDirEntrySize, units);
    }

    o.file_table.assign(o.file_table_size, 0);
    for (size_t i = 0; i < o.file_order.size(); ++i) {
        RomfsFileNode *f = o.file_order[i];
        const uint64_t at = o.file_offsets[f];
        const uint32_t parent = o.dir_offsets[f->parent];
        const RomfsFileNode *next = nullptr;
        // Removed files are not in file_order, so a link passes over them to the next kept file.
        if (i + 1 < o.file_order.size() && o.file_order[i + 1]->parent == f->parent)
            next = o.file_order[i + 1];
        const auto units = romfs_utf8_to_utf16(f->name);
        put32(o.file_table, at + 0x00, parent);
        put32(o.file_table, at + 0x04, next ? o.file_offsets[next] : kRomfsNone);
        // Counted from the start of the data region, not from the start of the image.
        put64(o.file_table, at + 0x08, o.data_length);
        put64(o.file_table, at + 0x10, f->size);
        // An empty file takes no room, so the next file gets the same offset; entering both would
        // leave one key for two files.
        if (f->size > 0)
            o.data_map[o.data_length] = f;
        // Each file's data starts on a 16-byte boundary: after a 20-byte file at 0 the next one
        // starts at 32.
        o.data_length += round_up(f->size, 16);
        put32(o.file_table, at + 0x18, link_bucket(o.file_hash, romfs_name_hash(parent, units), uint32_t(at)));
        put32(o.file_table, at + 0x1C, uint32_t(units.size() * 2));
        put_name(o.file_table, at + kRomfsFileEntrySize, units);
    }

    // The parts follow one another: header, directory buckets, directory table, file buckets, file
    // table. For a lone root they start at 40, 52, 76 and 88 after the header, and the data at 96,
    // which is 88 rounded up to 16.
    const uint64_t dir_hash_at = kRomfsHeaderSize;
    const uint64_t dir_table_at = dir_hash_at + o.dir_hash.size() * 4;
    const uint64_t file_hash_at = dir_table_at + o.dir_table.size();
    const uint64_t file_table_at = file_hash_at + o.file_hash.size() * 4;
    const uint64_t data_at = round_up(file_table_at + o.file_table.size(), 16);
    // Each table passed the limit by itself, but together with the buckets they may still exceed
    // it.
    if (data_at > kTableLimit)
        return false;
    // Holds everything up to the data region, with zeros in the gap before it; file contents are
    // not copied in, only mapped through data_map.
    o.metadata.assign(data_at, 0);
    const uint32_t fields[10] = {kRomfsHeaderSize,
                                 uint32_t(dir_hash_at),
                                 uint32_t(o.dir_hash.size() * 4),
                                 uint32_t(dir_table_at),
                                 uint32_t(o.dir_table.size()),
                                 uint32_t(file_hash_at),
                                 uint32_t(o.file_hash.size() * 4),
                                 uint32_t(file_table_at),
                                 uint32_t(o.file_table.size()),
                                 uint32_t(data_at)};
    for (int i = 0; i < 10; ++i)
        put32(o.metadata, 4 * i, fields[i]);
    for (size_t i = 0; i < o.dir_hash.size(); ++i)
        put32(o.metadata, dir_hash_at + 4 * i, o.dir_hash[i]);
    std::memcpy(o.metadata.data() + dir_table_at, o.dir_table.data(), o.dir_table.size());
    for (size_t i = 0; i < o.file_hash.size(); ++i)
        put32(o.metadata, file_hash_at + 4 * i, o.file_hash[i]);
    // With no file kept the table is empty and its data pointer may be null, which memcpy must not
    // be given. The directory table needs no such test, as it holds at least the root.
    if (!o.file_table.empty())
        std::memcpy(o.metadata.data() + file_table_at, o.file_table.data(), o.file_table.size());
    return true;
}
