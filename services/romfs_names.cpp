// Names as the RomFS stores them (UTF-16 units) and as the runtime holds
// them (UTF-8). Both directions take any input: a damaged dump or an odd
// host file name still gives a name, never an error.
#include "services/romfs_overlay_internal.h"

std::vector<uint16_t> romfs_utf8_to_utf16(std::string_view text) {
    std::vector<uint16_t> units;
    units.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t lead = uint8_t(text[i++]);
        if (lead < 0x80) {
            units.push_back(lead);
            continue;
        }
        uint32_t value;
        int more;
        if (lead >= 0xC0 && lead <= 0xDF) {
            value = lead & 0x1F;
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            value = lead & 0x0F;
            more = 2;
        } else {
            // A stray continuation byte or 0xF0 up leads four bytes.
            value = lead & 0x07;
            more = 3;
        }
        for (; more > 0 && i < text.size(); --more)
            value = value << 6 | (uint8_t(text[i++]) & 0x3F);
        if (value > 0xFFFF) {
            units.push_back(uint16_t(0xD800 | ((value - 0x10000) >> 10)));
            units.push_back(uint16_t(0xDC00 | (value & 0x3FF)));
        } else {
            units.push_back(uint16_t(value));
        }
    }
    return units;
}

std::string romfs_utf16_to_utf8(const std::vector<uint16_t> &units) {
    std::string text;
    text.reserve(units.size());
    auto three = [&text](uint32_t c) {
        text.push_back(char(0xE0 | (c >> 12)));
        text.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(char(0x80 | (c & 0x3F)));
    };
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        if (u < 0x80) {
            text.push_back(char(u));
        } else if (u < 0x800) {
            text.push_back(char(0xC0 | (u >> 6)));
            text.push_back(char(0x80 | (u & 0x3F)));
        } else if (u < 0xD800 || u > 0xDBFF || i + 1 == units.size()) {
            three(u);
        } else {
            const uint32_t next = units[++i];
            // Any unit after a high surrogate is taken as its low half; the
            // result stays below 0x112000 and above 0x23FF.
            const uint32_t c = (u - 0xD800) * 0x400 + (next - 0xDC00) + 0x10000;
            if (c > 0xFFFF) {
                text.push_back(char(0xF0 | (c >> 18)));
                text.push_back(char(0x80 | ((c >> 12) & 0x3F)));
                text.push_back(char(0x80 | ((c >> 6) & 0x3F)));
                text.push_back(char(0x80 | (c & 0x3F)));
            } else {
                three(c);
            }
        }
    }
    return text;
}

uint32_t romfs_name_hash(uint32_t parent_offset, const std::vector<uint16_t> &units) {
    uint32_t h = parent_offset ^ 0x075BCD15u;
    for (uint16_t u : units)
        h = ((h >> 5) | (h << 27)) ^ u;
    return h;
}

uint32_t romfs_bucket_count(uint64_t entries) {
    if (entries < 3)
        return 3;
    if (entries < 19)
        return uint32_t(entries | 1);
    uint64_t m = entries | 1;
    for (;; m += 2) {
        bool clear = true;
        for (uint64_t p : {3, 5, 7, 11, 13, 17})
            clear = clear && m % p != 0;
        if (clear)
            return uint32_t(m);
    }
}
