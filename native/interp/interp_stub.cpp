// Stand-in until the interpreter lands: it can run nothing.
#include "native/interp/interp.h"

int interp_step(GuestContext *) { return -1; }
int interp_step_arm(GuestContext *) { return -1; }
int interp_step_fast(GuestContext *) { return -1; }
