// Game-mod folders, their lists in settings.ini and the active mod list.
#include "services/mods.h"
#include "services/mods_internal.h"
#include "services/mods_testing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unordered_set>

#include "launcher/launcher_pages.h"
#include "main/ini.h"
#include "textures/texpack.h"

namespace fs = std::filesystem;
using namespace mods_detail;

// Set by mods_load to 1 when an enabled mod has the randomizer's folder, and to 0 otherwise.
std::atomic<uint8_t> mods_randomizer_active{0};

namespace {

// Leaked: the overlay's scan thread may still list mods while exit() runs.
struct ModsState {
    std::mutex lock; // guards roots
    // Replaced as a whole and not edited in place: a reader that took the pointer keeps a
    // consistent set of paths even if mods_set_roots runs meanwhile.
    std::shared_ptr<const Roots> roots = std::make_shared<const Roots>();
    // Written by mods_load on the main thread before other threads start.
    std::vector<std::string> active;
    std::string loaded_summary;
};

ModsState &state() {
    static ModsState *s = new ModsState;
    return *s;
}

// A folder that directly holds one of these names counts as a mod's root.
const char *const kMarkers[] = {"romfs",   "romfs_ext",    "exefs",      "code.bin", "code.ips",
                                "code.bps", "exheader.bin", "banner.bnr", "icon.bin"};

// The names are appended as they are, so the folder has to end in a slash.
bool holds_marker(const std::string &folder) {
    for (const char *m : kMarkers)
        if (entry_exists(folder + m))
            return true;
    return false;
}

// Depth-first in listing order, at most three levels below the mod's folder.
std::string root_below(const std::string &folder, int levels_left) {
    // The folder itself comes before its subfolders, so an outer root hides one nested inside it.
    // An empty result means that no root was found.
    if (holds_marker(folder))
        return folder;
    if (levels_left == 0)
        return {};
    for (const std::string &sub : mods_list_folders(folder)) {
        std::string found = root_below(folder + sub + "/", levels_left - 1);
        if (!found.empty())
            return found;
    }
    return {};
}

// Folds ASCII letters alone, whatever the locale; the bytes of UTF-8 characters pass unchanged.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Orders names without regard to case: "abc" comes before "Abd", and a name before a longer one
// that starts with it. "Mod" and "mod" fall through to the byte order, so two different names
// never compare equal and the listing does not depend on the order the disk gives.
bool folded_less(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char x = fold(static_cast<unsigned char>(a[i]));
        unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b; // byte order among names equal after folding
}

// One line for each enabled entry, in list order. mods_load keeps one of these and mods_summary
// makes a fresh one, so comparing the two strings shows whether the lists have changed since
// loading.
std::string summary_of(const std::vector<ModListEntry> &mods, const std::vector<ModListEntry> &packs) {
    std::string s;
    for (const ModListEntry &e : mods)
        if (e.enabled && !e.root.empty())
            s += "mod:" + e.root + "\n";
    for (const ModListEntry &e : packs)
        if (e.enabled)
            s += e.name + "\n";
    return s;
}

// A document that came back empty from a file holding bytes was not read:
// saving it would replace every other setting with the lists alone.
bool unreadable_but_present(const IniFile &doc) {
    struct stat st;
    // A missing or empty file passes, so that a first save can create the settings.
    return doc.lines.empty() && ::stat(doc.path.c_str(), &st) == 0 && st.st_size > 0;
}

} // namespace

