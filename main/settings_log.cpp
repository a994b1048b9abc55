/*
 * Turns the settings file's raw text into a flat list of named entries and builds two log texts
 * from it, a dump of one file and a diff of two texts. Both paths run through ini_parse_flat,
 * which copies names and values into fixed arrays, so the source text can be freed right after
 * parsing. Room codes are masked only when an item is formatted, which leaves the raw values
 * available to the diff. No state is kept between calls, and the two log functions at the end
 * write the results to stderr.
 */
#include "main/settings_log.h"
#include "main/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unistd.h>

namespace {

constexpr size_t kTextMax = 1048575;
constexpr size_t kSectionMax = 63;
constexpr size_t kItemMax = 299;
constexpr size_t kDumpLineWidth = 200;
constexpr size_t kDiffMax = 1199;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies at most size - 1 bytes and ends them with a NUL. The size must be at least 1, since size
// - 1 would wrap at 0. The cut counts bytes, so it can split a multi-byte character.
void set_field(char *field, size_t size, std::string_view text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// "[section]" of a name; the section itself never holds "]".
std::string_view section_of(std::string_view name) {
    size_t close = name.find(']');
    return close == std::string_view::npos ? name : name.substr(0, close + 1);
}

std::string_view key_of(std::string_view name) {
    size_t close = name.find("] ");
    return close == std::string_view::npos ? name : name.substr(close + 2);
}

// Every room_code, in whatever section the flat reader names it: a line
// such as "[a]x" moves the flat sections away from the document's.
std::string shown_value(const IniFlatEntry &e) {
    if (key_of(e.name) == "room_code")
        return settings_mask_room_code(e.value);
    return e.value;
}

std::string cut(std::string text, size_t max) {
    if (text.size() > max)
        text.resize(max);
    return text;
}

// The first entry of each name; later duplicates do not count.
using NameIndex = std::unordered_map<std::string_view, size_t>;
// The keys are views into the name arrays of v, so v must outlive the index and must not grow or
// be reordered meanwhile. emplace leaves an existing key alone, which is what makes the first
// entry win.
NameIndex first_of_each_name(const std::vector<IniFlatEntry> &v) {
    NameIndex index;
    index.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++)
        index.emplace(v[i].name, i);
    return index;
}

} // namespace

char *settings_read_text(const char *path) {
    std::string text;
    if (read_small_file(path, kTextMax, false, &text) != FileRead::ok)
        return nullptr;
    char *buf = static_cast<char *>(std::malloc(text.size() + 1));
    if (buf) {
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\0';
    }
    return buf;
}

std::vector<IniFlatEntry> ini_parse_flat(const char *text) {
    std::vector<IniFlatEntry> entries;
    if (!text)
        return entries;
    try {
        entries.reserve(64);
    } catch (const std::bad_alloc &) {
        return entries;
    }
    std::string section;
    std::string_view all(text);
    size_t pos = 0;
    while (pos < all.size()) {
        // CR, LF and CRLF all end a line, and the loop below swallows a whole run of them, so
        // empty lines never reach the parser.
        size_t end = all.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end;
        while (pos < all.size() && (all[pos] == '\r' || all[pos] == '\n'))
            pos++;

        size_t b = 0;
        while (b < line.size() && is_blank(line[b]))
            b++;
        line.remove_prefix(b);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // Text after the "]" is dropped, and a header without "]" leaves the previous section
            // in force. With the section cut to 63 bytes, "[section] " takes at most 66 of a
            // name's 127, so the "] " that key_of looks for always survives.
            if (close != std::string_view::npos)
                section = line.substr(1, close - 1 < kSectionMax ? close - 1 : kSectionMax);
            continue;
        }
        // The first "=" splits the line, so a value may itself contain "=". Blanks that end the
        // value are kept.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && is_blank(key.back()))
            key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && is_blank(value.front()))
            value.remove_prefix(1);

        std::string name;
        name.reserve(section.size() + key.size() + 3);
        name.append("[").append(section).append("] ").append(key);
        IniFlatEntry e;
        set_field(e.name, sizeof e.name, name);
        set_field(e.value, sizeof e.value, value);
        try {
            entries.push_back(e);
        } catch (const std::bad_alloc &) {
            break;
        }
    }
    return entries;
}

