// Outside bytes through the INI document and the flat reader: every getter,
// sets that must read back, the dump and the diff.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "main/ini.h"
#include "main/settings_log.h"

namespace {

// Calls abort instead of assert, so a failure still stops the fuzzer when NDEBUG is defined.
void check(bool ok) {
    if (!ok)
        std::abort();
}

std::string joined(const IniFile &doc) {
    std::string s;
    for (const std::string &l : doc.lines)
        s += l + "\n";
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built with an explicit length, so NUL bytes stay in the text; calls given c_str() see only
    // what precedes the first one.
    std::string text(reinterpret_cast<const char *>(data), size);
    IniFile doc = ini_parse_text("fuzz.ini", text);

    // Getters on the keys the flat reader sees and on a fixed one.
    std::vector<IniFlatEntry> entries = ini_parse_flat(text.c_str());
    // The fixed key gets the getters called even when the input yields no entries.
    std::vector<std::pair<std::string, std::string>> keys = {{"General", "widescreen"}};
    for (size_t i = 0; i < entries.size() && i < 16; i++) {
        std::string name = entries[i].name;
        // Splits "[General] widescreen" at index 8 into "General" and "widescreen"; a name without
        // "] " is skipped.
        size_t close = name.find("] ");
        if (close != std::string::npos)
            keys.emplace_back(name.substr(1, close - 1), name.substr(close + 2));
    }
    for (const auto &[section, key] : keys) {
        ini_find(doc, section, key);
        ini_get_string(doc, section, key, "d");
        ini_get_bool(doc, section, key, true);
        double v = ini_get_number(doc, section, key, 1.5);
        check(std::isfinite(v));
        ini_get_list(doc, section, key);
    }

    // What a set writes reads back as it was set, wherever it was placed.
    std::string value = text.substr(0, 48);
    ini_set_string(doc, "General", "player_name", value);
    check(ini_get_string(doc, "General", "player_name", "") == value);
    std::vector<std::string> items;
    // Slices the first 64 bytes into at most four items: 40 bytes give 16, 16 and 8, and empty
    // input gives an empty list.
    for (size_t i = 0; i < text.size() && i < 64; i += 16)
        items.push_back(text.substr(i, 16));
    ini_set_list(doc, "game_mods", "order", items);
    std::vector<std::string> back = ini_get_list(doc, "game_mods", "order");
    check(back == items || (items.size() == 1 && items[0].empty() && back.empty()));
    if (size >= 8) {
        double d;
        // Any bit pattern can arrive here, NaN and infinities included; the set takes them all,
        // but only finite values go through the round trip below.
        std::memcpy(&d, data, sizeof d);
        ini_set_number(doc, "n", "x", d);
        if (std::isfinite(d)) {
            double r;
            check(ini_parse_number(ini_format_number(d).c_str(), &r));
            // Clamped because converting a double beyond float's range, about 3.4e38, is
            // undefined. The float must come back exactly, while the double above need only parse.
            float f = float(d < -3e38 ? -3e38 : d > 3e38 ? 3e38 : d);
            check(ini_parse_number(ini_format_number(double(f)).c_str(), &r) && float(r) == f);
        }
    }

    for (const std::string &line : settings_dump_lines(entries, "fuzz.ini"))
        check(line.size() < 400);
    std::string after = joined(doc);
    check(settings_diff_text(text.c_str(), after.c_str()).size() <= 1199);
    // Also covers a diff with no earlier text, passed as null.
    check(settings_diff_text(nullptr, text.c_str()).size() <= 1199);
    return 0;
}
