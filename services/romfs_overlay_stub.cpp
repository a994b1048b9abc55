// Stand-ins until reads through the overlay land: the file service reads the
// game's RomFS directly.
#include "services/romfs_overlay.h"

bool romfs_overlay_active() { return false; }
uint64_t romfs_overlay_size() { return 0; }
uint64_t romfs_read_hook(uint64_t, uint64_t, void *) { return 0; }
void romfs_trace_where(uint64_t, uint64_t) {}
void romfs_report_failed_read(uint64_t, uint64_t) {}
