// What tests may reach of the PICA register file, the walker and its tables.
#pragma once

#include <cstdint>
#include <cstdio>

// Zeroes PicaState, the walker's record (its counters, notices and switch
// state, the top-screen target), the targets table and the diagnostics'
// counts, and closes a register log left open.
void pica_test_reset();
void pica_targets_test_reset();
void pica_lut_check_test_reset();
// Replaces the targets table's monotonic clock; null puts it back.
void pica_targets_test_set_clock(double (*clock)());
// The draw dispatch's own count of every call.
uint32_t pica_draw_counter();
// The second game's screen code's right-eye flag.
void pica_test_set_right_eye(bool on);
bool pica_test_right_eye();

struct SwVertex;
// The latest draw's lists of the vertex cache.
struct PicaDrawLists {
    const uint32_t *index_list; // slot per stream position
    const uint32_t *fetch;      // vertex loaded per distinct slot
    const uint32_t *slots;      // distinct slots in order of first use
    uint32_t unique;
    uint32_t count; // stream positions
    const SwVertex *shaded; // by slot
};
PicaDrawLists pica_test_draw_lists();
// Sees every triangle the software road assembles, before the clipper.
using PicaTriangleObserver = void (*)(void *context, const SwVertex &a, const SwVertex &b, const SwVertex &c);
// Draws of more vertices than `cap` are dropped (the fuzz target's time bound).
void pica_test_set_vertex_cap(uint32_t cap);
void pica_test_set_triangle_observer(PicaTriangleObserver observer, void *context);
// The bad-target line may be printed again; no observer.
void pica_dispatch_test_reset();
// The second game's recordings emptied, its screen bookkeeping and the host
// draws' flags cleared (buffers are kept).
void pica_record_test_reset();
// Every register write of the walker and the host draws goes to `log` as
// "%03x %08x %x" lines (null: none), as a list dump writes them.
void pica_test_set_write_log(FILE *log);
// The draw debug switches' parsed state and counters cleared; `clock`
// replaces their monotonic clock (null puts it back).
void pica_draw_debug_test_reset();
void pica_draw_debug_test_set_clock(double (*clock)());
// The draw dump as the dispatch calls it (`shaded` 0 GPU road, 1 after CPU shading).
void pica_draw_debug(uint32_t count, uint32_t topology, int shaded);
