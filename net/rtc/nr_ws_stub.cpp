// Stand-in until the room service's WebSocket lands.
#include "net/rtc/nr.h"

int nr_ws_open(const char *) {
    nr_glue_init();
    return 0;
}
bool nr_ws_send(int, const char *) { return false; }
void nr_ws_close(int) {}
const char *nr_ca_bundle() { return ""; }
