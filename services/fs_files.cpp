// File and folder sessions of the file service, and their save-state records.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>

#include "kernel/kernel.h"
#include "main/game_start.h"
#include "services/fs.h"
#include "services/fs_internal.h"
#include "services/gamefile.h"
#include "services/romfs_overlay.h"
#include "services/service_table.h"
#include "services/sysdata.h"

namespace {

// First word of a saved session record. fs_session_state_check and fs_session_state_load pick the
// length of the path that follows by it, so changing a value breaks existing states.
constexpr uint32_t kKindFile = 1;
constexpr uint32_t kKindDir = 2;

// Null for a missing session or one of another kind. The service pointer is what proves the type
// of session_data, so the cast must stay behind this test; callers accept the null.
FsOpenFile *file_record(KernelObject *session) {
    if (!session || session->service != &fs_file_entry)
        return nullptr;
    return static_cast<FsOpenFile *>(session->session_data);
}

FsOpenDir *dir_record(KernelObject *session) {
    if (!session || session->service != &fs_dir_entry)
        return nullptr;
    return static_cast<FsOpenDir *>(session->session_data);
}

// A RomFS session counts as open until Close; a host one while it has a file.
bool file_open(const FsOpenFile *f) { return f && (f->romfs ? f->open != 0 : f->file != nullptr); }

// Returns the bytes delivered and sets *descriptor_length for the reply: the requested size with
// an overlay, else the length cut to the end of the RomFS. With a 1000-byte RomFS, offset 900 and
// size 200 give 100, and offset 1200 is pulled back to 1000 and gives 0.
uint64_t romfs_read(uint64_t offset, uint32_t size, uint32_t buffer, uint64_t *descriptor_length) {
    uint64_t length = guest_range_clamp(buffer, size);
    uint8_t *dst = guest_base + buffer;
    uint64_t n = 0;
    if (romfs_overlay_active()) {
        *descriptor_length = size;
        guest_memory_changed(buffer, uint32_t(length));
        n = romfs_read_hook(offset, length, dst);
    } else {
        uint64_t total = g_game_start.romfs_size;
        if (offset > total)
            offset = total;
        uint64_t len = total - offset < length ? total - offset : length;
        *descriptor_length = len;
        guest_memory_changed(buffer, uint32_t(len));
        // A failed dump read is reported and counts as 0 bytes, while the descriptor keeps the
        // length that was tried.
        if (len > 0 && gamefile_read(g_game_start.game_file, g_game_start.romfs_offset + offset, dst, len) != 0) {
            romfs_report_failed_read(offset, len);
            n = 0;
        } else {
            n = len;
        }
    }
    romfs_trace_where(offset, n);
    return n;
}

// Flushes first because fstat sees what has reached the host file, not bytes still in the stdio
// buffer. A failure of either call reads as size 0.
uint64_t host_size(FILE *f) {
    struct stat st;
    if (std::fflush(f) != 0 || fstat(fileno(f), &st) != 0)
        return 0;
    return uint64_t(st.st_size);
}

// The reply goes into the same words the request came in, so all arguments are copied out first. A
// closed or missing file answers success with 0 bytes.
void file_read(FsOpenFile *f, uint32_t *cmd) {
    uint64_t offset = fs_u64_at(cmd, 1);
    uint32_t size = cmd[3];
    uint32_t buffer = cmd[5];
    uint64_t descriptor_length = size;
    uint64_t n = 0;
    if (file_open(f)) {
        if (f->romfs) {
            n = romfs_read(offset, size, buffer, &descriptor_length);
        } else if (offset <= uint64_t(INT64_MAX) && fseeko(f->file, off_t(offset), SEEK_SET) == 0) {
            // The offset test above keeps the value within a signed off_t. The length is cut to
            // what guest memory holds from `buffer` on, so fread stays inside it.
            uint64_t length = guest_range_clamp(buffer, size);
            guest_memory_changed(buffer, uint32_t(length));
            n = std::fread(guest_base + buffer, 1, length, f->file);
            // fseeko drops the end-of-file mark but not the error mark, which would otherwise stay
            // on the FILE after a failed read.
            std::clearerr(f->file);
        }
    }
    cmd[0] = 0x08020082;
    cmd[1] = 0;
    cmd[2] = uint32_t(n);
    // The length sits above the low four bits: 0x200 bytes give 0x200C.
    cmd[3] = uint32_t(descriptor_length << 4) | 0xC;
    cmd[4] = buffer;
}

// The RomFS refuses with kFsResultUnsupported, while a closed file or a failed seek answers
// success with 0 bytes. The buffer address is in word 6 here, not word 5 as in file_read.
void file_write(FsOpenFile *f, uint32_t *cmd) {
    uint64_t offset = fs_u64_at(cmd, 1);
    uint32_t size = cmd[3];
    uint32_t buffer = cmd[6];
    uint32_t result = 0;
    uint64_t n = 0;
    if (file_open(f)) {
        if (f->romfs) {
            result = kFsResultUnsupported;
        } else if (offset <= uint64_t(INT64_MAX) && fseeko(f->file, off_t(offset), SEEK_SET) == 0) {
            uint64_t length = guest_range_clamp(buffer, size);
            n = std::fwrite(guest_base + buffer, 1, length, f->file);
            // Hands the bytes to the host at once, so other handles on the same file see them. The
            // fseeko before each transfer also meets C's rule that a FILE is repositioned between
            // writing and reading.
            std::fflush(f->file);
            std::clearerr(f->file);
        }
    }
    cmd[0] = 0x08030082;
    cmd[1] = result;
    cmd[2] = uint32_t(n);
    cmd[3] = (size << 4) | 0xA;
    cmd[4] = buffer;
}

uint64_t file_size(FsOpenFile *f) {
    if (!file_open(f))
        return 0;
    // An active overlay can change the size of the RomFS, so its own figure replaces the dump's.
    if (f->romfs)
        return romfs_overlay_active() ? romfs_overlay_size() : g_game_start.romfs_size;
    return host_size(f->file);
}

// Writes one 552-byte entry; false when it does not fit below 2^32.
bool write_entry(uint32_t at, const char *folder, const char *name) {
    // Zeroed so that unset fields read as 0 and the name ends itself: 261 units of two bytes fill
    // bytes 0 to 521, and the next unit stays 0.
    uint8_t e[kFsDirEntryBytes] = {};
    size_t n = std::strlen(name);
    if (n > 261)
        n = 261;
    for (size_t i = 0; i < n; i++)
        e[2 * i] = uint8_t(name[i]);
    std::string full = std::string(folder) + "/" + name;
    struct stat st;
    // When stat fails, the entry still goes out, with the folder flag and size left at 0.
    if (stat(full.c_str(), &st) == 0) {
        e[540] = S_ISDIR(st.st_mode) ? 1 : 0;
        uint32_t low = uint32_t(uint64_t(st.st_size));
        std::memcpy(e + 544, &low, 4);
    }
    return guest_copy_to(at, e, sizeof e) == sizeof e;
}

// Compares with the path sysdata_path gives now, so a saved path from another location does not
// match.
bool is_bad_word_list(const char *path) {
    char found[kFsRootMax];
    return sysdata_path(kFsBadWordListFile, found, sizeof found) && std::strcmp(found, path) == 0;
}

// The host-folder archive kind whose folder holds the path; 0 for none. A
// state file is outside input: nothing else is opened again.
uint32_t kind_of_path(const char *path) {
    // This compares text only. Callers pass the id on to fs_host_path_contained, which also
    // follows symbolic links.
    const uint32_t ids[] = {kFsArchiveSaveData, kFsArchiveExtData, kFsArchiveSdmc};
    for (uint32_t id : ids) {
        std::string base = std::string(fs_save_root()) + "/" + fs_kind_folder(id);
        if (fs_path_under(base.c_str(), path))
            return id;
    }
    return 0;
}

void could_not_reopen(const char *what) { std::fprintf(stderr, "state: %s could not be opened again\n", what); }

// Reads the path before any decision, so the reader ends at the same place for every outcome. The
// result is never null: a file that cannot be opened gives a closed record.
FsOpenFile *load_file_record(uint32_t romfs, uint32_t write, uint32_t open, StateReader *r) {
    FsOpenFile *f = new FsOpenFile{};
    state_read(r, f->path, sizeof f->path);
    // The state's bytes may hold no terminator, and the string calls below need one.
    f->path[sizeof f->path - 1] = '\0';
    f->romfs = romfs ? 1 : 0;
    f->write = write ? 1 : 0;
    if (f->romfs) {
        f->path[0] = '\0';
        f->open = open ? 1 : 0;
        if (f->open && !g_game_start.game_file)
            could_not_reopen("the RomFS");
        return f;
    }
    if (!open)
        return f;
    // Matched by its exact path instead of by a save folder, and opened for reading whatever the
    // saved write flag says.
    if (is_bad_word_list(f->path)) {
        f->file = std::fopen(f->path, "rb");
    } else {
        // "r+b" neither creates nor empties the file, so one deleted since the save stays missing
        // and one still there keeps its contents.
        uint32_t kind = kind_of_path(f->path);
        if (kind && fs_host_path_contained(kind, f->path))
            f->file = std::fopen(f->path, f->write ? "r+b" : "rb");
    }
    if (f->file)
        f->open = 1;
    else
        could_not_reopen(f->path);
    return f;
}

FsOpenDir *load_dir_record(uint32_t open, StateReader *r) {
    FsOpenDir *d = new FsOpenDir{};
    state_read(r, d->path, sizeof d->path);
    d->path[sizeof d->path - 1] = '\0';
    // The record holds no read position, so a reopened folder lists from its start. If the checks
    // or opendir fail, dir stays null and reads give 0 entries.
    if (open) {
        uint32_t kind = kind_of_path(d->path);
        if (kind && fs_host_path_contained(kind, d->path))
            d->dir = opendir(d->path);
    }
    return d;
}

// A record that a load replaces lets go of its host object.
void release_old(KernelObject *session) {
    if (FsOpenFile *f = file_record(session)) {
        if (f->file)
            std::fclose(f->file);
        f->file = nullptr;
        f->open = 0;
    } else if (FsOpenDir *d = dir_record(session)) {
        if (d->dir)
            closedir(d->dir);
        d->dir = nullptr;
    }
}

// Whether a saved archive slot may be used again under the current roots.
bool archive_ok(const FsArchive &a) {
    // A free slot passes, a RomFS slot must have an empty root, and the system title must name the
    // bad word list. Any other id needs a host folder.
    if (a.id == 0)
        return true;
    if (a.id == kFsArchiveRomfs)
        return a.root[0] == '\0';
    if (a.id == kFsArchiveSystemTitle)
        return is_bad_word_list(a.root);
    const char *kind = fs_kind_folder(a.id);
    if (!kind)
        return false;
    // For id 4 and the save root "save" the base is "save/savedata". "save/savedata2/x" is
    // refused, since whole components are compared.
    std::string base = std::string(fs_save_root()) + "/" + kind;
    return fs_path_under(base.c_str(), a.root);
}

// Slot 0 is never an archive; a slot the current roots do not allow is
// dropped, so a crafted state cannot point the game at any host path.
bool slot_ok(uint32_t i, const FsArchive &a) { return !(i == 0 && a.id != 0) && archive_ok(a); }

} // namespace

