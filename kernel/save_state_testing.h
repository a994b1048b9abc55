// Tests and benchmarks only: seams of the quick save.
#pragma once

#include <cstddef>
#include <cstdint>

// Waits until a running writer has finished.
void state_test_wait_writer();
// Makes the writer sleep `ms` before it writes (0: not at all).
void state_test_slow_writer(int ms);
// Makes the writer's compression fail, so that the file is stored raw.
void state_test_fail_compression(bool on);
// The last save's pause (from the pause being reached to the resume) and
// its writer's time (compression and file), in ns.
int64_t state_test_last_pause_ns();
int64_t state_test_last_writer_ns();
// The load's renderer reset, waiting at most `tries` ms for the list lock;
// false when it could not be taken and nothing was reset.
bool state_test_renderer_reset(int tries);
// The verdict a quick load would give the file's bytes before it pauses the
// game: null when every section checks (and the file would be applied),
// else the refusing status. Touches nothing live.
const char *state_test_judge(const uint8_t *data, size_t size);
