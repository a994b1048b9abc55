// What the file service's sources share: the archive table and the host
// paths built from the game's path texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "services/fs.h"

struct FsState {
    std::mutex lock;
    FsArchive archives[kFsArchiveSlots];
    uint32_t priority; // 0x0862 / 0x0863; not saved
};

// Leaked with the process: detached guest threads may still call in while
// exit() runs.
FsState &fs_state();

// The 64-bit value in two command words, low word first.
inline uint64_t fs_u64_at(const uint32_t *cmd, int word) {
    return uint64_t(cmd[word]) | (uint64_t(cmd[word + 1]) << 32);
}

// The save root: TRV_SAVE_DIR, else "save".
const char *fs_save_root();
// "savedata", "extdata" or "sdmc" for the host-folder archive ids, else null.
const char *fs_kind_folder(uint32_t id);
// True when a '/'-separated component of the text is "..".
bool fs_has_dotdot(const char *text);
// root + text, with one "/" between them when the text does not begin with
// one; false when the result does not fit.
bool fs_join(const char *root, const char *text, char *out, size_t size);
// True when `path` is `base` or lies below it, compared by whole components,
// with no ".." component after the base.
bool fs_path_under(const char *base, const char *path);
// True when the host path, with symbolic links followed, stays inside the
// kind folder of the save root for the archive id.
bool fs_host_path_contained(uint32_t id, const char *path);
// mkdir of every level, mode 0755, errors ignored.
void fs_make_folders(const char *path);
