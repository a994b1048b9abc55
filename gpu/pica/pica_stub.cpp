// Stand-ins until the draw dispatch and the second game's recorded draws
// land: a draw is only counted, and nothing is recorded, so every draw is
// drawn.
#include <atomic>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_internal.h"
#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"

PicaBoxRequest g_pica_box;

namespace {
std::atomic<uint32_t> g_draw_counter{0};
}

void pica_draw_dispatch(int) {
    g_draw_counter.fetch_add(1, std::memory_order_relaxed);
    g_pica_box.valid = 0;
}

void pica_flush_immediate() {
    if (g_pica.immediate_count == 0)
        return;
    g_pica.immediate_drawing = 1;
    pica_draw_dispatch(0);
    g_pica.immediate_drawing = 0;
    g_pica.immediate_count = 0;
}

uint32_t pica_draw_counter() { return g_draw_counter.load(std::memory_order_relaxed); }

bool g_pica_recording = false;
bool pica_replaying() { return false; }
void pica_record_write(uint32_t, uint32_t, uint32_t) {}
void pica_record_draw() {}
void pica_recording_stop() {}
void pica_note_draw_target(uint32_t, uint32_t) {}
