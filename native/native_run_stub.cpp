// Stand-in until the run loop lands.
#include "native/native_run.h"

void native_set_entry_list(const char *) {}
