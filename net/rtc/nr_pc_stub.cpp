// Stand-in until the peer connections land: no connection is ever made.
#include "net/rtc/nr.h"

int nr_pc_new(const IceServerEntry *, int, bool, bool) {
    nr_glue_init();
    return 0;
}
void nr_pc_close(int) {}
void nr_pc_set_remote(int, const char *, const char *) {}
void nr_pc_add_candidate(int, const char *, const char *) {}
bool nr_dc_send(int, int, const uint8_t *, size_t) { return false; }
void nr_pc_path(int, char *out, size_t size) {
    if (size > 0)
        out[0] = 0;
}
