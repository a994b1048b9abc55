// Tests only: seams of the start-up description lines.
#pragma once

// Read /etc/os-release, the DMI files, /proc/cpuinfo and /proc/meminfo under
// this folder instead of "/" (nullptr: the real system again).
void startup_lines_test_set_root(const char *root);
// While on, describe_drive takes this statfs result instead of asking the
// system: the file-system type, or the errno of a failed call when error != 0.
void describe_drive_test_fake(bool on, unsigned long type, int error);
