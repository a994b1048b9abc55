/*
 * Formats doubles with std::to_chars, keeping one byte for the terminator it omits.
 */
#include "main/fixed_text.h"

#include <charconv>

FixedText fixed_text(double v, int decimals) {
    FixedText t{};
    auto r = std::to_chars(t.s, t.s + sizeof t.s - 1, v, std::chars_format::fixed, decimals);
    *(r.ec == std::errc() ? r.ptr : t.s) = '\0';
    return t;
}