// The command id is the upper half of the header word, so 0x0803xxxx selects the write. `f` may be
// null here; the helpers and the cases below test for it.
void fs_file_handle(GuestThread *, uint32_t *cmd, KernelObject *session) {
    FsOpenFile *f = file_record(session);
    uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x0802:
        file_read(f, cmd);
        break;
    case 0x0803:
        file_write(f, cmd);
        break;
    case 0x0804: {
        uint64_t size = file_size(f);
        cmd[0] = 0x080400C0;
        cmd[1] = 0;
        cmd[2] = uint32_t(size);
        cmd[3] = uint32_t(size >> 32);
        break;
    }
    case 0x0805: {
        uint64_t size = fs_u64_at(cmd, 1);
        if (file_open(f) && !f->romfs && size <= uint64_t(INT64_MAX)) {
            // Bytes still buffered would otherwise be written after the cut and could lengthen the
            // file again.
            std::fflush(f->file);
            if (ftruncate(fileno(f->file), off_t(size)) != 0) {
                // The game sees success either way; the next size query tells.
            }
        }
        cmd[0] = 0x08050040;
        cmd[1] = 0;
        break;
    }
    // The record stays with the session, marked closed. Later commands then find no open file, and
    // a second Close has nothing to close.
    case 0x0808:
        if (f) {
            if (f->file)
                std::fclose(f->file);
            f->file = nullptr;
            f->open = 0;
        }
        cmd[0] = 0x08080040;
        cmd[1] = 0;
        break;
    case 0x0809:
        if (f && f->file)
            std::fflush(f->file);
        cmd[0] = 0x08090040;
        cmd[1] = 0;
        break;
    default:
        std::fprintf(stderr, "svc: unhandled fs file command %08x (replying success)\n", cmd[0]);
        cmd[0] = id << 16 | 0x40;
        cmd[1] = 0;
        break;
    }
}

