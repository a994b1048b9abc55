// The two hashes that name texture-pack files, and the ETC1 texel the legacy
// one decodes. Pure functions of the bytes: any thread may call them (the
// renderers, the pack workers, the button-icon recognition).
#pragma once

#include <cstddef>
#include <cstdint>

// Unseeded 64-bit CityHash, version 1.1 (its short-input forms differ from
// 1.0's, and pack file names depend on them).
uint64_t CityHash64(const void *data, uint64_t length);
