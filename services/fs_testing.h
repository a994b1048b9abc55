// Tests only: the file service's state as a fresh process has it.
#pragma once

#include <cstdint>

#include "services/fs.h"

void fs_test_reset();
// A copy of one archive slot.
FsArchive fs_test_archive(uint32_t slot);
