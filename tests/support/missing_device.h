// A test whose Vulkan device, driver or tool is missing fails under CI, which
// provides them all, and skips only when run by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define KDTEST_MISSING(why)                                                                                        \
    do {                                                                                                           \
        if (std::getenv("CI"))                                                                                     \
            FAIL() << (why) << " (CI provides it)";                                                                \
        GTEST_SKIP() << (why);                                                                                     \
    } while (0)
