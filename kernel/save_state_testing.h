// Tests only: seams of the quick save.
#pragma once

// Waits until a running writer has finished.
void state_test_wait_writer();
// Makes the writer's compression fail, so that the file is stored raw.
void state_test_fail_compression(bool on);
