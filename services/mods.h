// Game mods and texture packs as the user lays them out under the user
// folder: their lists, order and on/off choices in settings.ini, the active
// mod list made at start, and the one-line summaries of the overlay's pages.
// The start-up sets the roots and loads; the code mods, the RomFS overlay,
// the texture dumper and the overlay's scan thread read.
#pragma once

#include "main/file_io.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One line of the game-mod list or of the texture-pack list.
struct ModListEntry {
    std::string name; // folder name; for a pack one or two names joined by "/"
    std::string root; // absolute, ending in "/"; empty for a mod without files
    bool enabled = true;
    bool included = false; // packs only: it lies beside the program
};

// The "order" and "disabled" lists of one settings section.
struct ModLists {
    std::vector<std::string> order;
    std::vector<std::string> disabled;
};

// Null counts as empty. The user root is kept absolute, normalised and
// ending in "/"; the other two as given. Before any other call.
void mods_set_roots(const char *user_root, const char *settings_path, const char *program_folder);

// Both create their folder with its parents when missing (failures ignored).
std::string mods_game_folder();
std::string mods_textures_folder();

// Sub-folders (links followed) by name, ASCII letters folded; names equal
// after folding keep byte order. Empty when the folder cannot be read.
std::vector<std::string> mods_list_folders(const std::string &folder);
// Empty lists when the file, the section or a key is missing.
ModLists mods_read_lists(std::string_view section);

// Precedence order: the first entry's files win.
std::vector<ModListEntry> mods_game_list();
// The folder inside a mod's folder that holds its files, or empty.
std::string mods_find_root(const std::string &mod_folder);
void mods_save_mod_lists(const std::vector<ModListEntry> &entries);
void mods_set_mod_enabled(const std::string &name, bool enabled);
void mods_move_mod(const std::string &name, int delta);

// Load order: a texture two packs hold comes from the first.
std::vector<std::string> mods_find_packs(const std::string &folder);
std::vector<ModListEntry> mods_pack_list();
void mods_save_pack_lists(const std::vector<ModListEntry> &entries);
void mods_set_pack_enabled(const std::string &name, bool enabled);
void mods_move_pack(const std::string &name, int delta);
// Where the game's textures are dumped (not created); the first call in a
// process moves an older dump folder there while the second game runs.
std::string mods_dump_folder();

// At start, on the main thread: the active list, the randomizer flag, the
// enabled packs (unless no_packs) and the loaded summary.
void mods_load(bool no_packs);
void mods_start(bool texture_pack_given);
// Roots of the enabled mods in precedence order; made once by mods_load.
const std::vector<std::string> &mods_active_list();
const std::string &mods_loaded_summary();
// What would load now; differs from the loaded one once a choice changed.
std::string mods_summary();
bool mods_has_randomizer(const ModListEntry &entry);
// 1 when an enabled mod at start is a randomizer mod; stored once by mods_load.
extern std::atomic<uint8_t> mods_randomizer_active;

// Starts "xdg-open" with the target as its one argument, not through a
// shell, without the loader's variables; not waited for (a thread of its
// own collects it), nothing reported.
void mods_open_with_system(const std::string &target);

// Regular files under a folder, walked without following folder links.
// extensions lower-case with their dot; empty counts every file.
size_t mods_count_files(const std::string &folder, const std::vector<std::string> &extensions);
// A mod's file is read whole into memory: larger ones are refused.
inline constexpr uint64_t kModFileLimit = uint64_t(1) << 30;
// The whole file (or, unless whole, its first max_bytes), opened without
// blocking: a FIFO, a folder or a device there is refused with one line that
// names the file and its mod, as is a file past max_bytes when whole; a
// missing file is refused without a word. bytes is empty unless ok.
FileRead mods_read_file(const std::string &path, std::vector<uint8_t> &bytes, uint64_t max_bytes = kModFileLimit,
                        bool whole = true);
// The one line for a mod's file that is there but cannot be taken
// (not_regular or too_large).
void mods_report_unusable(const std::string &path, FileRead why);
// At most 8 MiB, opened as mods_read_file does; empty, without a word, when
// it cannot be read.
std::string mods_read_text(const std::string &path);

// Summaries for the overlay's MODS and TEXTURES pages.
std::string mods_describe_mod(const ModListEntry &entry);
std::string mods_describe_pack(const ModListEntry &entry);
// "1 file", "0 files", "1,234 files".
std::string mods_count_text(uint64_t count, std::string_view singular, std::string_view plural);
// The string value of the first quoted occurrence of key, or empty.
std::string json_string_value(std::string_view text, std::string_view key);
bool mods_has_code_file(const std::string &root, const std::string &name);
