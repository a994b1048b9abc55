// For tests: where the governor's tool and system files are, and a fresh state.
#pragma once

// tool replaces "/usr/bin/steamosctl"; sys_root is put before every
// "/sys/..." path. Null for either restores the real one.
void pc_tuning_test_use(const char *tool, const char *sys_root);
// Forgets the availability and the remembered governor.
void pc_tuning_test_reset();
