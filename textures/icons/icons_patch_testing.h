// What tests may reach of the icon recognition.
#pragma once

#include <cstddef>
#include <cstdint>

// In place of CityHash64 for the classification (null: CityHash64 itself).
using IconsHashFn = uint64_t (*)(const uint8_t *bytes, size_t length);
void icons_test_set_hash(IconsHashFn fn);
// A fixture's own hash in place of sheet row `kind`'s (1..3); its size,
// format and cells stay. 0 puts the game's hash back.
void icons_test_set_sheet_hash(int32_t kind, uint64_t hash);
// Empties the lists of misses already reported.
void icons_test_reset_traces();
struct IconsTraceCounts {
    size_t sheet_misses, glyph_misses;
};
IconsTraceCounts icons_test_trace_counts();
