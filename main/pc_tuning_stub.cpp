// Stand-in until the CPU governor control lands: the governor is never touched.
#include "main/pc_tuning.h"

void cpu_governor_start(bool) {}
int cpu_governor_available() { return 0; }
void cpu_governor_set(bool) {}
void cpu_governor_restore() {}