std::string settings_mask_room_code(const std::string &value) {
    if (value.empty())
        return value;
    // Two characters, a character being a lead byte and its continuations.
    size_t i = 0;
    // For "AB12" i stops at 2 and the result is "AB....". A two-byte first character followed by
    // "9X" stops at 3, so no character is split.
    for (int chars = 0; chars < 2 && i < value.size(); chars++) {
        i++;
        while (i < value.size() && (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80)
            i++;
    }
    if (i >= value.size())
        return "....";
    return value.substr(0, i) + "....";
}

std::vector<std::string> settings_dump_lines(const char *path) {
    char *text = settings_read_text(path);
    std::vector<IniFlatEntry> entries = ini_parse_flat(text);
    std::free(text);
    return settings_dump_lines(entries, path);
}

std::vector<std::string> settings_dump_lines(const std::vector<IniFlatEntry> &entries, const char *path) {
    std::vector<std::string> lines;
    if (entries.empty()) {
        lines.push_back(std::string("none in ") + (path ? path : "(no file)") + " (the defaults)");
        return lines;
    }
    std::string previous, line;
    for (const IniFlatEntry &e : entries) {
        std::string_view section = section_of(e.name);
        std::string item;
        // The section is written only where it changes, giving "[General] a=1, b=2". It is not
        // repeated when a new output line starts within the same section.
        if (section == previous) {
            item = std::string(key_of(e.name));
        } else {
            item = e.name;
            previous = std::string(section);
        }
        item = cut(item + "=" + shown_value(e), kItemMax);
        // The 2 is for ", ": a line of 150 bytes still takes an item of 48 (exactly 200), while
        // one of 49 starts a new line. An item longer than 200 gets a line of its own, uncut.
        if (!line.empty() && line.size() + 2 + item.size() > kDumpLineWidth) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            line.clear();
        }
        if (!line.empty())
            line += ", ";
        line += item;
    }
    lines.push_back(std::move(line));
    return lines;
}

std::string settings_diff_text(const char *before, const char *after) {
    std::vector<IniFlatEntry> old_entries = ini_parse_flat(before);
    std::vector<IniFlatEntry> new_entries = ini_parse_flat(after);
    std::string text;
    bool full = false;
    // Joins items with "; " and cuts the text at kDiffMax: 1190 bytes plus a separator and 20 more
    // make 1212, trimmed to 1199. Once full is set, both loops below stop.
    auto add = [&](const std::string &item) {
        if (full || text.size() >= kDiffMax) {
            full = true;
            return;
        }
        if (!text.empty())
            text += "; ";
        text += item;
        if (text.size() > kDiffMax) {
            text.resize(kDiffMax);
            full = true;
        }
    };
    NameIndex old_index = first_of_each_name(old_entries);
    NameIndex new_index = first_of_each_name(new_entries);
    // Raw values are compared, masked ones printed.
    for (size_t i = 0; i < new_entries.size() && !full; i++) {
        const IniFlatEntry &e = new_entries[i];
        if (new_index.at(e.name) != i)
            continue;
        auto old = old_index.find(e.name);
        if (old == old_index.end()) {
            add(std::string(e.name) + " (new) -> " + shown_value(e));
            continue;
        }
        const IniFlatEntry &o = old_entries[old->second];
        // Two codes that differ only after their second character still count as a change,
        // although both sides print alike, as in "AB.... -> AB....". A difference beyond a value's
        // 159 stored bytes goes unnoticed.
        if (std::strcmp(o.value, e.value) != 0)
            add(std::string(e.name) + " " + shown_value(o) + " -> " + shown_value(e));
    }
    // Removed names follow the new and changed ones, in the old text's order.
    for (size_t i = 0; i < old_entries.size() && !full; i++) {
        const IniFlatEntry &e = old_entries[i];
        if (old_index.at(e.name) == i && !new_index.count(e.name))
            add(std::string(e.name) + " " + shown_value(e) + " -> (removed)");
    }
    return text;
}

void settings_log_dump(const char *path) {
    for (const std::string &line : settings_dump_lines(path))
        std::fprintf(stderr, "settings: %s\n", line.c_str());
}

void settings_log_diff(const char *before, const char *after) {
    std::string text = settings_diff_text(before, after);
    if (!text.empty())
        std::fprintf(stderr, "settings: changed: %s\n", text.c_str());
}
