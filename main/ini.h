// The settings file as a line-based document. Every line that no set
// replaced is written back as it was read, so comments, unknown keys and
// sections of other parts survive every save; only line ends become LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct IniFile {
    std::string path;
    std::vector<std::string> lines; // without their line terminators
};

// A file that does not open gives a document with no lines.
IniFile ini_load(const std::string &path);
// The lines of a text as ini_load splits them.
IniFile ini_parse_text(const std::string &path, std::string_view text);
// Through "<path>.tmp": write, fsync, rename, then fsync of the folder; false
// leaves the old file untouched.
bool ini_save(const IniFile &doc);

// The raw value of the first matching key line.
std::optional<std::string> ini_find(const IniFile &doc, std::string_view section, std::string_view key);
std::string ini_get_string(const IniFile &doc, std::string_view section, std::string_view key,
                           std::string_view fallback);
bool ini_get_bool(const IniFile &doc, std::string_view section, std::string_view key, bool fallback);
// The fallback also for NaN and infinities: they would survive every clamp.
double ini_get_number(const IniFile &doc, std::string_view section, std::string_view key, double fallback);
std::vector<std::string> ini_get_list(const IniFile &doc, std::string_view section, std::string_view key);

void ini_set_raw(IniFile &doc, std::string_view section, std::string_view key, std::string_view raw);
void ini_set_string(IniFile &doc, std::string_view section, std::string_view key, std::string_view text);
void ini_set_bool(IniFile &doc, std::string_view section, std::string_view key, bool value);
void ini_set_number(IniFile &doc, std::string_view section, std::string_view key, double value);
void ini_set_list(IniFile &doc, std::string_view section, std::string_view key,
                  const std::vector<std::string> &items);

std::string ini_escape(std::string_view text);
// At least one item; an empty raw value gives one empty item.
std::vector<std::string> ini_unescape_list(std::string_view raw);
std::string_view ini_trim_blanks(std::string_view text);
// One to three bytes up to 0xFFFF, four up to 0x10FFFF, U+FFFD beyond.
void ini_append_utf8(std::string &text, uint32_t code);

// Locale-independent number texts: "%lld" when integral and below 9e15 in
// magnitude, else "%.9g".
std::string ini_format_number(double value);
// strtod in the C locale; false when no number could be read.
bool ini_parse_number(const char *text, double *out);
