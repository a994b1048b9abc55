// Code that runs on the interpreter instead of native code: the interpreted
// ranges (TRV_INTERP and native_interpret_all), the quiet range and the
// spans of functions whose instruction words the runtime changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kMaxInterpRanges = 16;

// True when the address lies in an interpreted range; reads TRV_INTERP once.
bool native_interp_range_test(uint32_t address);
// The same, with the first such range [*low, *high).
bool native_interp_range_find(uint32_t address, uint32_t *low, uint32_t *high);
// Adds the range of every address while fewer than 16 ranges exist.
void native_interpret_all();

// The one range where a game patch writes a stub at run time: no native code
// there, and nothing reported.
void native_set_quiet_range(uint32_t low, uint32_t high);
bool native_in_quiet_range(uint32_t address);
bool native_in_rewritten_span(uint32_t address);

struct InterpretCounts {
    size_t functions = 0; // native functions sent to the interpreter
    size_t entries = 0;   // entry points removed
};

// Sends every function whose span holds one of the changed words (sorted
// ascending) to the interpreter; with add_spans, its span joins the
// rewritten spans.
InterpretCounts native_interpret_spans(const std::vector<uint32_t> &changed_words, bool add_spans);
void native_interpret_extras(const uint32_t *addresses, size_t count);
void native_interpret_mod_code(uint32_t code_start, const uint8_t *original, size_t original_len,
                               const uint8_t *changed, size_t changed_len);

// Tests only: forget the ranges, spans and quiet range; TRV_INTERP is read again.
void native_interp_ranges_test_reset();
