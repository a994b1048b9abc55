// Start-up's RomFS overlay: the game's tree read from the dump, the game
// mods' "romfs" and "romfs_ext" folders merged into it, new metadata laid
// out, and the result installed for the file service's reads.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

#include "services/gamefile.h"
#include "services/mods.h"
#include "services/patch_apply.h"
#include "services/romfs_overlay.h"
#include "services/romfs_overlay_internal.h"
#include "services/romfs_overlay_testing.h"

namespace fs = std::filesystem;

namespace {

// Made at start on the main thread, before any guest thread; never replaced
// while the game runs.
std::unique_ptr<ModdedRomFS> g_overlay;

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct HostEntry {
    std::string rel;  // "a/b/c"
    std::string full; // the host path
    fs::file_type type; // of the target, links followed
};

// One folder's names in byte order, so that the layout is the same on every
// run. False on a listing error other than a refused permission (which
// counts as an empty folder).
bool list_sorted(const std::string &folder, std::vector<std::string> &names) {
    names.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return ec == std::errc::permission_denied;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return false;
        names.push_back(it->path().filename().string());
    }
    if (ec)
        return false;
    std::sort(names.begin(), names.end());
    return true;
}

// Each directory before its contents; links into directories are not
// followed. False ends the walk.
template <typename Visit>
bool walk_host(const std::string &top, const std::string &rel, Visit &visit) {
    std::vector<std::string> names;
    if (!list_sorted(top + rel, names))
        return false;
    for (const std::string &name : names) {
        HostEntry e;
        e.rel = rel + name;
        e.full = top + e.rel;
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(e.full, ec);
        const bool link = !ec && fs::is_symlink(own);
        e.type = ec ? fs::file_type::unknown : own.type();
        if (link || ec) {
            const fs::file_status target = fs::status(e.full, ec);
            e.type = ec ? fs::file_type::not_found : target.type();
        }
        visit(e);
        if (!link && e.type == fs::file_type::directory && !walk_host(top, e.rel + "/", visit))
            return false;
    }
    return true;
}

// A FIFO, a device or a socket in a mod's folder is named and left out; a
// dangling link (not found) is left out without a word, as a missing file.
void report_if_special(const HostEntry &e) {
    if (e.type != fs::file_type::directory && e.type != fs::file_type::not_found &&
        e.type != fs::file_type::regular)
        mods_report_unusable(e.full, FileRead::not_regular);
}

std::string parent_path_of(const std::string &rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "/" : "/" + rel.substr(0, slash) + "/";
}