void fs_dir_handle(GuestThread *, uint32_t *cmd, KernelObject *session) {
    FsOpenDir *d = dir_record(session);
    uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x0801: {
        uint32_t count = cmd[1];
        uint32_t buffer = cmd[3];
        // The number of whole entries that fit: a count of 10 with 1200 bytes left in guest memory
        // gives 2. The product is 64-bit so that a huge count cannot wrap.
        uint64_t room = guest_range_clamp(buffer, uint64_t(count) * kFsDirEntryBytes) / kFsDirEntryBytes;
        uint32_t n = 0;
        if (d && d->dir) {
            guest_memory_changed(buffer, uint32_t(room * kFsDirEntryBytes));
            while (n < room) {
                // The DIR keeps its position between commands, so the next read goes on from here,
                // and 0 entries mark the end. The two dot names are skipped without using up room.
                dirent *e = readdir(d->dir);
                if (!e)
                    break;
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                if (!write_entry(buffer + n * kFsDirEntryBytes, d->path, e->d_name))
                    break;
                n++;
            }
        }
        cmd[0] = 0x08010082;
        cmd[1] = 0;
        cmd[2] = n;
        cmd[3] = ((count * kFsDirEntryBytes) << 4) | 0xC;
        cmd[4] = buffer;
        break;
    }
    // For a folder session this id closes, whereas for a file session the same id reads.
    case 0x0802:
        if (d && d->dir) {
            closedir(d->dir);
            d->dir = nullptr;
        }
        cmd[0] = 0x08020040;
        cmd[1] = 0;
        break;
    default:
        std::fprintf(stderr, "svc: unhandled fs directory command %08x (replying success)\n", cmd[0]);
        cmd[0] = id << 16 | 0x40;
        cmd[1] = 0;
        break;
    }
}