namespace mods_detail {

// The lock covers just the copy of the pointer; the caller then reads the paths without it.
std::shared_ptr<const Roots> roots() {
    ModsState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.roots;
}

// A failure to create the folder is not reported: the path comes back all the same, and listing it
// then gives nothing.
std::string user_folder_made(const char *relative) {
    std::string folder = roots()->user_root + relative;
    std::error_code ec;
    fs::create_directories(folder, ec);
    return folder;
}

bool entry_exists(const std::string &path) {
    std::error_code ec;
    // status follows symbolic links, so a link whose target is gone counts as absent.
    return fs::exists(fs::status(path, ec));
}

bool is_folder(const std::string &path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool is_regular(const std::string &path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The wanted extensions must be lower case and include the dot, because just the file's side is
// folded: "A.PNG" matches ".png", but nothing matches ".PNG". An empty list accepts any name.
bool has_extension(std::string_view file_name, const std::vector<std::string> &extensions) {
    if (extensions.empty())
        return true;
    size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    // Compared in place: the pack list runs this for every file of every pack.
    std::string_view ext = file_name.substr(dot);
    for (const std::string &want : extensions) {
        if (want.size() != ext.size())
            continue;
        size_t i = 0;
        while (i < ext.size() && fold(static_cast<unsigned char>(ext[i])) == static_cast<unsigned char>(want[i]))
            i++;
        if (i == ext.size())
            return true;
    }
    return false;
}

bool contains(const std::vector<std::string> &list, const std::string &name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Keeps the order of names. The set makes each lookup constant on average, so long lists do not
// cost a full search per name.
std::vector<std::string> names_not_listed(const std::vector<std::string> &names,
                                          const std::vector<std::string> &order) {
    std::unordered_set<std::string> listed(order.begin(), order.end());
    std::vector<std::string> out;
    for (const std::string &n : names)
        if (!listed.count(n))
            out.push_back(n);
    return out;
}

// The counterpart of names_not_listed: it keeps the saved order and leaves out names whose folder
// is gone.
std::vector<std::string> listed_names_present(const std::vector<std::string> &order,
                                              const std::vector<std::string> &names) {
    std::unordered_set<std::string> present(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string &n : order)
        if (present.count(n))
            out.push_back(n);
    return out;
}

// Writes both lists anew from the entries. A name that is not among them, such as that of a
// deleted mod, thereby leaves the settings.
void ListChoices::save(const std::vector<ModListEntry> &entries) const {
    std::vector<std::string> order, disabled;
    for (const ModListEntry &e : entries) {
        order.push_back(e.name);
        if (!e.enabled)
            disabled.push_back(e.name);
    }
    std::string path = roots()->settings_path;
    // Loaded afresh for each save, so that the other settings in the file are written back as they
    // now stand.
    IniFile doc = ini_load(path);
    bool saved = false;
    if (!unreadable_but_present(doc)) {
        ini_set_list(doc, section_, "order", order);
        ini_set_list(doc, section_, "disabled", disabled);
        saved = ini_save(doc);
    }
    if (!saved)
        std::fprintf(stderr, "kd: could not write %s\n", path.c_str());
}

// Works on its own copy of the entries. An unknown name changes no flag, but the lists are saved
// all the same.
void ListChoices::set_enabled(std::vector<ModListEntry> entries, const std::string &name, bool enabled) const {
    for (ModListEntry &e : entries)
        if (e.name == name)
            e.enabled = enabled;
    save(entries);
}

// Swaps two entries and does not shift those in between: moving A by 2 in A, B, C gives C, B, A.
// An unknown name or a target outside the list saves nothing.
void ListChoices::move(std::vector<ModListEntry> entries, const std::string &name, int delta) const {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ModListEntry &e) { return e.name == name; });
    if (it == entries.end())
        return;
    long long i = it - entries.begin();
    long long j = i + delta;
    if (j < 0 || j >= static_cast<long long>(entries.size()))
        return;
    std::swap(entries[size_t(i)], entries[size_t(j)]);
    save(entries);
}

} // namespace mods_detail

// Makes the path absolute, so that a later change of the working directory does not move the mod
// folders. Without a user root the current folder is used.
void mods_set_roots(const char *user_root, const char *settings_path, const char *program_folder) {
    auto r = std::make_shared<Roots>();
    std::string given = user_root ? user_root : "";
    std::error_code ec;
    fs::path abs = given.empty() ? fs::current_path(ec) : fs::absolute(given, ec);
    r->user_root = abs.lexically_normal().generic_string();
    // Callers append relative paths directly, so the slash has to be there.
    if (r->user_root.empty() || r->user_root.back() != '/')
        r->user_root += '/';
    r->settings_path = settings_path ? settings_path : "";
    r->program_folder = program_folder ? program_folder : "";
    // The record is complete before the lock is taken, and readers see either the old one or the
    // new one.
    ModsState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.roots = std::move(r);
}

std::string mods_game_folder() { return user_folder_made("mods/game/"); }

std::vector<std::string> mods_list_folders(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error code of its own, so that one entry that cannot be examined is skipped without
        // looking like a failed walk.
        std::error_code sec;
        if (it->is_directory(sec))
            names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends as if it were
    // done. The partial list is dropped, as mods would seem to be missing from it.
    if (ec)
        return {};
    std::sort(names.begin(), names.end(), folded_less);
    return names;
}

ModLists mods_read_lists(std::string_view section) {
    IniFile doc = ini_load(roots()->settings_path);
    ModLists lists;
    lists.order = ini_get_list(doc, section, "order");
    lists.disabled = ini_get_list(doc, section, "disabled");
    return lists;
}

std::string mods_find_root(const std::string &mod_folder) { return root_below(mod_folder, 3); }

// Mods that are not in the saved order come first, sorted by name, and the listed ones follow in
// their order. With folders A, B, C, D and the order C, A the result is B, D, C, A.
std::vector<ModListEntry> mods_game_list() {
    std::string base = mods_game_folder();
    std::vector<std::string> folders = mods_list_folders(base);
    ModLists lists = mods_read_lists("game_mods");
    std::vector<std::string> names = names_not_listed(folders, lists.order);
    std::vector<std::string> placed = listed_names_present(lists.order, folders);
    names.insert(names.end(), placed.begin(), placed.end());
    std::vector<ModListEntry> list;
    list.reserve(names.size());
    for (std::string &n : names) {
        ModListEntry e;
        e.root = mods_find_root(base + n + "/");
        // A mod is enabled unless the settings name it as disabled, so a newly added folder is
        // active without any entry.
        e.enabled = !contains(lists.disabled, n);
        // Moved out last, because the root and the enabled flag above still need the name.
        e.name = std::move(n);
        list.push_back(std::move(e));
    }
    return list;
}

void mods_save_mod_lists(const std::vector<ModListEntry> &entries) { ListChoices("game_mods").save(entries); }

void mods_set_mod_enabled(const std::string &name, bool enabled) {
    ListChoices("game_mods").set_enabled(mods_game_list(), name, enabled);
}

void mods_move_mod(const std::string &name, int delta) { ListChoices("game_mods").move(mods_game_list(), name, delta); }

bool mods_has_randomizer(const ModListEntry &entry) {
    return !entry.root.empty() && is_folder(entry.root + "romfs/actors/items/randomizerpowerup");
}

namespace {
// The pack loader mods_load calls; tests put a recorder in its place.
std::atomic<ModsLoadPackFn> g_load_pack{texpack_load_pack};
} // namespace

// Fills the active list and the loaded summary without a lock, so it has to finish before other
// threads read them. Mods are not opened here, just recorded by root, while the packs go to the
// loader one by one in list order.
void mods_load(bool no_packs) {
    ModsState &s = state();
    s.active.clear();
    std::vector<ModListEntry> mods = mods_game_list();
    bool randomizer = false;
    for (const ModListEntry &e : mods) {
        // A folder without a root stays visible in the list but has nothing to load.
        if (!e.enabled || e.root.empty())
            continue;
        std::fprintf(stderr, "kd: game mod %s\n", e.root.c_str());
        s.active.push_back(e.root);
        randomizer = randomizer || mods_has_randomizer(e);
    }
    mods_randomizer_active.exchange(randomizer ? 1 : 0);
    // Built even without packs: the loaded summary names the list's packs
    // when a command-line pack was loaded instead.
    std::vector<ModListEntry> packs = mods_pack_list();
    if (!no_packs)
        for (const ModListEntry &e : packs)
            if (e.enabled)
                (void)g_load_pack.load(std::memory_order_relaxed)(e.root.c_str());
    // Made from the lists that were just used and not read again, so it describes this load even
    // if the settings change right after.
    s.loaded_summary = summary_of(mods, packs);
}

void mods_start(bool texture_pack_given) { mods_load(texture_pack_given); }

void mods_test_reset() {
    ModsState &s = state();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Back to empty paths: until mods_set_roots is called again, the mod folders are relative
        // to the working directory.
        s.roots = std::make_shared<const Roots>();
    }
    s.active.clear();
    s.loaded_summary.clear();
    mods_randomizer_active.store(0);
    g_load_pack.store(texpack_load_pack);
}

