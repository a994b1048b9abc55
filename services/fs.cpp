/*
 * Serves the guest's fs:USER commands from host folders under the save root, one system data file
 * and the game dump's RomFS. fs_user_handle reads a command's words, does the work and writes the
 * reply over the same words. An archive handle is a slot index in the shared FsState:
 * fs_open_archive claims the slot, and path requests copy it out under the lock and call the host
 * without it. Guest paths into the save folders become text, are joined to the archive's root and
 * must pass a containment check before use. Opened files and folders become sessions with records
 * of their own.
 */
#include "services/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

#include "kernel/guest_memory.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_objects.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/fs_internal.h"
#include "services/fs_testing.h"
#include "services/service_table.h"
#include "services/sysdata.h"

namespace {

EnvSwitch s_save_dir{"TRV_SAVE_DIR"};

// Slot index of an open archive, or 0.
uint32_t archive_slot(uint32_t handle) {
    // Slot 0 is never handed out, so 0 can stand for both a bad handle and "none found".
    if (handle == 0 || handle >= kFsArchiveSlots)
        return 0;
    FsState &s = fs_state();
    std::lock_guard<std::mutex> l(s.lock);
    return s.archives[handle].id ? handle : 0;
}

// Returns a copy so that callers can make slow host calls without holding the lock.
FsArchive archive_copy(uint32_t slot) {
    FsState &s = fs_state();
    std::lock_guard<std::mutex> l(s.lock);
    return s.archives[slot];
}

// The emptied record is what fs_open_archive's search for id 0 takes as free. The index isn't
// tested here, so it has to come from archive_slot or from that search.
void free_slot(uint32_t slot) {
    FsState &s = fs_state();
    std::lock_guard<std::mutex> l(s.lock);
    s.archives[slot] = FsArchive{};
}

// UTF-16 units as UTF-8, stopping before the text would pass 507 bytes.
void utf16_text(uint32_t size, uint32_t address, char *out) {
    size_t n = 0;
    uint32_t units = size / 2;
    for (uint32_t i = 0; i < units; i++) {
        uint16_t u = 0;
        if (guest_copy_from(&u, address + 2 * i, 2) != 2 || u == 0)
            break;
        // Counting the bytes first keeps a character from being cut at the limit. 0x3042 needs 3:
        // E3 81 82.
        size_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (n + need > 507)
            break;
        if (need == 1) {
            out[n++] = char(u);
        } else if (need == 2) {
            out[n++] = char(0xC0 | (u >> 6));
            out[n++] = char(0x80 | (u & 0x3F));
        } else {
            out[n++] = char(0xE0 | (u >> 12));
            out[n++] = char(0x80 | ((u >> 6) & 0x3F));
            out[n++] = char(0x80 | (u & 0x3F));
        }
    }
    out[n] = '\0';
}

// A host path from an archive and a path text; false when the archive is
// no host folder, the text climbs out, the path does not fit or a link
// leads out of the save root's folder.
bool host_path(const FsArchive &a, const char *text, char *out, size_t size) {
    if (!fs_kind_folder(a.id) || fs_has_dotdot(text))
        return false;
    if (!fs_join(a.root, text, out, size))
        return false;
    // The text test alone can't see links, so the joined path is also checked against the host's
    // file system.
    return fs_host_path_contained(a.id, out);
}

// The archive and host path of a path request; 0 when both are fine, else
// the failure code given.
uint32_t request_path(uint32_t handle, uint32_t type, uint32_t size, uint32_t address, char *out,
                      size_t out_size, uint32_t bad_handle_result) {
    uint32_t slot = archive_slot(handle);
    if (!slot)
        return bad_handle_result;
    char text[kFsPathTextMax];
    fs_path_text(type, size, address, text);
    FsArchive a = archive_copy(slot);
    if (!host_path(a, text, out, out_size))
        return kFsResultNotFound;
    return 0;
}

uint32_t session_handle(ServiceEntry *entry, void *record) {
    KernelObject *o = kernel_object_new(kObjSession);
    o->service = entry;
    o->session_data = record;
    return kernel_handle_new(o);
}

// The leading dot keeps this record out of the clearing loop in format_save_data, which overwrites
// it afterwards.
std::string format_path() { return std::string(fs_save_root()) + "/savedata/.format"; }

void format_save_data(uint32_t blocks, uint32_t folders, uint32_t files, uint32_t duplicate) {
    std::string folder = std::string(fs_save_root()) + "/savedata";
    fs_make_folders(folder.c_str());
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string entry = folder + "/" + e->d_name;
            std::remove(entry.c_str());
        }
        closedir(d);
    }
    // Four little-endian words, the first in bytes: 128 blocks of 512 are stored as 65536.
    uint32_t info[4] = {blocks * 512u, folders, files, duplicate};
    uint8_t bytes[16];
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            bytes[i * 4 + b] = uint8_t(info[i] >> (8 * b));
    if (FILE *f = std::fopen(format_path().c_str(), "wb")) {
        std::fwrite(bytes, 1, sizeof bytes, f);
        std::fclose(f);
    }
    std::fprintf(stderr, "svc: fs: save data formatted (%u blocks, %u folders, %u files)\n", blocks, folders,
                 files);
}

