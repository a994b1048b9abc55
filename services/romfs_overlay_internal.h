// The RomFS overlay's own records: the level-3 format, the tree the builder
// fills from the game and the mods, and the layout the metadata writer makes.
// Used by the builder, the writer, the reads, their tests and the fuzz target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct GameFile;

inline constexpr uint32_t kRomfsNone = 0xFFFFFFFF;
inline constexpr uint32_t kRomfsHeaderSize = 0x28;
inline constexpr uint32_t kRomfsDirEntrySize = 24;
inline constexpr uint32_t kRomfsFileEntrySize = 32;
// The walk's bound on one chain of the game's tables: a damaged chain may
// loop or run through garbage, and the walk must end.
inline constexpr uint32_t kRomfsChainLimit = 100000;

inline uint32_t romfs_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t romfs_le64(const uint8_t *p) { return uint64_t(romfs_le32(p)) | uint64_t(romfs_le32(p + 4)) << 32; }

struct RomfsLevel3Header {
    uint32_t header_size = 0;
    uint32_t dir_hash_offset = 0;
    uint32_t dir_hash_size = 0;
    uint32_t dir_table_offset = 0;
    uint32_t dir_table_size = 0;
    uint32_t file_hash_offset = 0;
    uint32_t file_hash_size = 0;
    uint32_t file_table_offset = 0;
    uint32_t file_table_size = 0;
    uint32_t file_data_offset = 0;
};

// The ten fields of a 40-byte header as they stand.
RomfsLevel3Header romfs_parse_header(const uint8_t *head);

enum class RomfsFileSource : uint32_t { Game = 0, ModFile = 1, Patched = 2, Removed = 3 };

struct RomfsDirNode;

struct RomfsFileNode {
    std::string name;
    std::string path; // "/a/b/f"
    RomfsFileSource source = RomfsFileSource::Game;
    uint64_t game_data_offset = 0; // within level 3
    std::string host_path;
    std::vector<uint8_t> patched;
    uint64_t size = 0;
    RomfsDirNode *parent = nullptr;
};

struct RomfsDirNode {
    std::string name; // empty for the root
    std::string path; // "/" or "/a/b/"
    std::vector<std::unique_ptr<RomfsFileNode>> files;
    std::vector<std::unique_ptr<RomfsDirNode>> children;
    RomfsDirNode *parent = nullptr; // the root is its own
};

struct ModdedRomFS {
    GameFile *game_file = nullptr;
    uint64_t level3_offset = 0;
    uint64_t level3_size = 0;
    RomfsLevel3Header header;
    RomfsDirNode root;
    std::unordered_map<std::string, RomfsFileNode *> file_index;
    std::unordered_map<std::string, RomfsDirNode *> dir_index;

    // Layout state.
    std::unordered_map<const RomfsDirNode *, uint32_t> dir_offsets;
    std::vector<RomfsDirNode *> dir_order;
    std::unordered_map<const RomfsFileNode *, uint32_t> file_offsets;
    std::vector<RomfsFileNode *> file_order;
    uint64_t dir_table_size = 0;
    uint64_t file_table_size = 0;
    std::vector<uint32_t> dir_hash;
    std::vector<uint32_t> file_hash;
    std::vector<uint8_t> dir_table;
    std::vector<uint8_t> file_table;
    std::map<uint64_t, RomfsFileNode *> data_map; // data offset -> file, sizes above 0
    uint64_t data_length = 0;
    std::vector<uint8_t> metadata;

    // Reads: the lock is held for the whole of every read, and the mod file
    // read last stays open for the next.
    std::mutex read_lock;
    std::string cached_path;
    FILE *cached_file = nullptr;

    ModdedRomFS() = default;
    ModdedRomFS(const ModdedRomFS &) = delete;
    ModdedRomFS &operator=(const ModdedRomFS &) = delete;
    ~ModdedRomFS();
};

// Names: never fail, whatever the input.
std::vector<uint16_t> romfs_utf8_to_utf16(std::string_view text);
std::string romfs_utf16_to_utf8(const std::vector<uint16_t> &units);
uint32_t romfs_name_hash(uint32_t parent_offset, const std::vector<uint16_t> &units);
uint32_t romfs_bucket_count(uint64_t entries);

// Lays out the tree below overlay.root. False when the tables would not fit
// the format's 32-bit offsets; the layout state is then incomplete.
bool romfs_overlay_layout(ModdedRomFS &overlay);

// Reads [offset, offset + length) of level 3; false with the thread's
// romfs_read_reason set.
bool romfs_overlay_read_game(ModdedRomFS &overlay, uint64_t offset, uint64_t length, void *destination);
// The name of byte length `length` at level-3 offset `offset`, cut to the
// bytes left in its table, which ends at table_end (a level-3 offset).
std::string romfs_overlay_read_name(ModdedRomFS &overlay, uint64_t offset, uint64_t length,
                                    uint64_t table_end);
// Reads the game's directory at directory-table offset `entry` into node,
// with everything below it, and enters them into the indexes; returns the
// entry's next-sibling field. Ends on any table: every chain is bounded, and
// an entry offset already taken ends its chain.
uint32_t romfs_overlay_walk(ModdedRomFS &overlay, RomfsDirNode &node, uint32_t entry);
// Why the calling thread's last failed game read failed.
const std::string &romfs_read_reason();

bool romfs_read_host_file(const std::string &path, std::vector<uint8_t> &bytes);

// The installed overlay, or null.
ModdedRomFS *romfs_overlay_installed();
// The image's bytes from offset on: length cut at its end, 0 at or past it.
// A failed game part sets the thread's romfs_game_read_failed.
uint64_t romfs_overlay_read(ModdedRomFS &overlay, uint64_t offset, uint64_t length, void *destination);
// Set by romfs_overlay_read when a game part failed; the caller clears it.
bool &romfs_game_read_failed();
// All of [offset, offset + length) of the RomFS the game sees: the overlay's
// image when it is on, else level 3 of the dump through the start's game file.
bool romfs_read_seen(uint64_t offset, uint64_t length, void *destination);
uint64_t romfs_seen_size();
// A failed read of the game file: one line for the first 20, then every 100th.
void romfs_log_failed_read(uint64_t offset, uint64_t length, const char *reason);
