// The fuzz input as a file that gamefile_open can name.
#pragma once

#include <cstddef>
#include <cstdint>

// The path of a file holding exactly these bytes (reused between runs).
const char *fuzz_file(const uint8_t *data, size_t size);