std::string name_of(const std::string &rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

void merge_romfs(ModdedRomFS &o, const std::string &folder) {
    auto visit = [&o](const HostEntry &e) {
        auto parent = o.dir_index.find(parent_path_of(e.rel));
        if (parent == o.dir_index.end())
            return;
        RomfsDirNode *dir = parent->second;
        if (e.type == fs::file_type::directory) {
            const std::string path = "/" + e.rel + "/";
            if (o.dir_index.count(path))
                return;
            auto node = std::make_unique<RomfsDirNode>();
            node->name = name_of(e.rel);
            node->path = path;
            node->parent = dir;
            o.dir_index[path] = node.get();
            dir->children.push_back(std::move(node));
            return;
        }
        if (e.type != fs::file_type::regular) {
            report_if_special(e);
            return;
        }
        // A size never read is no size: a file gone meanwhile is left out.
        std::error_code ec;
        const uintmax_t size = fs::file_size(e.full, ec);
        if (ec)
            return;
        const std::string path = "/" + e.rel;
        RomfsFileNode *file;
        auto found = o.file_index.find(path);
        if (found != o.file_index.end()) {
            file = found->second;
        } else {
            auto node = std::make_unique<RomfsFileNode>();
            node->name = name_of(e.rel);
            node->path = path;
            node->parent = dir;
            file = node.get();
            o.file_index[path] = file;
            dir->files.push_back(std::move(node));
        }
        file->source = RomfsFileSource::ModFile;
        file->host_path = e.full;
        file->patched.clear();
        file->size = size;
    };
    walk_host(folder, "", visit);
}

bool ends_with(const std::string &s, const char *tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The target's bytes as they are now; false when a game file's range lies
// outside level 3 (its size is then the dump's word, not worth allocating).
bool current_bytes(ModdedRomFS &o, const RomfsFileNode &f, std::vector<uint8_t> &bytes) {
    if (f.source == RomfsFileSource::Patched) {
        bytes = f.patched;
        return true;
    }
    if (f.source == RomfsFileSource::Game &&
        (f.game_data_offset > o.level3_size || o.level3_size - f.game_data_offset < f.size))
        return false;
    bytes.assign(f.size, 0);
    if (f.source == RomfsFileSource::ModFile) {
        std::vector<uint8_t> host;
        if (romfs_read_host_file(f.host_path, host))
            bytes = std::move(host);
    } else if (!romfs_overlay_read_game(o, f.game_data_offset, f.size, bytes.data())) {
        // What was read, or the zeros, stay.
    }
    return true;
}

void merge_romfs_ext(ModdedRomFS &o, const std::string &folder) {
    auto visit = [&o](const HostEntry &e) {
        if (e.type != fs::file_type::regular) {
            report_if_special(e);
            return;
        }
        const std::string p = "/" + e.rel;
        if (p.size() > 4 && ends_with(p, ".stub")) {
            const std::string target = p.substr(0, p.size() - 5);
            auto found = o.file_index.find(target);
            if (found == o.file_index.end()) {
                std::fprintf(stderr, "kd: romfs_ext: no file %s to remove\n", target.c_str());
                return;
            }
            RomfsFileNode *f = found->second;
            f->source = RomfsFileSource::Removed;
            f->size = 0;
            f->patched.clear();
            o.file_index.erase(found);
            return;
        }
        if (p.size() < 4)
            return;
        const std::string ext = p.substr(p.size() - 4);
        const std::string target = p.substr(0, p.size() - 4);
        if (ext != ".ips" && ext != ".bps") {
            std::fprintf(stderr, "kd: romfs_ext: unknown file %s\n", p.c_str());
            return;
        }
        auto found = o.file_index.find(target);
        if (found == o.file_index.end()) {
            std::fprintf(stderr, "kd: romfs_ext: no file %s to patch\n", target.c_str());
            return;
        }
        std::vector<uint8_t> patch;
        if (!romfs_read_host_file(e.full, patch))
            return;
        RomfsFileNode *f = found->second;
        std::vector<uint8_t> bytes;
        const bool fits = current_bytes(o, *f, bytes) &&
                          (ext == ".ips" ? patch_apply_ips(patch, bytes) : patch_apply_bps(patch, bytes));
        if (!fits) {
            std::fprintf(stderr, "kd: romfs_ext: %s does not fit %s\n", p.c_str(), target.c_str());
            return;
        }
        f->source = RomfsFileSource::Patched;
        f->size = bytes.size();
        f->patched = std::move(bytes);
    };
    walk_host(folder, "", visit);
}

} // namespace

bool romfs_read_host_file(const std::string &path, std::vector<uint8_t> &bytes) {
    return mods_read_file(path, bytes) == FileRead::ok;
}

ModdedRomFS *romfs_overlay_installed() { return g_overlay.get(); }

void romfs_overlay_test_reset() { g_overlay.reset(); }

int romfs_overlay_build(const char *dump_path, uint64_t romfs_offset, uint64_t romfs_size) {
    const std::vector<std::string> &mods = mods_active_list();
    bool needed = false;
    for (const std::string &root : mods)
        needed = needed || is_directory(root + "romfs") || is_directory(root + "romfs_ext");
    if (!needed)
        return 0;

    auto o = std::make_unique<ModdedRomFS>();
    o->game_file = gamefile_open(dump_path);
    o->level3_offset = romfs_offset;
    o->level3_size = romfs_size;
    uint8_t head[kRomfsHeaderSize] = {};
    if (!o->game_file || !romfs_overlay_read_game(*o, 0, sizeof head, head) || romfs_le32(head) != kRomfsHeaderSize) {
        std::fprintf(stderr, "kd: cannot read the RomFS for the game mods\n");
        return -1;
    }
    o->header = romfs_parse_header(head);

    o->root.parent = &o->root;
    romfs_overlay_walk(*o, o->root, 0);

    // The first mod of the list is merged last and wins.
    for (auto root = mods.rbegin(); root != mods.rend(); ++root) {
        if (is_directory(*root + "romfs"))
            merge_romfs(*o, *root + "romfs/");
        if (is_directory(*root + "romfs_ext"))
            merge_romfs_ext(*o, *root + "romfs_ext/");
    }

    if (!romfs_overlay_layout(*o)) {
        std::fprintf(stderr, "kd: cannot read the RomFS for the game mods\n");
        return -1;
    }
    std::fprintf(stderr, "kd: RomFS with the game mods: %llu bytes\n",
                 static_cast<unsigned long long>(o->metadata.size() + o->data_length));
    g_overlay = std::move(o);
    return 0;
}
