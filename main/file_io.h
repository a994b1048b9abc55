// The file reads and writes that the start-up, the session log, the settings
// file, the crash report and the system data share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes all n bytes, retrying partial writes and EINTR; stops at an error or
// a 0-byte write. Returns the bytes written. Async-signal-safe (the crash
// report calls it).
size_t write_all(int fd, const void *data, size_t n);

enum class FileRead { ok, cannot_open, not_regular, too_large, read_error };

// Reads a file the user (or the system) names: opened without blocking, so a
// FIFO or a device never hangs the caller; anything that is not a regular
// file is refused. With whole, a file larger than max_bytes is refused
// (by its size, before any read); else its first max_bytes bytes are taken.
// *out holds what was read, empty unless the result is ok.
FileRead read_small_file(const char *path, size_t max_bytes, bool whole, std::string *out);

// The same open for a caller that reads on its own: a descriptor of a regular
// file (size in *size), or -1 with why in *why.
int open_regular_file(const char *path, uint64_t *size, FileRead *why);

// A whole regular file the user dropped somewhere (a game mod's files):
// opened as read_small_file does, refused past max_bytes when whole, else cut
// to its first max_bytes bytes. *out is empty unless the result is ok.
FileRead read_file_bytes(const char *path, uint64_t max_bytes, bool whole, std::vector<uint8_t> *out);

// fsync of the folder that holds `path` (its last '/'), so that a rename
// into it reaches the disk too: after a power loss the old name could
// otherwise point nowhere. Best effort.
void sync_folder_of(const std::string &path);
