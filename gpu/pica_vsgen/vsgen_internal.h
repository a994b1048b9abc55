// What the translator's files share: the text buffer and its pieces.
#pragma once

#include <cstdint>

#include "gpu/pica_vsgen/vsgen.h"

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

// The form choice: TRV_VSGEN_FLAT, else structured, else the dispatcher.
// The reason for the trace line ("not generated" when *result is -1); the
// text for the target switch as set.
const char *vsgen_generate(int *result);
bool vsgen_trace_on();
bool vsgen_flat_on();

// Appends a cache entry, copying the SPIR-V only when SPIR-V, size and module
// are all nonzero. With the cache mutex held.
void vsgen_cache_add(uint64_t key, VkShaderModule module, const uint8_t *spirv, uint64_t size, int pending);
// TRV_VSGEN_OPT: 0, 1 or 2; anything else 0.
int vsgen_opt_level();
