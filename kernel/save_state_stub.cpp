// Stand-in until save states land: nothing is saved or loaded.
#include "kernel/save_state.h"

void state_quick_save() {}
void state_quick_load() {}
