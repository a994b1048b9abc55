// Two diagnostics of the game's RomFS reads, with or without the overlay: a
// "where:" line when a package file has been read whole (its path also goes
// to the presence hook), and a line for failed reads of the game file, the
// first 20 and then every 100th. Both place an offset through the
// where-table, the RomFS's files sorted by start, built once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "main/fixed_text.h"
#include "services/gamefile.h"
#include "services/romfs_overlay.h"
#include "services/romfs_overlay_internal.h"
#include "services/romfs_overlay_testing.h"

namespace {

constexpr uint64_t kTableLimit = 0x4000000; // 64 MiB of directory or file table

// One non-empty file of the RomFS; start is its offset in the RomFS as the game sees it, not
// within the file data.
struct RomfsWhereEntry {
    uint64_t start = 0;
    uint64_t size = 0;
    std::string path;
    bool is_package = false;
    // Under the where lock.
    uint64_t read_start = 0;
    uint64_t bytes_read = 0;
    bool reading = false;
};

// Built once under the build lock (callers meanwhile wait), then fixed but
// for the reading fields.
std::mutex g_where_build_lock;
// Kept apart from the table because an empty table is a valid result: a build that could not read
// the RomFS is not tried again on every read.
bool g_where_built = false;
std::vector<RomfsWhereEntry> g_where;
std::mutex romfs_where_lock;
// Atomic, so each failed read gets its own number without taking a lock.
std::atomic<uint32_t> romfs_failed_reads{0};
std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_ns() {
    if (uint64_t (*clock)() = g_clock.load(std::memory_order_relaxed))
        return clock();
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// A name that would run past its table reads as empty.
std::string table_name(const std::vector<uint8_t> &table, uint64_t at, uint32_t length) {
    // The offset is tested before the subtraction, which would wrap for one past the table's end.
    if (at > table.size() || table.size() - at < length)
        return "";
    std::vector<uint16_t> units(length / 2);
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = uint16_t(table[at + 2 * i] | table[at + 2 * i + 1] << 8);
    return romfs_utf16_to_utf8(units);
}

bool read_table(uint32_t offset, uint32_t size, std::vector<uint8_t> &table) {
    // The size comes from the RomFS header, so it is bounded before it sizes the buffer.
    if (size < 1 || size > kTableLimit)
        return false;
    table.resize(size);
    return romfs_read_seen(offset, size, table.data());
}

// Loads both tables whole, then walks the directories with a stack of its own, so deep nesting
// costs no call depth. Gives an empty list when the header or either table cannot be read.
std::vector<RomfsWhereEntry> build_where() {
    std::vector<RomfsWhereEntry> out;
    uint8_t head[kRomfsHeaderSize];
    if (!romfs_read_seen(0, sizeof head, head))
        return out;
    const RomfsLevel3Header h = romfs_parse_header(head);
    std::vector<uint8_t> dirs, files;
    if (!read_table(h.dir_table_offset, h.dir_table_size, dirs) ||
        !read_table(h.file_table_offset, h.file_table_size, files))
        return out;
    auto inside = [](const std::vector<uint8_t> &table, uint32_t at, uint32_t n) {
        return at <= table.size() && table.size() - at >= n;
    };
    struct Pending {
        uint32_t offset;
        std::string path;
    };
    // The root has an empty path, so paths come out without a leading slash, as in "a/b.pkg".
    std::vector<Pending> stack{{0, ""}};
    // An offset taken once is not taken again: a chain that loops back
    // ends there, instead of multiplying entries up to the bounds. In a
    // sound tree every entry has one parent, so nothing is lost.
    std::vector<bool> dir_taken(dirs.size(), false), dir_pushed(dirs.size(), false), file_taken(files.size(), false);
    uint32_t taken = 0;
    while (!stack.empty() && taken < kRomfsChainLimit) {
        Pending d = std::move(stack.back());
        stack.pop_back();
        if (!inside(dirs, d.offset, kRomfsDirEntrySize) || dir_taken[d.offset])
            continue;
        dir_taken[d.offset] = true;
        ++taken;
        const uint8_t *entry = dirs.data() + d.offset;
        uint32_t f = romfs_le32(entry + 0x0C);
        for (uint32_t n = 0; f != kRomfsNone && inside(files, f, kRomfsFileEntrySize) && !file_taken[f] &&
                             n < kRomfsChainLimit;
             ++n) {
            file_taken[f] = true;
            const uint8_t *fe = files.data() + f;
            const uint64_t size = romfs_le64(fe + 0x10);
            // An empty file holds no offset, and listed with the same start as a real file it
            // could be the one entry_at returns.
            if (size > 0) {
                RomfsWhereEntry w;
                const std::string name = table_name(files, uint64_t(f) + kRomfsFileEntrySize, romfs_le32(fe + 0x1C));
                w.start = h.file_data_offset + romfs_le64(fe + 0x08);
                w.size = size;
                w.path = d.path + name;
                // The length must exceed 4, so a file named just ".pkg" is no package.
                w.is_package = name.size() > 4 && name.compare(name.size() - 4, 4, ".pkg") == 0;
                out.push_back(std::move(w));
            }
            f = romfs_le32(fe + 0x04);
        }
        uint32_t c = romfs_le32(entry + 0x08);
        for (uint32_t n = 0; c != kRomfsNone && inside(dirs, c, kRomfsDirEntrySize) && !dir_pushed[c] &&
                             n < kRomfsChainLimit;
             ++n) {
            dir_pushed[c] = true;
            const uint8_t *ce = dirs.data() + c;
            stack.push_back(
                {c, d.path + table_name(dirs, uint64_t(c) + kRomfsDirEntrySize, romfs_le32(ce + 0x14)) + "/"});
            c = romfs_le32(ce + 0x04);
        }
    }
    // entry_at searches by halves and needs this order. Files with equal starts keep their walk
    // order, and the last of them is the one found.
    std::stable_sort(out.begin(), out.end(),
                     [](const RomfsWhereEntry &a, const RomfsWhereEntry &b) { return a.start < b.start; });
    return out;
}

// The reference outlives the lock; that works because the entries' number and places stay fixed
// once built.
std::vector<RomfsWhereEntry> &where_table() {
    std::lock_guard<std::mutex> hold(g_where_build_lock);
    if (!g_where_built) {
        g_where = build_where();
        g_where_built = true;
    }
    return g_where;
}

// The entry with the greatest start not above offset, or null.
RomfsWhereEntry *entry_at(std::vector<RomfsWhereEntry> &table, uint64_t offset) {
    // With starts 0, 100 and 300, offset 250 gives the entry at 100. The entry may end before the
    // offset, so callers compare with its size themselves.
    auto it = std::upper_bound(table.begin(), table.end(), offset,
                               [](uint64_t o, const RomfsWhereEntry &e) { return o < e.start; });
    return it == table.begin() ? nullptr : &*(it - 1);
}

} // namespace

// Adds up the bytes read from a package until they reach its size, then writes the line. Only the
// file holding the first byte is credited, and what counts is the sum, not which ranges were read.
void romfs_trace_where(uint64_t offset, uint64_t count) {
    std::vector<RomfsWhereEntry> &table = where_table();
    if (table.empty() || count == 0)
        return;
    RomfsWhereEntry *e = entry_at(table, offset);
    if (!e || !e->is_package || offset - e->start >= e->size)
        return;
    std::lock_guard<std::mutex> hold(romfs_where_lock);
    const uint64_t now = now_ns();
    // A read at the very start begins a new count, so a package left half read and then read again
    // is timed from the second attempt.
    if (!e->reading || offset == e->start) {
        e->reading = true;
        e->read_start = now;
        e->bytes_read = 0;
    }
    // Only the part inside the file counts: with start 100, size 50, offset 140 and count 64, that
    // is 10 bytes.
    e->bytes_read += std::min(count, e->start + e->size - offset);
    if (e->bytes_read < e->size)
        return;
    e->reading = false;
    // The division is between integers, so 1999999 ns gives 1 ms, and anything under a millisecond
    // gives 0 and a line without a time.
    const double ms = double((now - e->read_start) / 1000000);
    const FixedText mb = fixed_text(double(e->size) / 1048576.0, 1);
    if (ms >= 1)
        std::fprintf(stderr, "where: %s, %s MB, read in %s ms\n", e->path.c_str(), mb.s, fixed_text(ms, 0).s);
    else
        std::fprintf(stderr, "where: %s, %s MB\n", e->path.c_str(), mb.s);
    // Runs with the where lock still held, so the hook must not lead back into romfs_trace_where
    // on this thread.
    kd_discord_scenario(e->path.c_str());
}

void romfs_log_failed_read(uint64_t offset, uint64_t length, const char *reason) {
    const uint32_t n = romfs_failed_reads.fetch_add(1) + 1;
    // Failures 1 to 20, then 100, 200 and so on pass; 21 to 99 return here, before the where-table
    // is touched.
    if (!(n <= 20 || n % 100 == 0))
        return;
    const char *why = reason && *reason ? reason : "no reason given";
    // The first logged failure may build the table. That build reads through romfs_read_seen,
    // which does not log, so a failure inside it cannot come back here.
    std::vector<RomfsWhereEntry> &table = where_table();
    // Stands when the offset lies before the first listed file, or when the table is empty.
    std::string place = "the RomFS's own tables";
    if (const RomfsWhereEntry *e = entry_at(table, offset)) {
        if (offset - e->start < e->size)
            place = e->path + " at " + std::to_string(offset - e->start) + " of its " + std::to_string(e->size) +
                    " bytes";
        else
            place = "the RomFS between files, after " + e->path;
    }
    std::string suffix;
    if (n == 20)
        suffix = " (20 failed reads: from here on every 100th is written)";
    else if (n > 20)
        suffix = " (failed read " + std::to_string(n) + ")";
    std::fprintf(stderr, "fs: a read of the game file failed: %llu bytes of %s (%s); the game got nothing for it%s\n",
                 static_cast<unsigned long long>(length), place.c_str(), why, suffix.c_str());
}

// Takes its reason from the game file layer directly, where romfs_read_hook passes the overlay's
// own, which also covers ranges refused before any read.
void romfs_report_failed_read(uint64_t offset, uint64_t size) { romfs_log_failed_read(offset, size, gamefile_error()); }

void romfs_trace_test_clock(uint64_t (*now)()) { g_clock.store(now); }

// Call only while no trace or failure line is being made: both go on using the table after
// where_table() has released the build lock.
void romfs_trace_test_reset() {
    std::lock_guard<std::mutex> hold(g_where_build_lock);
    g_where.clear();
    g_where_built = false;
    romfs_failed_reads.store(0);
}