void fs_state_save(StateWriter *w) {
    FsState &s = fs_state();
    std::lock_guard<std::mutex> l(s.lock);
    state_write(w, s.archives, sizeof s.archives);
}

void fs_state_load(StateReader *r) {
    // Loaded and checked in a local copy, so the lock covers just the final memcpy and the folder
    // creation runs outside it.
    FsArchive loaded[kFsArchiveSlots];
    state_read(r, loaded, sizeof loaded);
    for (uint32_t i = 0; i < kFsArchiveSlots; i++) {
        loaded[i].root[kFsRootMax - 1] = '\0';
        if (!slot_ok(i, loaded[i])) {
            loaded[i] = FsArchive{};
            // One refused slot is emptied and the rest still load; fs_state_check refuses the
            // whole section for the same slot.
            r->damaged = 1;
        } else if (fs_kind_folder(loaded[i].id)) {
            // As the open made them: the host may have lost them meanwhile.
            fs_make_folders(loaded[i].root);
        }
    }
    FsState &s = fs_state();
    std::lock_guard<std::mutex> l(s.lock);
    std::memcpy(s.archives, loaded, sizeof loaded);
}

bool fs_state_check(const uint8_t *body, uint64_t size) {
    // 32 slots of 1028 bytes make 32896.
    if (size != sizeof(FsArchive) * uint64_t{kFsArchiveSlots})
        return false;
    for (uint32_t i = 0; i < kFsArchiveSlots; i++) {
        FsArchive a;
        std::memcpy(&a, body + sizeof a * i, sizeof a);
        a.root[kFsRootMax - 1] = '\0';
        if (!slot_ok(i, a))
            return false;
    }
    return true;
}

bool fs_session_state_check(const uint8_t *data, uint64_t n) {
    uint32_t kind;
    if (n < 16)
        return false;
    std::memcpy(&kind, data, 4);
    // Four words and the path: 16 + 1600 = 1616 bytes for a file, 16 + 1200 = 1216 for a folder.
    if (kind == kKindFile)
        return n == 16 + sizeof FsOpenFile{}.path;
    if (kind == kKindDir)
        return n == 16 + sizeof FsOpenDir{}.path;
    return false;
}

int fs_session_state_save(KernelObject *session, StateWriter *w) {
    if (FsOpenFile *f = file_record(session)) {
        // The last word means open. A RomFS record has no host file to show it, so its own flag is
        // saved.
        uint32_t words[4] = {kKindFile, f->romfs, f->write, f->romfs ? f->open : uint32_t(f->file != nullptr)};
        state_write(w, words, sizeof words);
        state_write(w, f->path, sizeof f->path);
        return 1;
    }
    if (FsOpenDir *d = dir_record(session)) {
        uint32_t words[4] = {kKindDir, 0, 0, uint32_t(d->dir != nullptr)};
        state_write(w, words, sizeof words);
        state_write(w, d->path, sizeof d->path);
        return 1;
    }
    return 0;
}

void fs_session_state_load(KernelObject *session, const char *, StateReader *r) {
    uint32_t words[4];
    state_read(r, words, sizeof words);
    if (!session) {
        // Keep the reader in step with the records that follow.
        char skipped[sizeof FsOpenFile{}.path];
        if (words[0] == kKindFile || words[0] == kKindDir)
            state_read(r, skipped, words[0] == kKindFile ? sizeof FsOpenFile{}.path : sizeof FsOpenDir{}.path);
        return;
    }
    // A kind that is neither of the two leaves the session as it was.
    if (words[0] == kKindFile) {
        FsOpenFile *f = load_file_record(words[1], words[2], words[3], r);
        // Must come before the service pointer changes, since release_old finds the old record by
        // it.
        release_old(session);
        session->service = &fs_file_entry;
        session->session_data = f;
    } else if (words[0] == kKindDir) {
        FsOpenDir *d = load_dir_record(words[3], r);
        release_old(session);
        session->service = &fs_dir_entry;
        session->session_data = d;
    }
}
