// Stand-in until the host-input mapping lands: the game sees no input.
#include "services/input_host.h"

void hid_update_frame() {}
