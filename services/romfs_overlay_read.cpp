// Reads of the RomFS the game sees while the overlay is on: the rebuilt
// metadata from memory, then each file's 16-byte slot from the game's
// RomFS, a mod's file on the host or patched bytes; and whole files by path
// for the runtime's own use, with or without the overlay.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "main/file_io.h"
#include "main/game_start.h"
#include "services/gamefile.h"
#include "services/romfs_overlay.h"
#include "services/romfs_overlay_internal.h"

namespace {

// Carries a failed game read out of file_bytes, which returns nothing, past romfs_overlay_read,
// which still returns the full length, to romfs_read_hook. One flag per thread keeps a failure on
// one thread from failing another thread's read.
thread_local bool t_game_read_failed = false;

// Rounds up to a multiple of 16: 0 stays 0, 1 and 16 give 16, 17 gives 32.
uint64_t align16(uint64_t v) { return (v + 15) & ~uint64_t(15); }

// n bytes of a file from position p, by its source. Called under the read lock.
void file_bytes(ModdedRomFS &o, const RomfsFileNode &f, uint64_t p, uint64_t n, uint8_t *dst) {
    switch (f.source) {
    case RomfsFileSource::Game:
        // A failure here only raises the flag, and romfs_read_hook then drops the whole read. A
        // mod's file that fails below is replaced by zeros instead, and the read still counts.
        if (!romfs_overlay_read_game(o, f.game_data_offset + p, n, dst))
            t_game_read_failed = true;
        return;
    case RomfsFileSource::ModFile: {
        // The last mod file stays open, keyed by its host path, so a file read in many pieces is
        // opened once. A failed open is remembered too: the path is stored with a null handle, and
        // it is tried again only after another mod file has been asked for. The read lock guards
        // both fields.
        if (o.cached_path != f.host_path) {
            if (o.cached_file)
                std::fclose(o.cached_file);
            // Opened without blocking: the file may have been swapped for a
            // FIFO since the overlay was built.
            uint64_t size = 0;
            FileRead why;
            const int fd = open_regular_file(f.host_path.c_str(), &size, &why);
            o.cached_file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
            // When fdopen fails the descriptor is still ours to close; when it succeeds, fclose on
            // the stream closes it.
            if (fd >= 0 && !o.cached_file)
                close(fd);
            o.cached_path = f.host_path;
        }
        // The range test comes before the cast because off_t is signed. A short read counts as a
        // failure, so a file that has shrunk gives zeros for this whole piece, not just for its
        // missing tail.
        const bool ok = o.cached_file && p <= uint64_t(INT64_MAX) && fseeko(o.cached_file, off_t(p), SEEK_SET) == 0 &&
                        std::fread(dst, 1, n, o.cached_file) == n;
        if (!ok) {
            std::fprintf(stderr, "kd: cannot read %s\n", f.host_path.c_str());
            std::memset(dst, 0, n);
        }
        return;
    }
    case RomfsFileSource::Patched: {
        // With 10 patched bytes, p = 8 and n = 4, two bytes are copied and two are zeroed. Testing
        // p first keeps the subtraction from wrapping.
        const uint64_t have = p < f.patched.size() ? std::min<uint64_t>(n, f.patched.size() - p) : 0;
        if (have > 0)
            std::memcpy(dst, f.patched.data() + p, have);
        std::memset(dst + have, 0, n - have);
        return;
    }
    case RomfsFileSource::Removed:
        break;
    }
    std::memset(dst, 0, n);
}

// The UTF-16 units of the name behind an entry; empty when they cannot be
// read. The length is cut to what is left of the table.
std::vector<uint16_t> seen_name(uint64_t at, uint32_t length, uint64_t table_end) {
    // The subtraction is done only when the name starts inside the table; otherwise n is 0 and the
    // name is empty.
    const uint64_t n = at < table_end ? std::min<uint64_t>(length, table_end - at) : 0;
    std::vector<uint8_t> bytes(n);
    if (n > 0 && !romfs_read_seen(at, n, bytes.data()))
        return {};
    std::vector<uint16_t> units(n / 2);
    // Units are little-endian, low byte first; an odd last byte is dropped by n / 2.
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return units;
}

} // namespace

