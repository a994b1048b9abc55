// Tests only: seams of the session log.
#pragma once

// While on, the log thread reads nothing more from its pipe (a dead or
// stalled log thread).
void log_test_stall_thread(bool on);