// Reads back the 16 bytes format_save_data wrote. The id must be taken from cmd[1] before the
// result goes there.
void format_info(uint32_t *cmd) {
    uint32_t id = cmd[1];
    FILE *f = id == kFsArchiveSaveData ? std::fopen(format_path().c_str(), "rb") : nullptr;
    if (!f) {
        cmd[0] = 0x08450040;
        cmd[1] = kFsResultNotFormatted;
        return;
    }
    uint8_t bytes[16] = {};
    size_t got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    // Reply headers hold the command id in the upper half and the word count times 0x40 below:
    // 0x140 is five, the result and four values.
    cmd[0] = 0x08450140;
    cmd[1] = got < sizeof bytes ? kFsResultNotFormatted : 0;
    for (int i = 0; i < 4; i++)
        cmd[2 + i] = uint32_t(bytes[i * 4]) | uint32_t(bytes[i * 4 + 1]) << 8 |
                     uint32_t(bytes[i * 4 + 2]) << 16 | uint32_t(bytes[i * 4 + 3]) << 24;
}

void create_file(uint32_t *cmd) {
    char path[1600];
    uint32_t result = request_path(cmd[2], cmd[4], cmd[5], cmd[10], path, sizeof path, kFsResultBadArchive);
    uint64_t size = fs_u64_at(cmd, 7);
    if (result == 0) {
        struct stat st;
        // lstat sees a link itself, so a dangling one counts as existing; the x mode then refuses
        // a file that appears between the two calls.
        if (lstat(path, &st) == 0) {
            result = kFsResultExists;
        } else if (FILE *f = std::fopen(path, "wxb")) {
            // Writing the last byte alone sets the length: for 1000, one zero at offset 999. Size
            // 0 must skip this, or size - 1 would wrap.
            if (size > 0 && size <= uint64_t(LLONG_MAX) && fseeko(f, off_t(size - 1), SEEK_SET) == 0)
                std::fputc(0, f);
            std::fclose(f);
        } else {
            result = kFsResultBadArchive;
        }
        kernel_trace("fs: CreateFile %s -> %x", path, result);
    }
    cmd[0] = 0x08080040;
    cmd[1] = result;
}

void open_folder(uint32_t *cmd) {
    char path[1200];
    uint32_t result = request_path(cmd[1], cmd[3], cmd[4], cmd[6], path, sizeof path, kFsResultNotFound);
    uint32_t handle = 0;
    if (result == 0) {
        DIR *d = opendir(path);
        if (d) {
            FsOpenDir *rec = new FsOpenDir{};
            rec->dir = d;
            std::snprintf(rec->path, sizeof rec->path, "%s", path);
            handle = session_handle(&fs_dir_entry, rec);
        } else {
            result = kFsResultNotFound;
        }
    }
    cmd[0] = 0x080B0042;
    cmd[1] = result;
    cmd[2] = 0x10;
    cmd[3] = handle;
}

} // namespace

ServiceEntry fs_file_entry = {"fs:file", fs_file_handle};
ServiceEntry fs_dir_entry = {"fs:dir", fs_dir_handle};