void mods_test_set_load_pack(ModsLoadPackFn fn) { g_load_pack.store(fn ? fn : texpack_load_pack); }

const std::vector<std::string> &mods_active_list() { return state().active; }

const std::string &mods_loaded_summary() { return state().loaded_summary; }

// Reads the folders and the settings again on each call, unlike mods_loaded_summary.
std::string mods_summary() { return summary_of(mods_game_list(), mods_pack_list()); }

void mods_open_with_system(const std::string &target) { launcher_open_with_desktop(target); }

// A walk that fails part way returns the files counted so far, whereas a folder that cannot be
// opened gives 0.
size_t mods_count_files(const std::string &folder, const std::vector<std::string> &extensions) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return 0;
    size_t count = 0;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, so a file that cannot be examined is left out and the walk goes on.
        std::error_code sec;
        if (!it->is_regular_file(sec))
            continue;
        if (has_extension(it->path().filename().native(), extensions))
            count++;
    }
    return count;
}

// The mod is the active root the path lies in, when it lies in one.
void mods_report_unusable(const std::string &path, FileRead why) {
    // Any reason but too_large gets the second text, so callers should pass no other result than
    // these two.
    const char *what =
        why == FileRead::too_large ? "is too large" : "is not a regular file (a FIFO, a folder or a device?)";
    // Roots end in a slash, so "mods/a/" does not match a file in "mods/ab/". The path must be
    // longer than the root, which leaves a file name to print after it.
    for (const std::string &root : mods_active_list())
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
            std::fprintf(stderr, "kd: game mod %s: %s %s: read failed, going on without it\n", root.c_str(),
                         path.c_str() + root.size(), what);
            return;
        }
    std::fprintf(stderr, "kd: game mod file %s %s: read failed, going on without it\n", path.c_str(), what);
}

// Reports the two results that mean an unusable file. Others, such as a file that is not there, go
// back to the caller without a line, since a mod need not replace each file.
FileRead mods_read_file(const std::string &path, std::vector<uint8_t> &bytes, uint64_t max_bytes, bool whole) {
    const FileRead r = read_file_bytes(path.c_str(), max_bytes, whole, &bytes);
    if (r == FileRead::not_regular || r == FileRead::too_large)
        mods_report_unusable(path, r);
    return r;
}

std::string mods_read_text(const std::string &path) {
    // 8 << 20 bytes, which is 8 MiB.
    constexpr size_t kLimit = size_t(8) << 20;
    std::string text;
    // Summaries say nothing of what they cannot read: they are made again
    // each time the page is shown.
    (void)read_small_file(path.c_str(), kLimit, false, &text);
    return text;
}
