// The file service "fs:USER": the game's RomFS read from the dump, and its
// save data, extra data and SD card as folders under the save root on the
// host. Every open file or folder is a session of its own ("fs:file",
// "fs:dir") whose record is the session object's data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <dirent.h>

#include "kernel/kernel.h"

struct ServiceEntry;

// 3DS result codes of the file service.
constexpr uint32_t kFsResultNotFound = 0xC8804478;
constexpr uint32_t kFsResultBadArchive = 0xC8804464;
constexpr uint32_t kFsResultExists = 0xC82044BE;
constexpr uint32_t kFsResultUnsupported = 0xE0C04702;
constexpr uint32_t kFsResultNotFormatted = 0xC8A04554;

constexpr uint32_t kFsArchiveSlots = 32; // slot 0 is never used
constexpr uint32_t kFsRootMax = 1024;
constexpr uint32_t kFsPathTextMax = 512; // 511 characters and the terminator
constexpr uint32_t kFsDirEntryBytes = 552;

constexpr uint32_t kFsArchiveRomfs = 3;
constexpr uint32_t kFsArchiveSaveData = 4;
constexpr uint32_t kFsArchiveExtData = 6;
constexpr uint32_t kFsArchiveSharedExtData = 7;
constexpr uint32_t kFsArchiveSdmc = 9;
constexpr uint32_t kFsArchiveSystemTitle = 0x2345678A;
constexpr uint64_t kFsBadWordListTitle = 0x000400DB00010302ull;
constexpr const char *kFsBadWordListFile = "bad_word_list.app.romfs";

// One archive slot; the table of 32 is the "FS  " state section as it is.
struct FsArchive {
    uint32_t id; // 0: free
    char root[kFsRootMax];
};
static_assert(sizeof(FsArchive) == 1028);

struct FsOpenFile {
    FILE *file;     // null for the RomFS and after Close
    uint32_t romfs;
    uint32_t write; // bit 1 of the open flags
    char path[1600];
    uint32_t open;  // RomFS: 1 until Close
};

struct FsOpenDir {
    DIR *dir;
    char path[1200];
};

// Session kinds that only this service hands out; not in the service table.
extern ServiceEntry fs_file_entry;
extern ServiceEntry fs_dir_entry;

void fs_user_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // fs:USER
void fs_file_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session); // fs:file
void fs_dir_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);  // fs:dir

// Result code; *handle is the slot index (0 on failure).
uint32_t fs_open_archive(uint32_t id, uint32_t path_type, uint32_t path_size, uint32_t path_address,
                         uint32_t *handle);
// Result code; *handle is the new file session's handle (0 on failure).
uint32_t fs_open_file(uint32_t archive, uint32_t path_type, uint32_t path_size, uint32_t path_address,
                      uint32_t flags, uint32_t *handle);
// The text of a 3DS path in guest memory (type 2 binary as hex, 3 ASCII,
// 4 UTF-16 as UTF-8, others empty); `out` holds kFsPathTextMax bytes.
void fs_path_text(uint32_t type, uint32_t size, uint32_t address, char *out);

// TRV_SAVE_DIR, the root of the save folders, is set.
bool fs_save_dir_set();
// Puts `folder` into the environment as TRV_SAVE_DIR (children inherit it)
// and takes it as the save root; the start-up only, when it is unset.
void fs_save_dir_default(const char *folder);

// The "FS  " section: the archive table.
void fs_state_save(StateWriter *w);
void fs_state_load(StateReader *r);
// True when the section would load whole: its exact size, and every slot one
// that the current roots allow. Changes nothing.
bool fs_state_check(const uint8_t *body, uint64_t size);
// The entry for "fs:file" or "fs:dir", else null.
ServiceEntry *fs_session_entry(const char *name);
// 1 when the session is a file or folder session and its record was written.
int fs_session_state_save(KernelObject *session, StateWriter *w);
// Re-creates the record from the state and binds the session.
void fs_session_state_load(KernelObject *session, const char *name, StateReader *r);
// True when `n` bytes of session data are one whole file or folder record.
bool fs_session_state_check(const uint8_t *data, uint64_t n);
