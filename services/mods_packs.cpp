// Texture packs: which folders are packs, their load order and on/off lists,
// and the folder the game's textures are dumped into.
#include "services/mods.h"
#include "services/mods_internal.h"
#include "services/mods_testing.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "main/game_start.h"

namespace fs = std::filesystem;
using namespace mods_detail;

namespace {

constexpr uint64_t kDefaultProgramId = 0x0004000000D47100ull;
constexpr const char *kOlderDumpName = "0004000000C3A500";

// The texture dumper and the overlay's scan thread may make the first call
// at the same moment; the move must still be tried once. Never freed, like
// every record detached threads may reach at exit; tests start a fresh flag
// and the older ones stay here.
std::deque<std::once_flag> &dump_move_flags() {
    static std::deque<std::once_flag> *flags = new std::deque<std::once_flag>(1);
    return *flags;
}

std::once_flag &dump_move_once() { return dump_move_flags().back(); }

// The packs that ship beside the program, or empty.
std::string included_folder(const std::string &program_folder) {
    if (program_folder.empty())
        return {};
    for (const char *rel : {"textures/", "../share/kaeda-descent/textures/"}) {
        std::string candidate = program_folder + rel;
        if (!is_folder(candidate))
            continue;
        std::error_code ec;
        std::string canon = fs::weakly_canonical(candidate, ec).generic_string();
        if (ec)
            canon = candidate;
        if (canon.empty() || canon.back() != '/')
            canon += '/';
        return canon;
    }
    return {};
}

// P holds a regular file with an image extension directly, not below.
bool holds_images_directly(const std::string &folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (it->is_regular_file(sec) && has_extension(it->path().filename().native(), image_extensions()))
            return true;
    }
    return false;
}

} // namespace

namespace mods_detail {

const std::vector<std::string> &image_extensions() {
    static const std::vector<std::string> *exts = new std::vector<std::string>{".png", ".dds", ".ktx"};
    return *exts;
}

} // namespace mods_detail

void mods_dump_move_test_reset() { dump_move_flags().emplace_back(); }

std::string mods_textures_folder() { return user_folder_made("mods/textures/"); }

std::vector<std::string> mods_find_packs(const std::string &folder) {
    std::vector<std::string> packs;
    for (const std::string &p : mods_list_folders(folder)) {
        std::string path = folder + p + "/";
        std::vector<std::string> subs = mods_list_folders(path);
        if (subs.empty() || is_regular(path + "pack.json") || holds_images_directly(path)) {
            packs.push_back(p);
            continue;
        }
        for (const std::string &s : subs)
            packs.push_back(p + "/" + s);
    }
    return packs;
}

std::vector<ModListEntry> mods_pack_list() {
    std::shared_ptr<const Roots> r = roots();
    std::string user = mods_textures_folder();
    std::vector<std::string> names = mods_find_packs(user);
    const size_t user_count = names.size();
    std::string beside = included_folder(r->program_folder);
    if (!beside.empty()) {
        std::vector<std::string> user_names(names);
        for (std::string &n : mods_find_packs(beside))
            if (!contains(user_names, n))
                names.push_back(std::move(n));
    }
    auto folder_of = [&](size_t index) -> const std::string & { return index < user_count ? user : beside; };

    ModLists lists = mods_read_lists("texture_packs");
    // Unplaced packs load first, small before big: the first loaded wins, so
    // a small new pack overrides a big one's textures.
    std::vector<size_t> unplaced;
    std::vector<size_t> image_counts(names.size(), 0);
    for (size_t i = 0; i < names.size(); i++)
        if (!contains(lists.order, names[i])) {
            unplaced.push_back(i);
            image_counts[i] = mods_count_files(folder_of(i) + names[i] + "/", image_extensions());
        }
    std::stable_sort(unplaced.begin(), unplaced.end(),
                     [&](size_t a, size_t b) { return image_counts[a] < image_counts[b]; });

    std::vector<ModListEntry> list;
    auto add = [&](size_t i) {
        ModListEntry e;
        e.name = names[i];
        e.root = folder_of(i) + names[i] + "/";
        e.enabled = !contains(lists.disabled, names[i]);
        e.included = i >= user_count;
        list.push_back(std::move(e));
    };
    for (size_t i : unplaced)
        add(i);
    for (const std::string &n : listed_names_present(lists.order, names))
        add(size_t(std::find(names.begin(), names.end(), n) - names.begin()));
    return list;
}

void mods_save_pack_lists(const std::vector<ModListEntry> &entries) { ListChoices("texture_packs").save(entries); }

void mods_set_pack_enabled(const std::string &name, bool enabled) {
    ListChoices("texture_packs").set_enabled(mods_pack_list(), name, enabled);
}

void mods_move_pack(const std::string &name, int delta) {
    ListChoices("texture_packs").move(mods_pack_list(), name, delta);
}

std::string mods_dump_folder() {
    std::string base = roots()->user_root + "dump/textures/";
    uint64_t id = g_game_start.program_id != 0 ? g_game_start.program_id : kDefaultProgramId;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIX64, id);
    std::string folder = base + hex;
    std::call_once(dump_move_once(), [&] {
        if (kd_first_game.load() != 0)
            return;
        std::string older = base + kOlderDumpName;
        if (!is_folder(older) || is_folder(folder))
            return;
        std::error_code ec;
        fs::rename(older, folder, ec);
        std::fprintf(stderr, "kd: the textures dumped before moved to %s/%s\n", folder.c_str(),
                     ec ? " (failed)" : "");
    });
    return folder + "/";
}
