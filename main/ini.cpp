/*
 * Keeps a settings text as plain lines and looks things up by walking them, with no lasting table
 * of sections. Typed getters run ini_find, unescape the value and take off a doubled @; the string
 * and list setters do the reverse and end in ini_set_raw. Changes stay in memory until ini_save
 * writes every line out. Lines above the first header belong to section General. One lock covers
 * file reads and writes, but a document itself has none, so threads that share one must lock it
 * themselves.
 */
#include "main/ini.h"
#include "main/file_io.h"
#include "main/text_number.h"

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <locale.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps one file read and one file write (with its rename) from interleaving
// within the process. Leaked: detached threads may save while exit() runs.
std::mutex &ini_file_lock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }


// Escapes may carry any number of digits; past the last code point the
// value only has to stay out of range.
uint32_t accumulate(uint32_t value, uint32_t base, uint32_t digit) {
    uint64_t next = uint64_t(value) * base + digit;
    return next > 0x110000 ? 0x110000 : uint32_t(next);
}

bool header_name(std::string_view line, std::string_view *name) {
    std::string_view t = ini_trim_blanks(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']')
        return false;
    *name = t.substr(1, t.size() - 2);
    return true;
}

// Splits at the first '=', so "a=b=c" gives key a and raw b=c. Comment marks get no special
// treatment: ";a=1" has the key ";a", which a lookup of "a" does not match.
bool key_line(std::string_view line, std::string_view *key, std::string_view *raw) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    *key = ini_trim_blanks(line.substr(0, eq));
    *raw = ini_trim_blanks(line.substr(eq + 1));
    return true;
}

bool has_key(std::string_view line, std::string_view key) {
    std::string_view k, v;
    return key_line(line, &k, &v) && k == key;
}

// Needed because "@Invalid()" marks an empty list. A one-item list of that very text is written
// "@@Invalid()", and reduce_at_signs takes one @ off on reading.
std::string double_at_sign(std::string_view text) {
    std::string s;
    if (!text.empty() && text.front() == '@')
        s += '@';
    s += text;
    return s;
}

void reduce_at_signs(std::string &text) {
    if (text.size() >= 2 && text[0] == '@' && text[1] == '@')
        text.erase(0, 1);
}

struct Run {
    std::string_view name;
    size_t first; // first line after the header (0 for the leading run)
    size_t end;
};

// Cuts the lines into runs, each ending at the next header. A section that appears twice gives two
// runs, and the leading run exists even when it is empty. The names are views into the lines, so
// the runs are stale once a line changes.
std::vector<Run> index_runs(const IniFile &doc) {
    std::vector<Run> runs;
    runs.push_back({"General", 0, doc.lines.size()});
    for (size_t i = 0; i < doc.lines.size(); i++) {
        std::string_view name;
        if (!header_name(doc.lines[i], &name))
            continue;
        runs.back().end = i;
        runs.push_back({name, i + 1, doc.lines.size()});
    }
    return runs;
}

} // namespace

std::string_view ini_trim_blanks(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b]))
        b++;
    while (e > b && is_blank(text[e - 1]))
        e--;
    return text.substr(b, e - b);
}

void ini_append_utf8(std::string &text, uint32_t code) {
    if (code < 0x80) {
        text += char(code);
    } else if (code < 0x800) {
        text += char(0xC0 | (code >> 6));
        text += char(0x80 | (code & 0x3F));
    } else if (code <= 0xFFFF) {
        text += char(0xE0 | (code >> 12));
        text += char(0x80 | ((code >> 6) & 0x3F));
        text += char(0x80 | (code & 0x3F));
    } else if (code <= 0x10FFFF) {
        text += char(0xF0 | (code >> 18));
        text += char(0x80 | ((code >> 12) & 0x3F));
        text += char(0x80 | ((code >> 6) & 0x3F));
        text += char(0x80 | (code & 0x3F));
    } else {
        text += "\xEF\xBF\xBD";
    }
}

