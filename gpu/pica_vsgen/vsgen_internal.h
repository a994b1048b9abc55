// What the translator's files share: the text buffer and its pieces.
#pragma once

#include <cstdint>

// Appends formatted text; the buffer grows as needed.
void vsgen_emit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vsgen_text_reset();
// An append was lost for want of memory since the last reset.
bool vsgen_text_failed();

// Non-null while an OpenGL text is generated.
void vsgen_set_clip_z(const char *definition);

void vsgen_emit_prelude();
// out holds at least 64 bytes.
void vsgen_operand(char *out, uint32_t index, uint32_t swizzle, bool negate, uint32_t relative);
void vsgen_condition(char *out, uint32_t word);
void vsgen_emit_write(uint32_t dest, uint32_t mask, const char *expr);
void vsgen_emit_instruction(uint32_t word);
void vsgen_emit_outputs();
// "  v%u = fetch(%uu);\n" for every fetched attribute.
void vsgen_emit_fetches();

// The vertex shader's number of input attributes (immediate draws use 0x242).
uint32_t vsgen_input_count();
