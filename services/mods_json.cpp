// The one lookup the summaries need of a JSON text: a key's string value.
// Kept apart from the file walks so that its fuzz target builds it alone.
#include "services/mods.h"

#include "main/ini.h"
#include "main/text_number.h"

std::string json_string_value(std::string_view text, std::string_view key) {
    // Appended, not "\"" + std::string(key): g++ 12 at -O3 warns (-Wrestrict,
    // GCC bug 105651) inside the inlined insert at the front.
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted.append(1, '"').append(key).append(1, '"');
    size_t at = text.find(quoted);
    if (at == std::string_view::npos)
        return {};
    size_t colon = text.find(':', at + quoted.size());
    if (colon == std::string_view::npos)
        return {};
    size_t i = colon + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        i++;
    if (i >= text.size() || text[i] != '"')
        return {};
    std::string value;
    for (i++; i < text.size() && text[i] != '"'; i++) {
        char c = text[i];
        if (c != '\\') {
            value += c;
            continue;
        }
        if (i + 1 >= text.size()) {
            value += c; // a backslash as the text's last character stays
            break;
        }
        char e = text[++i];
        if (e == 'n') {
            value += '\n';
        } else if (e == 't') {
            value += '\t';
        } else if (e == 'u') {
            uint32_t code = 0;
            bool hex = i + 4 < text.size();
            for (size_t k = 1; hex && k <= 4; k++) {
                int d = hex_digit(text[i + k]);
                hex = d >= 0;
                code = code << 4 | uint32_t(d < 0 ? 0 : d);
            }
            if (hex) {
                ini_append_utf8(value, code);
                i += 4;
            } else {
                value += 'u'; // the characters after it are read as text
            }
        } else {
            value += e;
        }
    }
    return value;
}