IniFile ini_load(const std::string &path) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(ini_file_lock());
        // Not a regular file (a FIFO, a device): the defaults, never a hang.
        if (read_small_file(path.c_str(), SIZE_MAX, false, &text) != FileRead::ok)
            text.clear();
    }
    return ini_parse_text(path, text);
}

// An LF ends a line and does not start another: "a\n" gives one line, "a\n\n" gives "a" and an
// empty one. A CR at the end of a line is dropped.
IniFile ini_parse_text(const std::string &path, std::string_view text) {
    IniFile doc;
    doc.path = path;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t end = lf == std::string_view::npos ? text.size() : lf;
        size_t len = end - start;
        if (len > 0 && text[end - 1] == '\r')
            len--;
        doc.lines.emplace_back(text.substr(start, len));
        if (lf == std::string_view::npos)
            break;
        start = lf + 1;
    }
    return doc;
}

bool ini_save(const IniFile &doc) {
    if (doc.path.empty())
        return false;
    std::string text;
    size_t total = 0;
    for (const std::string &l : doc.lines)
        total += l.size() + 1;
    text.reserve(total);
    for (const std::string &l : doc.lines) {
        text += l;
        text += '\n';
    }

    std::lock_guard<std::mutex> hold(ini_file_lock());
    std::string tmp = doc.path + ".tmp";
    // The file holds the room code: a new one is private, and a save keeps
    // whatever bits the user gave the old one.
    mode_t mode = 0600;
    struct stat st;
    if (::stat(doc.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 0777;
    // Never follow or reuse a planted "<path>.tmp".
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if the name has come back since the unlink. fchmod then sets the
    // final bits, which the umask does not alter as it would those passed to open.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The bytes reach the disk before the rename makes them the settings.
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, text.data(), text.size()) == text.size() &&
              ::fsync(fd) == 0;
    // close can report a late write error; the rename is then skipped and the old file stays.
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(tmp.c_str(), doc.path.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(tmp.c_str());
    else
        sync_folder_of(doc.path);
    return ok;
}

// A later header of the same section is searched too, and of duplicate keys the first line wins,
// which is also the one ini_set_raw replaces. Names must match in case.
std::optional<std::string> ini_find(const IniFile &doc, std::string_view section, std::string_view key) {
    std::string_view current = "General";
    for (const std::string &line : doc.lines) {
        std::string_view name, k, raw;
        if (header_name(line, &name))
            current = name;
        else if (current == section && key_line(line, &k, &raw) && k == key)
            return std::string(raw);
    }
    return std::nullopt;
}

// Splits at commas outside quotes. Quotes may open in the middle of an item, and one that is not
// closed takes the rest of the text, commas and trailing blanks included, into a single item.
std::vector<std::string> ini_unescape_list(std::string_view raw) {
    std::vector<std::string> items;
    size_t i = 0, n = raw.size();
    auto skip_blanks = [&] {
        while (i < n && is_blank(raw[i]))
            i++;
    };
    std::string item;
    // Length of the item up to its last escape, where trimming stops. So a blank written as an
    // escape survives: "a\x20  , b" gives "a " with one space, then "b".
    size_t protected_end = 0;
    bool quoted = false, in_quotes = false;
    auto finish = [&] {
        if (!quoted)
            while (item.size() > protected_end && is_blank(item.back()))
                item.pop_back();
        items.push_back(std::move(item));
        item.clear();
        protected_end = 0;
        quoted = false;
    };

    skip_blanks();
    while (i < n) {
        char c = raw[i++];
        if (c == '\\') {
            if (i < n) {
                char e = raw[i++];
                switch (e) {
                case 'a': item += '\a'; break;
                case 'b': item += '\b'; break;
                case 'f': item += '\f'; break;
                case 'n': item += '\n'; break;
                case 'r': item += '\r'; break;
                case 't': item += '\t'; break;
                case 'v': item += '\v'; break;
                case '"': case '?': case '\'': case '\\': item += e; break;
                case 'x': {
                    // Takes every hex digit that follows, so "\x41b" is the one code 0x41B.
                    // Without digits the code is 0 and a NUL is appended.
                    uint32_t code = 0;
                    while (i < n && hex_digit(raw[i]) >= 0)
                        code = accumulate(code, 16, uint32_t(hex_digit(raw[i++])));
                    ini_append_utf8(item, code);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        uint32_t code = uint32_t(e - '0');
                        while (i < n && raw[i] >= '0' && raw[i] <= '7')
                            code = accumulate(code, 8, uint32_t(raw[i++] - '0'));
                        ini_append_utf8(item, code);
                    }
                    break; // any other escape stands for nothing
                }
            }
            protected_end = item.size();
        } else if (c == '"') {
            if (!in_quotes) {
                in_quotes = true;
                quoted = true;
            } else {
                in_quotes = false;
                skip_blanks();
            }
        } else if (c == ',' && !in_quotes) {
            finish();
            skip_blanks();
        } else {
            item += c;
        }
    }
    finish();
    return items;
}

std::string ini_escape(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    bool needs_quotes = false;
    // Set while the output ends in a hex escape. Byte 1 followed by the character 2 becomes
    // "\x1\x32", as "\x12" would read back as byte 18.
    bool after_hex = false;
    for (char ch : text) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (ch == ',' || ch == ';' || ch == '=')
            needs_quotes = true;
        // A "\x" escape takes every hex digit after it; a digit that follows
        // one is written as an escape too, or it would join the number.
        if (after_hex && hex_digit(ch) >= 0) {
            out += "\\x";
            if (b >= 16)
                out += kHex[b >> 4];
            out += kHex[b & 15];
            continue;
        }
        after_hex = false;
        switch (b) {
        case 7: out += "\\a"; break;
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 11: out += "\\v"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (b < 32 || b == 127) {
                out += "\\x";
                if (b >= 16)
                    out += kHex[b >> 4];
                out += kHex[b & 15];
                after_hex = true;
            } else {
                out += ch;
            }
        }
    }
    if (out.empty())
        return out;
    // Unquoted spaces at the ends would be trimmed on reading. Tabs need no test, having become
    // "\t", and the return above keeps front and back off an empty string.
    if (needs_quotes || out.front() == ' ' || out.back() == ' ')
        out = '"' + out + '"';
    return out;
}

std::string ini_get_string(const IniFile &doc, std::string_view section, std::string_view key,
                           std::string_view fallback) {
    std::optional<std::string> raw = ini_find(doc, section, key);
    if (!raw)
        return std::string(fallback);
    std::vector<std::string> items = ini_unescape_list(*raw);
    // A value with an unquoted comma, such as "a, b", is no single string and gives the fallback.
    // A key with nothing after the '=' gives one empty item, so an empty string and not the
    // fallback.
    if (items.size() != 1)
        return std::string(fallback);
    reduce_at_signs(items[0]);
    return std::move(items[0]);
}

bool ini_get_bool(const IniFile &doc, std::string_view section, std::string_view key, bool fallback) {
    std::string s = ini_get_string(doc, section, key, "");
    if (s == "1" || s == "true")
        return true;
    if (s == "0" || s == "false")
        return false;
    return fallback;
}

// The C locale keeps the decimal point a dot whatever the process has set. Text after the number
// is ignored, so "12abc" gives 12, and *out is untouched when nothing was read.
bool ini_parse_number(const char *text, double *out) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char *end = nullptr;
    double v = c_locale ? strtod_l(text, &end, c_locale) : std::strtod(text, &end);
    if (end == text)
        return false;
    *out = v;
    return true;
}

