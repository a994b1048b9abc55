// Stand-ins until the second game's recorded draws and the per-draw debug
// switches land: nothing is recorded, so every draw is drawn, and no draw is
// skipped or reported.
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_internal.h"

bool g_pica_recording = false;
bool pica_replaying() { return false; }
void pica_record_write(uint32_t, uint32_t, uint32_t) {}
void pica_record_draw() {}
void pica_recording_stop() {}
void pica_note_draw_target(uint32_t, uint32_t) {}

bool pica_draw_skipped() { return false; }
void pica_light_report() {}
void pica_geometry_note() {}
void pica_draw_debug(uint32_t, uint32_t, int) {}
void pica_box_logs() {}
