// The launcher's JSON reader and string writer.
#include "launcher/report/json.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

void skip_space(JsonCursor &c) {
    while (c.pos < c.text.size()) {
        char ch = c.text[c.pos];
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r')
            return;
        c.pos++;
    }
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Code points come from four hex digits, so they end at 0xFFFF and three bytes are enough. For
// example 0xE9 becomes 0xC3 0xA9, and 0x20AC becomes 0xE2 0x82 0xAC.
void put_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// At the opening quote.
std::string read_string(JsonCursor &c) {
    std::string out;
    const std::string_view t = c.text;
    c.pos++;
    while (c.pos < t.size()) {
        char ch = t[c.pos];
        if (ch == '"') {
            c.pos++;
            return out;
        }
        // A backslash that is the text's last byte is no escape: it is copied as a plain
        // character, the loop ends, and the missing quote clears ok.
        if (ch == '\\' && c.pos + 1 < t.size()) {
            char e = t[c.pos + 1];
            c.pos += 2;
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Anything but four hex digits is malformed; well-formed
                // answers never send it.
                unsigned cp = 0;
                // The position already stands after the "u" and moves on with each digit, so after
                // four digits it is at the next unread character.
                for (int n = 0; n < 4; n++, c.pos++) {
                    int d = c.pos < t.size() ? hex_value(t[c.pos]) : -1;
                    if (d < 0) {
                        c.ok = false;
                        return out;
                    }
                    cp = cp * 16 + static_cast<unsigned>(d);
                }
                // Each escape stands alone: surrogate halves stay unpaired.
                put_utf8(out, cp);
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves. An
            // unknown escape is not an error either: it loses its backslash.
            default: out += e; break;
            }
            continue;
        }
        out += ch;
        c.pos++;
    }
    c.ok = false;
    return out;
}

// strtod in the "C" locale, whatever the process's locale says: a German
// desktop must still read "1.5" as one and a half.
double c_strtod(const char *begin, char **end) {
    // Made once, on the first number read, and kept for later calls.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale)
        return strtod_l(begin, end, c_locale);
    return std::strtod(begin, end);
}

bool number_byte(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '+' ||
           ch == '-' || ch == '.' || ch == '(' || ch == ')' || ch == '_';
}

// Tests a prefix only: what follows the word is left for the caller. The position must not be past
// the end of the text, or substr throws; read_value checks this first.
bool word_at(const JsonCursor &c, std::string_view word) {
    return c.text.substr(c.pos, word.size()) == word;
}

JsonValue read_value(JsonCursor &c, int depth) {
    JsonValue v;
    skip_space(c);
    // The outermost value has depth 0, so 65 nested levels (0 to 64) are read and the next one is
    // refused.
    if (c.pos >= c.text.size() || depth >= kJsonMaxDepth) {
        c.ok = false;
        return v;
    }
    const char ch = c.text[c.pos];
    if (ch == '{' || ch == '[') {
        const bool object = ch == '{';
        const char close = object ? '}' : ']';
        v.kind = object ? kJsonObject : kJsonArray;
        c.pos++;
        skip_space(c);
        // An empty container is accepted only here. After a comma the loop demands another entry,
        // so "[1,]" fails when the bracket is read as a number and no character of it is used.
        if (c.pos < c.text.size() && c.text[c.pos] == close) {
            c.pos++;
            return v;
        }
        // An error in a nested value leaves ok false. The code below may still step over a comma
        // or bracket, but the loop then ends and the error reaches the outermost caller.
        while (c.ok) {
            skip_space(c);
            if (object) {
                if (c.pos >= c.text.size() || c.text[c.pos] != '"') {
                    c.ok = false;
                    break;
                }
                std::string key = read_string(c);
                skip_space(c);
                if (c.pos >= c.text.size() || c.text[c.pos] != ':') {
                    c.ok = false;
                    break;
                }
                c.pos++;
                JsonValue member = read_value(c, depth + 1);
                v.members.push_back(JsonMember{std::move(key), std::move(member)});
            } else {
                v.items.push_back(read_value(c, depth + 1));
            }
            skip_space(c);
            if (c.pos < c.text.size() && c.text[c.pos] == ',') {
                c.pos++;
                continue;
            }
            if (c.pos < c.text.size() && c.text[c.pos] == close) {
                c.pos++;
                break;
            }
            c.ok = false;
        }
        return v;
    }
    if (ch == '"') {
        v.kind = kJsonString;
        v.text = read_string(c);
        return v;
    }
    if (word_at(c, "true") || word_at(c, "false")) {
        v.kind = kJsonBool;
        v.flag = ch == 't';
        c.pos += v.flag ? 4 : 5;
        return v;
    }
    if (word_at(c, "null")) {
        // The kind is already kJsonNull from the default, so only the cursor has to move.
        c.pos += 4;
        return v;
    }
    // strtod needs a terminated copy (the view may end inside a longer
    // text): the run of bytes any of its forms can use, hexadecimal, "inf"
    // and "nan(...)" included.
    v.kind = kJsonNumber;
    size_t run = c.pos;
    while (run < c.text.size() && number_byte(c.text[run]))
        run++;
    // The run may be longer than the number, or empty when the character starts no value at all;
    // strtod decides how much counts.
    std::string piece(c.text.substr(c.pos, run - c.pos));
    char *end = nullptr;
    v.number = c_strtod(piece.c_str(), &end);
    size_t used = static_cast<size_t>(end - piece.c_str());
    if (used == 0) {
        c.ok = false;
        return v;
    }
    // Moves by what strtod used, not by the whole run. For "12abc" the run is 5 bytes but 2 are
    // used, so the cursor stops at "a", where an enclosing array or object reports the error.
    c.pos += used;
    return v;
}

// The result points into the given value, so it is good only while that value lives and its
// members are unchanged. With duplicate keys the first one wins, even if its kind is not the one
// wanted.
const JsonValue *first_member(const JsonValue &value, std::string_view key) {
    if (value.kind != kJsonObject)
        return nullptr;
    for (const auto &m : value.members)
        if (m.first == key)
            return &m.second;
    return nullptr;
}

// Length of the valid UTF-8 sequence opening at i, or 0.
size_t utf8_sequence(std::string_view t, size_t i) {
    const auto b = static_cast<unsigned char>(t[i]);
    // 0xC0 and 0xC1 could only open overlong forms, and 0xF5 upwards would lie past U+10FFFF, so
    // none of them counts as a lead byte. A stray continuation byte gives 0 too.
    size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > t.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80)
            return 0;
    return n;
}

} // namespace

JsonValue json_parse(JsonCursor &cursor) { return read_value(cursor, 0); }

double json_get_number(const JsonValue &value, std::string_view key) {
    const JsonValue *m = first_member(value, key);
    return m && m->kind == kJsonNumber ? m->number : 0;
}

std::string json_get_string(const JsonValue &value, std::string_view key) {
    const JsonValue *m = first_member(value, key);
    return m && m->kind == kJsonString ? m->text : std::string();
}

std::string json_quote(std::string_view text) {
    std::string out;
    // Room for the two quotes and a few escapes. This is only a hint; the string grows when more
    // is needed.
    out.reserve(text.size() + text.size() / 16 + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", b);
                    out += esc;
                } else {
                    out += static_cast<char>(b);
                }
            }
            i++;
            continue;
        }
        size_t n = utf8_sequence(text, i);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Only one byte is skipped, and the next is judged afresh. A text that ends in 0xE2
            // 0x82, a three-byte sequence cut short, therefore gets two replacement characters.
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    out += '"';
    return out;
}