double ini_get_number(const IniFile &doc, std::string_view section, std::string_view key, double fallback) {
    std::string s = ini_get_string(doc, section, key, "");
    double v;
    if (!ini_parse_number(s.c_str(), &v) || !std::isfinite(v))
        return fallback;
    return v;
}

std::vector<std::string> ini_get_list(const IniFile &doc, std::string_view section, std::string_view key) {
    std::optional<std::string> raw = ini_find(doc, section, key);
    // The mark is compared before unescaping, while a real item of the same text still shows its
    // second @.
    if (!raw || raw->empty() || *raw == "@Invalid()")
        return {};
    std::vector<std::string> items = ini_unescape_list(*raw);
    for (std::string &item : items)
        reduce_at_signs(item);
    return items;
}

// Replaces the first line with this key in any run of the section; otherwise adds one to the
// section's last run, or creates the section. raw is written as it stands, so it must already be
// escaped and hold no line break.
void ini_set_raw(IniFile &doc, std::string_view section, std::string_view key, std::string_view raw) {
    std::string line;
    line.reserve(key.size() + 1 + raw.size());
    line.append(key).append("=").append(raw);

    std::vector<Run> runs = index_runs(doc);
    for (const Run &run : runs) {
        if (run.name != section)
            continue;
        for (size_t i = run.first; i < run.end; i++) {
            if (has_key(doc.lines[i], key)) {
                doc.lines[i] = std::move(line);
                return;
            }
        }
    }
    // Goes backwards so that the last run takes the key. An empty leading run is passed over, and
    // a General without a header of its own then gets one below.
    for (size_t r = runs.size(); r-- > 0;) {
        const Run &run = runs[r];
        if (run.name != section || (r == 0 && run.first == run.end))
            continue;
        // Steps back over empty lines to keep the gap before the next header. With "[Audio]",
        // "volume=1", an empty line and "[Video]", first is 1 and end is 3, so the key goes in at
        // index 2.
        size_t at = run.end;
        while (at > run.first && doc.lines[at - 1].empty())
            at--;
        doc.lines.insert(doc.lines.begin() + std::ptrdiff_t(at), std::move(line));
        return;
    }
    // g++ 12 at -O3 warns (-Wrestrict) inside the inlined string concatenation
    // here about a copy that cannot happen (GCC bug 105651); only this line.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    std::string header = "[" + std::string(section) + "]";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // The document is empty or opens with another header here, so the new section goes on top,
    // with an empty line after it.
    if (section == "General") {
        doc.lines.insert(doc.lines.begin(), {header, line, std::string()});
        return;
    }
    if (!doc.lines.empty() && !doc.lines.back().empty())
        doc.lines.emplace_back();
    doc.lines.push_back(std::move(header));
    doc.lines.push_back(std::move(line));
}

