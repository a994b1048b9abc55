// The settings file's two echoes in the session log: the dump at load and the
// change log at save. Both read the raw text through a flat reader of their
// own, so values show as the file holds them; room codes are masked.
#pragma once

#include <string>
#include <vector>

// At most 1048575 bytes of the file and a NUL, to free(); null when the path
// is null or empty or the file does not open.
char *settings_read_text(const char *path);

struct IniFlatEntry {
    char name[128];  // "[section] key", cut to 127 bytes
    char value[160]; // as in the file, cut to 159 bytes
};
// Entries before any header are named "[] key". A null text gives none.
std::vector<IniFlatEntry> ini_parse_flat(const char *text);

// A room code shows as its first two characters and "...."; one of one or
// two characters as "...." alone, an empty one stays empty.
std::string settings_mask_room_code(const std::string &value);

// The dump's lines without the "settings: " prefix; path only names the file
// when there are no entries.
std::vector<std::string> settings_dump_lines(const std::vector<IniFlatEntry> &entries, const char *path);
std::vector<std::string> settings_dump_lines(const char *path);
// The change log's text after "settings: changed: "; empty when nothing
// changed. Either text may be null (no entries on that side).
std::string settings_diff_text(const char *before, const char *after);

void settings_log_dump(const char *path);
void settings_log_diff(const char *before, const char *after);
