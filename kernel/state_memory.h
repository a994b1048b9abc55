// The guest memory a quick save keeps ("MEM "): the kernel's regions and the
// fixed hardware areas, without the game's code, which never changes.
#pragma once

#include <cstdint>

#include "kernel/kernel_fwd.h"

struct StateRange {
    uint32_t address;
    uint32_t length;
};

constexpr int kStateRangesMax = 8192;
// A "MEM " section never holds more ranges than this; more is damage.
constexpr uint32_t kStateRangesReadMax = 0x10000;

// The ranges to save, in order: the first 256 regions, VRAM, DSP memory, the
// configuration/shared/TLS pages and the start of the shared-memory area,
// each with the code window [code_start, code_end) cut out; at most `max`
// (further ones dropped). Takes the kernel lock. The count.
int state_memory_ranges(StateRange *out, int max);

// Appends the whole "MEM " section (tag, length, count, ranges, bytes) to w.
// Each word in `arbiter_words` that lies wholly inside a range is one higher
// in the copy than in memory. Logs the range count and size.
void state_memory_save(StateWriter *w, const uint32_t *arbiter_words, int arbiter_count);

// True when a "MEM " section's body is whole: its head, every range inside
// the guest space and inside the section, and nothing left over. Reads only.
bool state_memory_check(const uint8_t *body, uint64_t size);

// Restores from a "MEM " section's body. False when the section was damaged:
// a bad head leaves memory alone; a bad range stops the copying there.
bool state_memory_load(const uint8_t *body, uint64_t size);