void ini_set_string(IniFile &doc, std::string_view section, std::string_view key, std::string_view text) {
    ini_set_raw(doc, section, key, ini_escape(double_at_sign(text)));
}

void ini_set_bool(IniFile &doc, std::string_view section, std::string_view key, bool value) {
    ini_set_raw(doc, section, key, value ? "true" : "false");
}

// The 9e15 limit is below 2^53, so whole doubles convert to long long exactly: 60.0 gives "60",
// while 0.1 takes the second form and gives "0.1".
std::string ini_format_number(double value) {
    char buf[64];
    std::to_chars_result r;
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
    else
        r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 9);
    return std::string(buf, r.ptr);
}

void ini_set_number(IniFile &doc, std::string_view section, std::string_view key, double value) {
    ini_set_raw(doc, section, key, ini_format_number(value));
}

void ini_set_list(IniFile &doc, std::string_view section, std::string_view key,
                  const std::vector<std::string> &items) {
    if (items.empty()) {
        ini_set_raw(doc, section, key, "@Invalid()");
        return;
    }
    std::string raw;
    for (size_t i = 0; i < items.size(); i++) {
        if (i)
            raw += ", ";
        // Escaping each item on its own leaves the joining commas as the only unquoted ones.
        raw += ini_escape(double_at_sign(items[i]));
    }
    ini_set_raw(doc, section, key, raw);
}
