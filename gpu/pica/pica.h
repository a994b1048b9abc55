// The PICA command-list walker and the register write that every list word,
// and every draw the host makes itself, goes through; the table of recently
// drawn colour targets. Called by the GX command execution on the GX worker,
// by the second game's host-built draws, and (the targets table) by texture
// copies and the texture-pack dumper from any thread.
#pragma once

#include <cstdint>
#include <mutex>

// Held by pica_run_list for a whole list and around the host's own draws.
// Never taken together with the GX mutex; the targets table's mutex is a
// leaf taken under it.
std::mutex &pica_mutex();

// Walks one list of `size` bytes at guest `address`: from `words` when it is
// a host copy of exactly those bytes, else (null) from guest memory. Jumps
// always read guest memory.
void pica_run_list(const uint8_t *words, uint32_t address, uint32_t size);

// One register write with its byte-enable mask (bit n: byte n).
void pica_write_reg_masked(uint32_t reg, uint32_t value, uint32_t mask);
inline void pica_write_reg(uint32_t reg, uint32_t value) { pica_write_reg_masked(reg, value, 0xF); }

// TRV_YB_ORDER: draw-order lines are due.
bool pica_order_trigger();

// Registers 0x116, 0x117, 0x11C, 0x11D, 0x11E at the last draw into a
// 240x400 target (zeros before one).
void pica_top_target(uint32_t out[5]);

// Recently drawn colour targets: [start, end) drawn at monotonic `time`.
void pica_target_note(uint32_t start, uint32_t end, double time);
// Noted now, when start < end.
void pica_target_mark(uint32_t start, uint32_t end);
// Some noted range overlapping [start, end) is less than 10 s old.
bool pica_target_recent(uint32_t start, uint32_t end);

// Draws that asked for the geometry shader (drawn as ordinary draws), for the
// main loop's statistics.
uint64_t pica_geometry_shader_draws();

// The draw dispatch's entries the register write calls.
void pica_draw_dispatch(int indexed);
// Draws the held immediate-mode vertices, if any.
void pica_flush_immediate();