// Made on first use and never destroyed, so code that runs during exit can still take its lock.
FsState &fs_state() {
    static FsState *s = new FsState{};
    return *s;
}

bool fs_save_dir_set() { return env_switch_set(s_save_dir); }

void fs_save_dir_default(const char *folder) { env_switch_put(s_save_dir, folder); }

const char *fs_save_root() {
    const char *t = env_switch_text(s_save_dir);
    return t ? t : "save";
}

// Null means no host folder, which makes host_path refuse. The two extdata kinds share one folder,
// so only the path text tells them apart.
const char *fs_kind_folder(uint32_t id) {
    switch (id) {
    case kFsArchiveSaveData:
        return "savedata";
    case kFsArchiveExtData:
    case kFsArchiveSharedExtData:
        return "extdata";
    case kFsArchiveSdmc:
        return "sdmc";
    default:
        return nullptr;
    }
}

// Only a whole component counts: "a/../b" is caught, while "a..b" and "..." pass.
bool fs_has_dotdot(const char *text) {
    for (const char *p = text; *p;) {
        const char *end = std::strchr(p, '/');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

bool fs_join(const char *root, const char *text, char *out, size_t size) {
    const char *sep = text[0] == '/' ? "" : "/";
    int n = std::snprintf(out, size, "%s%s%s", root, sep, text);
    // snprintf's return is the full length wanted, so a cut path shows as n >= size.
    return n >= 0 && size_t(n) < size;
}

bool fs_path_under(const char *base, const char *path) {
    size_t n = std::strlen(base);
    while (n > 1 && base[n - 1] == '/')
        n--;
    if (n == 0 || std::strncmp(base, path, n) != 0)
        return false;
    const char *rest = path + n;
    // The prefix has to end at a component: base "/s/save" takes "/s/save/a" but not "/s/save2".
    // Base "/" already has its slash in the prefix, so a name may follow directly.
    if (*rest != '\0' && *rest != '/' && !(n == 1 && base[0] == '/'))
        return false;
    return !fs_has_dotdot(rest);
}

bool fs_host_path_contained(uint32_t id, const char *path) {
    const char *kind = fs_kind_folder(id);
    if (!kind)
        return false;
    std::string base = std::string(fs_save_root()) + "/" + kind;
    char real_base[PATH_MAX];
    // realpath fails for a missing base, which refuses the path; this is why fs_open_archive makes
    // the folders first.
    if (!realpath(base.c_str(), real_base))
        return false;
    // A link as the last component, dangling or not, is refused: a dangling
    // one would pass the walk below and then be created through.
    struct stat last {};
    if (lstat(path, &last) == 0 && S_ISLNK(last.st_mode))
        return false;
    // The deepest part of the path that exists decides where it leads; the
    // rest does not exist yet, so no link can hide in it.
    std::string probe = path;
    char real[PATH_MAX];
    // With save/savedata present and "a" missing, save/savedata/a/b fails twice with ENOENT, is
    // cut to save/savedata and resolves there.
    for (;;) {
        if (realpath(probe.c_str(), real))
            return fs_path_under(real_base, real);
        // Only a missing name may be cut off; a link loop or denied access refuses the path. errno
        // has to be read before another call can change it.
        if (errno != ENOENT)
            return false;
        size_t cut = probe.find_last_of('/');
        if (cut == std::string::npos || cut == 0)
            return false;
        probe.resize(cut);
    }
}

// Makes each parent in turn, then the whole: "a/b/c" gives a, a/b, a/b/c. Results are ignored
// since mkdir also fails for a folder that exists, so a real failure shows only when the path is
// used.
void fs_make_folders(const char *path) {
    std::string p = path;
    for (size_t i = 1; i < p.size(); i++) {
        if (p[i] == '/') {
            p[i] = '\0';
            mkdir(p.c_str(), 0755);
            p[i] = '/';
        }
    }
    if (!p.empty())
        mkdir(p.c_str(), 0755);
}

// Type 3 is plain bytes, 4 is UTF-16 and 2 is binary, written as hex so that it can name a folder;
// other types give empty text. Callers pass a buffer of kFsPathTextMax bytes.
void fs_path_text(uint32_t type, uint32_t size, uint32_t address, char *out) {
    out[0] = '\0';
    if (type == 3) {
        uint32_t n = size < kFsPathTextMax - 1 ? size : kFsPathTextMax - 1;
        char buf[kFsPathTextMax] = {};
        uint64_t got = guest_copy_from(buf, address, n);
        buf[got] = '\0';
        std::memcpy(out, buf, std::strlen(buf) + 1);
    } else if (type == 4) {
        utf16_text(size, address, out);
    } else if (type == 2) {
        // 255 bytes make 510 digits and a terminator; 0x1F becomes "1f".
        uint32_t n = size < 255 ? size : 255;
        uint8_t bytes[255];
        uint64_t got = guest_copy_from(bytes, address, n);
        static const char digits[] = "0123456789abcdef";
        for (uint64_t i = 0; i < got; i++) {
            out[2 * i] = digits[bytes[i] >> 4];
            out[2 * i + 1] = digits[bytes[i] & 15];
        }
        out[2 * got] = '\0';
    }
}

// Claims a slot under the lock by setting its id, lets go for the guest and host work, then locks
// again to store the root. A failure after the claim must free the slot or it stays taken. The
// handle given out is the slot index itself.
uint32_t fs_open_archive(uint32_t id, uint32_t path_type, uint32_t path_size, uint32_t path_address,
                         uint32_t *handle) {
    *handle = 0;
    FsState &s = fs_state();
    uint32_t slot = 0;
    {
        std::lock_guard<std::mutex> l(s.lock);
        for (uint32_t i = 1; i < kFsArchiveSlots && !slot; i++)
            if (s.archives[i].id == 0)
                slot = i;
        if (!slot)
            return kFsResultUnsupported;
        s.archives[slot] = FsArchive{};
        s.archives[slot].id = id;
    }
    char root[kFsRootMax] = {};
    bool supported = true;
    // The first 8 bytes of the binary path are the title id, and one title is served. Its root is
    // the path of a file, not of a folder, and fs_open_file opens it as it is.
    if (id == kFsArchiveSystemTitle && path_type == 2 && path_size >= 8) {
        uint64_t title = 0;
        guest_copy_from(&title, path_address, 8);
        if (title == kFsBadWordListTitle && sysdata_path(kFsBadWordListFile, root, sizeof root)) {
            kernel_trace("fs: OpenArchive NCCH %016llx -> %s", (unsigned long long)title, root);
            std::lock_guard<std::mutex> l(s.lock);
            std::memcpy(s.archives[slot].root, root, sizeof root);
            *handle = slot;
            return 0;
        }
        free_slot(slot);
        std::fprintf(stderr, "svc: fs: system title %016llx not available\n", (unsigned long long)title);
        return kFsResultBadArchive;
    } else if (id == kFsArchiveRomfs) {
        // The root stays empty: files come from the dump.
    } else if (const char *kind = fs_kind_folder(id)) {
        char text[kFsPathTextMax];
        fs_path_text(path_type, path_size, path_address, text);
        // Tested before the folders are made, since a climbing text would create them outside the
        // archive's folder.
        if (fs_has_dotdot(text)) {
            free_slot(slot);
            return kFsResultUnsupported;
        }
        std::snprintf(root, sizeof root, "%s/%s%s%s", fs_save_root(), kind, text[0] ? "/" : "", text);
        fs_make_folders(root);
    } else {
        supported = false;
    }
    if (!supported) {
        free_slot(slot);
        uint8_t bytes[32] = {};
        uint32_t shown = path_size < 32 ? path_size : 32;
        shown = uint32_t(guest_copy_from(bytes, path_address, shown));
        char line[256];
        int n = std::snprintf(line, sizeof line, "svc: fs: archive id %#x not supported (path type %u, %u bytes:",
                              id, path_type, path_size);
        for (uint32_t i = 0; i < shown && n > 0 && size_t(n) < sizeof line; i++)
            n += std::snprintf(line + n, sizeof line - size_t(n), " %02x", bytes[i]);
        std::fprintf(stderr, "%s)\n", line);
        return kFsResultUnsupported;
    }
    {
        std::lock_guard<std::mutex> l(s.lock);
        std::memcpy(s.archives[slot].root, root, sizeof root);
    }
    kernel_trace("fs: OpenArchive id=%x -> %d root=%s", id, int(slot), root[0] ? root : "(romfs)");
    *handle = slot;
    return 0;
}

// Opens from one of three sources: the system title's single file, the RomFS or a host folder. The
// record is filled on the stack and copied to the heap at the end, so the early returns have no
// record to free.
uint32_t fs_open_file(uint32_t archive, uint32_t path_type, uint32_t path_size, uint32_t path_address,
                      uint32_t flags, uint32_t *handle) {
    *handle = 0;
    uint32_t slot = archive_slot(archive);
    if (!slot)
        return kFsResultBadArchive;
    FsArchive a = archive_copy(slot);
    char text[kFsPathTextMax];
    fs_path_text(path_type, path_size, path_address, text);
    if (fs_has_dotdot(text))
        return kFsResultNotFound;
    FsOpenFile rec{};
    // Bit 1 of flags asks for writing; bit 2, tested below, asks for a missing file to be created.
    rec.write = (flags >> 1) & 1;
    if (a.id == kFsArchiveSystemTitle) {
        rec.file = std::fopen(a.root, "rb");
        if (!rec.file)
            return kFsResultNotFound;
        std::snprintf(rec.path, sizeof rec.path, "%s", a.root);
    } else if (a.id == kFsArchiveRomfs) {
        if (!g_game_start.game_file) {
            std::fprintf(stderr, "svc: fs: cannot open the RomFS in %s\n",
                         g_game_start.dump_path[0] ? g_game_start.dump_path : "(no dump)");
            return kFsResultNotFound;
        }
        rec.romfs = 1;
        rec.open = 1;
    } else {
        if (!host_path(a, text, rec.path, sizeof rec.path))
            return kFsResultNotFound;
        rec.file = std::fopen(rec.path, rec.write ? "r+b" : "rb");
        if (!rec.file && (flags & 4)) {
            // Created without truncating: a save whose first open failed for
            // another reason must keep its bytes.
            int fd = ::open(rec.path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            // O_NOFOLLOW makes the open fail if the last component has become a link since
            // host_path looked. fdopen takes over the descriptor only on success.
            if (fd >= 0) {
                rec.file = fdopen(fd, "r+b");
                if (!rec.file)
                    ::close(fd);
            }
        }
        kernel_trace("fs: OpenFile %s flags=%x -> %s", rec.path, flags, rec.file ? "ok" : "not found");
        if (!rec.file)
            return kFsResultNotFound;
        rec.open = 1;
    }
    *handle = session_handle(&fs_file_entry, new FsOpenFile(rec));
    return 0;
}

// Requests and replies share cmd, so an argument has to be read before its word is overwritten.
// The upper half of cmd[0] is the command id.
void fs_user_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x0801:
    case 0x080D:
    case 0x0839:
    case 0x083F:
        cmd[0] = id << 16 | 0x40;
        cmd[1] = 0;
        break;
    case 0x0802: {
        uint32_t handle = 0;
        uint32_t result = fs_open_file(cmd[2], cmd[4], cmd[5], cmd[9], cmd[6], &handle);
        cmd[0] = 0x08020042;
        cmd[1] = result;
        cmd[2] = 0x10;
        cmd[3] = handle;
        break;
    }
    case 0x0803: {
        uint32_t slot = 0, handle = 0;
        uint32_t result = fs_open_archive(cmd[2], cmd[3], cmd[4], cmd[10], &slot);
        if (result == 0) {
            result = fs_open_file(slot, cmd[5], cmd[6], cmd[12], cmd[7], &handle);
            // The archive was needed just to reach the file, whose record doesn't refer to the
            // slot, so the slot can go whether or not the open worked.
            free_slot(slot);
        }
        cmd[0] = 0x08030042;
        cmd[1] = result;
        cmd[2] = 0x10;
        cmd[3] = handle;
        break;
    }
    case 0x0804:
    case 0x0806: {
        char path[1600];
        uint32_t result = request_path(cmd[2], cmd[4], cmd[5], cmd[7], path, sizeof path, kFsResultNotFound);
        // rmdir takes only empty folders; a failure of either call is reported as not found.
        if (result == 0 && (id == 0x0804 ? unlink(path) : rmdir(path)) != 0)
            result = kFsResultNotFound;
        cmd[0] = id << 16 | 0x40;
        cmd[1] = result;
        break;
    }
    case 0x0808:
        create_file(cmd);
        break;
    case 0x0809: {
        char path[1600];
        uint32_t result = request_path(cmd[2], cmd[4], cmd[5], cmd[8], path, sizeof path, kFsResultNotFound);
        // A folder that already exists counts as made.
        if (result == 0 && mkdir(path, 0755) != 0 && errno != EEXIST)
            result = kFsResultNotFound;
        cmd[0] = 0x08090040;
        cmd[1] = result;
        break;
    }
    case 0x080B:
        open_folder(cmd);
        break;
    case 0x080C: {
        uint32_t handle = 0;
        uint32_t result = fs_open_archive(cmd[1], cmd[2], cmd[3], cmd[5], &handle);
        cmd[0] = 0x080C00C0;
        cmd[1] = result;
        // The handle goes out as two words, the upper one 0; later requests have only the lower
        // one read.
        cmd[2] = handle;
        cmd[3] = 0;
        break;
    }
    case 0x080E:
        // The test keeps free_slot inside the array; an unknown handle is answered with success
        // too.
        if (archive_slot(cmd[1]))
            free_slot(cmd[1]);
        cmd[0] = 0x080E0040;
        cmd[1] = 0;
        break;
    case 0x080F: {
        std::string folder = std::string(fs_save_root()) + "/savedata";
        fs_make_folders(folder.c_str());
        cmd[0] = 0x080F0040;
        cmd[1] = 0;
        break;
    }
    case 0x0812:
        cmd[0] = 0x08120080;
        cmd[1] = 0;
        cmd[2] = 0x10000000;
        cmd[3] = 0;
        break;
    case 0x0817:
    case 0x0818:
        cmd[0] = id << 16 | 0x80;
        cmd[1] = 0;
        cmd[2] = 0;
        break;
    case 0x0845:
        format_info(cmd);
        break;
    case 0x084C: {
        uint32_t result = 0;
        if (cmd[1] == kFsArchiveSaveData) {
            format_save_data(cmd[4], cmd[5], cmd[6], cmd[9] & 0xFF);
        } else {
            std::fprintf(stderr, "svc: fs: FormatSaveData of archive %#x not supported\n", cmd[1]);
            result = kFsResultUnsupported;
        }
        cmd[0] = 0x084C0040;
        cmd[1] = result;
        break;
    }
    case 0x0862: {
        FsState &s = fs_state();
        std::lock_guard<std::mutex> l(s.lock);
        // Kept so that 0x0863 can return it; no other command here reads it.
        s.priority = cmd[1];
        cmd[0] = 0x08620040;
        cmd[1] = 0;
        break;
    }
    case 0x0863: {
        FsState &s = fs_state();
        std::lock_guard<std::mutex> l(s.lock);
        cmd[0] = 0x08630080;
        cmd[1] = 0;
        cmd[2] = s.priority;
        break;
    }
    default:
        std::fprintf(stderr, "svc: unhandled fs:USER command %08x (replying success)\n", cmd[0]);
        cmd[0] = id << 16 | 0x40;
        cmd[1] = 0;
        break;
    }
}

// Maps a session entry's name back to its static entry; null for no name or an unknown one.
ServiceEntry *fs_session_entry(const char *name) {
    if (!name)
        return nullptr;
    if (std::strcmp(name, fs_file_entry.name) == 0)
        return &fs_file_entry;
    if (std::strcmp(name, fs_dir_entry.name) == 0)
        return &fs_dir_entry;
    return nullptr;
}

// Files and folders already open keep their sessions, and the save root stays as set.
void fs_test_reset() {
    FsState &s = fs_state();
    std::lock_guard<std::mutex> l(s.lock);
    for (FsArchive &a : s.archives)
        a = FsArchive{};
    s.priority = 0;
}

// Past the last slot the answer is an empty archive, since archive_copy doesn't test its index.
FsArchive fs_test_archive(uint32_t slot) { return slot < kFsArchiveSlots ? archive_copy(slot) : FsArchive{}; }
