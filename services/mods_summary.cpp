// The one-line summaries of the overlay's MODS and TEXTURES pages, made from
// what lies on disk; nothing is cached and nothing is written.
#include "services/mods.h"
#include "services/mods_internal.h"

#include <filesystem>


namespace fs = std::filesystem;
using namespace mods_detail;

namespace {

std::string join(const std::vector<std::string> &parts) {
    std::string s;
    for (const std::string &p : parts) {
        if (!s.empty())
            s += ", ";
        s += p;
    }
    return s;
}

// The pack's own pack.json, else the shallowest one below it; among equals
// the smallest path, so the choice does not hang on the folder's order.
std::string pack_description_file(const std::string &folder) {
    if (is_regular(folder + "pack.json"))
        return folder + "pack.json";
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return {};
    std::string best;
    int best_depth = -1;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Once a pack.json is known at depth 2, folders at depth 2 are not entered, because
        // whatever lies in them is deeper and cannot win; folders at depth 0 and 1 still are. This
        // has to come before the continues below, or a folder would be entered before its name is
        // rejected.
        if (best_depth >= 0 && it.depth() >= best_depth)
            it.disable_recursion_pending();
        if (best_depth >= 0 && it.depth() > best_depth)
            continue;
        if (it->path().filename() != "pack.json")
            continue;
        std::error_code sec;
        if (!it->is_regular_file(sec))
            continue;
        std::string path = it->path().generic_string();
        // A shallower file wins whatever its path; the path decides only between files of equal
        // depth, so "a/pack.json" beats "b/pack.json".
        if (best_depth < 0 || it.depth() < best_depth || path < best) {
            best = path;
            best_depth = it.depth();
        }
    }
    return best;
}

} // namespace

std::string mods_count_text(uint64_t count, std::string_view singular, std::string_view plural) {
    if (count == 1)
        return "1 " + std::string(singular);
    std::string digits = std::to_string(count);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234 gets one
        // at i = 1, with three left. The test for i > 0 keeps 123 from becoming ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped + " " + std::string(plural);
}

bool mods_has_code_file(const std::string &root, const std::string &name) {
    return entry_exists(root + name) || entry_exists(root + "exefs/" + name);
}

std::string mods_describe_mod(const ModListEntry &entry) {
    if (entry.root.empty())
        return "no mod files found: a mod has romfs, exefs or a code patch";
    const std::string &root = entry.root;
    std::vector<std::string> parts;
    // The empty extension list counts every file, and a count of zero adds no part.
    if (size_t n = mods_count_files(root + "romfs", {}))
        parts.push_back(mods_count_text(n, "file", "files"));
    if (size_t n = mods_count_files(root + "romfs_ext", {".ips", ".bps"}))
        parts.push_back(mods_count_text(n, "file patch", "file patches"));
    if (size_t n = mods_count_files(root + "romfs_ext", {".stub"}))
        parts.push_back(mods_count_text(n, "file removed", "files removed"));
    if (mods_has_code_file(root, "code.bin"))
        parts.push_back("new game code");
    // One part even when both patch formats are there; it can stand beside "new game code".
    if (mods_has_code_file(root, "code.ips") || mods_has_code_file(root, "code.bps"))
        parts.push_back("code patch");
    if (entry_exists(root + "exheader.bin"))
        parts.push_back("exheader");
    if (parts.empty())
        return "changes nothing in the game";
    std::string joined = join(parts);
    std::string patcher = mods_read_text(root + "patcher.json");
    // A missing, unreadable or empty patcher.json all give empty text here, so the mod is then
    // described by its parts alone.
    if (patcher.empty())
        return joined;
    std::string seed = json_string_value(patcher, "GUI_MSG_NEW_FILE_CREATION");
    // With the value "X" and two parts this gives "Randovania seed X, for a new file: 12 files,
    // code patch"; without a value the "X" drops out.
    return (seed.empty() ? std::string("Randovania seed") : "Randovania seed " + seed) + ", for a new file: " + joined;
}

std::string mods_describe_pack(const ModListEntry &entry) {
    size_t images = mods_count_files(entry.root, image_extensions());
    std::string s = images > 0 ? mods_count_text(images, "texture", "textures") : "no textures found";
    if (entry.included)
        s += ", included with the game";
    std::string description = pack_description_file(entry.root);
    if (description.empty())
        return s;
    // If the file cannot be read, both lookups below return empty and the summary stays at the
    // count.
    std::string text = mods_read_text(description);
    std::string author = json_string_value(text, "author");
    std::string version = json_string_value(text, "version");
    if (!author.empty() && author != "citra")
        s += ", by " + author;
    // The comparison is exact: "1.0.0" is left out like a missing version, while "1.0" is shown as
    // ", v1.0".
    if (!version.empty() && version != "1.0.0")
        s += ", v" + version;
    return s;
}