// Handed out by reference, so a caller can clear the flag before its reads as well as test it
// after.
bool &romfs_game_read_failed() { return t_game_read_failed; }

bool romfs_overlay_active() { return romfs_overlay_installed() != nullptr; }

uint64_t romfs_overlay_size() {
    const ModdedRomFS *o = romfs_overlay_installed();
    return o ? o->metadata.size() + o->data_length : 0;
}

// Copies from the metadata first, then walks data_map, whose keys are file starts counted from the
// end of the metadata. Returns the bytes covered, cut at the end of the RomFS, or 0 when offset is
// at or past it. Takes a non-recursive lock, so nothing called from here may read through the
// overlay again.
uint64_t romfs_overlay_read(ModdedRomFS &o, uint64_t offset, uint64_t length, void *destination) {
    std::lock_guard<std::mutex> hold(o.read_lock);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    const uint64_t m = o.metadata.size(), total = m + o.data_length;
    if (offset >= total)
        return 0;
    length = std::min(length, total - offset);
    uint64_t done = 0, c;
    if (offset < m) {
        // A read may straddle the border: with m = 0x100, offset 0xF0 and length 0x20, 0x10 bytes
        // come from the metadata and the rest starts at data position 0.
        done = std::min(length, m - offset);
        std::memcpy(dst, o.metadata.data() + offset, done);
        if (done == length)
            return length;
        c = 0;
    } else {
        c = offset - m;
    }
    // upper_bound finds the first file starting after c, so the one before it is the only one
    // whose slot can hold c. When c lies before every file, the iterator stays at the first and
    // the gap branch fills up to it.
    auto it = o.data_map.upper_bound(c);
    if (it != o.data_map.begin())
        --it;
    while (done < length && it != o.data_map.end()) {
        const uint64_t k = it->first, size = it->second->size, want = length - done;
        // The iterator stays put here: the next round enters the same file at p = 0.
        if (c < k) {
            const uint64_t gap = std::min(k - c, want);
            std::memset(dst + done, 0, gap);
            c += gap;
            done += gap;
            continue;
        }
        // For size 20 the slot is 32. With p = 18 and want = 40, n is 2 and s is 14: two file
        // bytes, twelve zeros, and c lands on the slot's end. When p is already past the slot both
        // are 0, and the loop just moves to the next file.
        const uint64_t p = c - k, slot = align16(size);
        const uint64_t n = p < size ? std::min(size - p, want) : 0;
        const uint64_t s = p < slot ? std::min(slot - p, want) : 0;
        if (n > 0)
            file_bytes(o, *it->second, p, n, dst + done);
        std::memset(dst + done + n, 0, s - n);
        c += s;
        done += s;
        ++it;
    }
    // Whatever lies after the last file's slot reads as zeros, so the caller's buffer is filled to
    // the length returned.
    std::memset(dst + done, 0, length - done);
    return length;
}

uint64_t romfs_read_hook(uint64_t offset, uint64_t size, void *destination) {
    ModdedRomFS *o = romfs_overlay_installed();
    if (!o)
        return 0;
    // Cleared first because romfs_read_seen also reaches file_bytes on this thread and may have
    // left the flag set.
    t_game_read_failed = false;
    const uint64_t n = romfs_overlay_read(*o, offset, size, destination);
    // One failed piece fails the whole read, though destination may already hold the bytes before
    // it.
    if (t_game_read_failed) {
        romfs_log_failed_read(offset, size, romfs_read_reason().c_str());
        return 0;
    }
    return n;
}

uint64_t romfs_seen_size() {
    return romfs_overlay_active() ? romfs_overlay_size() : g_game_start.romfs_size;
}

