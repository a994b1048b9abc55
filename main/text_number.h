// Locale-free reading of numbers and on/off words in switches, list files,
// options and settings text.
#pragma once

#include <cstdint>
#include <cstring>

// The value of a hexadecimal digit, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hexadecimal number at p, with leading blanks and a 0x prefix allowed,
// saturating at 2^64 - 1; p moves past it. False, p unchanged, when no digit
// is there.
inline bool read_hex_u64(const char *&p, uint64_t *out) {
    const char *q = p;
    while (*q == ' ' || *q == '\t')
        q++;
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && hex_digit(q[2]) >= 0)
        q += 2;
    if (hex_digit(*q) < 0)
        return false;
    uint64_t v = 0;
    for (; hex_digit(*q) >= 0; q++)
        v = v > (UINT64_MAX >> 4) ? UINT64_MAX : (v << 4) | static_cast<uint64_t>(hex_digit(*q));
    *out = v;
    p = q;
    return true;
}

// The same saturating at 0xFFFFFFFF.
inline bool read_hex_u32(const char *&p, uint32_t *out) {
    uint64_t v = 0;
    if (!read_hex_u64(p, &v))
        return false;
    *out = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

// Plain decimal digits at p, no blanks or sign, saturating at 0xFFFFFFFF
// (the fields of a file name); p moves past them. False, p unchanged, when
// no digit is there.
inline bool read_u32_decimal(const char *&p, uint32_t *out) {
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// A number as C's base-0 rule reads it: 0x for hexadecimal, a leading 0 for
// octal, else decimal; leading blanks allowed, saturating at 0xFFFFFFFF; p
// moves past it. False, p unchanged, when no digit is there.
inline bool read_u32_any_base(const char *&p, uint32_t *out) {
    const char *q = p;
    while (*q == ' ' || *q == '\t')
        q++;
    if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && hex_digit(q[2]) >= 0)
        return read_hex_u32(p, out);
    int base = q[0] == '0' ? 8 : 10;
    if (*q < '0' || *q > '9')
        return false;
    uint64_t v = 0;
    for (; *q >= '0' && *q < '0' + base; q++) {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(*q - '0');
        if (v > 0xFFFFFFFFu)
            v = 0xFFFFFFFFu;
    }
    *out = static_cast<uint32_t>(v);
    p = q;
    return true;
}

// A decimal number with an optional fraction ("2", "2.5", ".5"), leading
// blanks allowed, a '.' whatever the locale says; p moves past it. False, p
// unchanged, when no digit is there.
inline bool read_decimal(const char *&p, double *out) {
    const char *q = p;
    while (*q == ' ' || *q == '\t')
        q++;
    double v = 0;
    bool digits = false;
    for (; *q >= '0' && *q <= '9'; q++, digits = true)
        v = v * 10 + (*q - '0');
    if (*q == '.' && q[1] >= '0' && q[1] <= '9') {
        double scale = 0.1;
        for (q++; *q >= '0' && *q <= '9'; q++, digits = true, scale /= 10)
            v += (*q - '0') * scale;
    }
    if (!digits)
        return false;
    *out = v;
    p = q;
    return true;
}

// An on/off word as every option takes it: on/off, yes/no, true/false, 1/0,
// exactly. False, *on unchanged, for any other text.
inline bool read_on_off(const char *text, bool *on) {
    static const char *const kWords[][2] = {{"on", "off"}, {"yes", "no"}, {"true", "false"}, {"1", "0"}};
    for (const auto &w : kWords)
        for (int off = 0; off < 2; ++off)
            if (std::strcmp(text, w[off]) == 0) {
                *on = off == 0;
                return true;
            }
    return false;
}

// The same words for a rejection line.
constexpr const char *kOnOffWords = "on/off, yes/no, true/false or 1/0";
