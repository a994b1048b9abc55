// System data that a 3DS keeps outside the game (the system font, the
// bad-word list title): found in "user/sysdata", else in "sysdata" beside
// the program.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when "user/sysdata/<name>" or "<program folder>sysdata/<name>" can be
// opened for reading, else 0; `out` holds the last path tried (cut to fit).
int sysdata_path(const char *name, char *out, size_t size);

// The whole file in a new heap buffer (free() it), or null when the file
// cannot be opened, is no regular file, is empty, is larger than max_bytes
// (then *too_large, when given, is set; its size is checked before any read)
// or cannot be read whole.
uint8_t *read_whole_file(const char *path, uint64_t max_bytes, uint64_t *size, bool *too_large);

// Tests only: the program's folder as SDL would give it (with its trailing
// separator); null goes back to asking SDL.
void sysdata_test_set_program_folder(const char *folder);