bool romfs_read_seen(uint64_t offset, uint64_t length, void *destination) {
    // Here false means that the range runs past the end; a failed game read shows in the thread's
    // flag instead.
    if (ModdedRomFS *o = romfs_overlay_installed())
        return romfs_overlay_read(*o, offset, length, destination) == length;
    const uint64_t size = g_game_start.romfs_size;
    GameFile *file = g_game_start.game_file;
    // Comparing offset with size first keeps size - offset from wrapping.
    if (!file || offset > size || size - offset < length)
        return false;
    return gamefile_read(file, g_game_start.romfs_offset + offset, destination, length) == 0;
}

// Resolves the path one component at a time from the root entry at offset 0: "a/b.bin" looks for a
// among the root's child directories, then for b.bin among a's files. Names must match exactly,
// unit by unit. The buffer comes from malloc and is the caller's to free; *size is written only on
// success.
uint8_t *romfs_read_file(const char *path, uint64_t *size) {
    if (!path)
        return nullptr;
    uint8_t head[kRomfsHeaderSize];
    if (!romfs_read_seen(0, sizeof head, head))
        return nullptr;
    const RomfsLevel3Header h = romfs_parse_header(head);
    const uint64_t dir_end = uint64_t(h.dir_table_offset) + h.dir_table_size;
    const uint64_t file_end = uint64_t(h.file_table_offset) + h.file_table_size;
    std::string_view rest = path;
    uint32_t t = 0;
    for (;;) {
        const size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() && slash == std::string_view::npos)
            return nullptr; // "" or a trailing "/"
        const std::vector<uint16_t> wanted = romfs_utf8_to_utf16(component);
        uint8_t dir[kRomfsDirEntrySize];
        if (!romfs_read_seen(h.dir_table_offset + uint64_t(t), sizeof dir, dir))
            return nullptr;
        if (slash != std::string_view::npos) {
            uint32_t c = romfs_le32(dir + 0x08);
            bool found = false;
            // Follows the sibling links at 0x04. The count ends a chain that loops, which would
            // otherwise never reach kRomfsNone.
            for (uint32_t count = 0; c != kRomfsNone && count < kRomfsChainLimit && !found; ++count) {
                uint8_t child[kRomfsDirEntrySize];
                const uint64_t at = h.dir_table_offset + uint64_t(c);
                if (!romfs_read_seen(at, sizeof child, child))
                    return nullptr;
                if (seen_name(at + kRomfsDirEntrySize, romfs_le32(child + 0x14), dir_end) == wanted) {
                    t = c;
                    found = true;
                } else {
                    c = romfs_le32(child + 0x04);
                }
            }
            if (!found)
                return nullptr;
            rest = rest.substr(slash + 1);
            continue;
        }
        uint32_t f = romfs_le32(dir + 0x0C);
        for (uint32_t count = 0; f != kRomfsNone && count < kRomfsChainLimit; ++count) {
            uint8_t entry[kRomfsFileEntrySize];
            const uint64_t at = h.file_table_offset + uint64_t(f);
            if (!romfs_read_seen(at, sizeof entry, entry))
                return nullptr;
            if (seen_name(at + kRomfsFileEntrySize, romfs_le32(entry + 0x1C), file_end) != wanted) {
                f = romfs_le32(entry + 0x04);
                continue;
            }
            const uint64_t data = romfs_le64(entry + 0x08), bytes = romfs_le64(entry + 0x10);
            // A size the RomFS cannot hold is no allocation worth trying.
            const uint64_t start = uint64_t(h.file_data_offset) + data, limit = romfs_seen_size();
            // data is held to limit before start is relied on, so a huge data offset that wraps
            // the sum is still refused.
            if (data > limit || start > limit || limit - start < bytes)
                return nullptr;
            // malloc(0) may return null, which would look like a failure; asking for at least one
            // byte gives an empty file a real buffer and a size of 0.
            uint8_t *buffer = static_cast<uint8_t *>(std::malloc(std::max<uint64_t>(bytes, 1)));
            if (!buffer)
                return nullptr;
            if (bytes > 0 && !romfs_read_seen(h.file_data_offset + data, bytes, buffer)) {
                std::free(buffer);
                return nullptr;
            }
            *size = bytes;
            return buffer;
        }
        return nullptr;
    }
}
