// For tests: where the governor's tool and system files are, and a fresh state.
#pragma once

// tool replaces "/usr/bin/steamosctl"; sys_root is put before every
// "/sys/..." path. Null for either restores the real one.
void pc_tuning_test_use(const char *tool, const char *sys_root);
// Forgets the availability and the remembered governor, and puts the tool's
// time limit back to 5 s.
void pc_tuning_test_reset();
// The tool's time limit, so that a hanging stand-in need not hold a test 5 s.
void pc_tuning_test_wait(int ms);
