// A switch the start-up puts into the environment reads the new value at
// once, and children see it in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/env_switch.h"

namespace {

TEST(EnvSwitch, PutReachesTheSwitchAndTheEnvironment) {
    const char *name = "KDTEST_PUT_SWITCH";
    unsetenv(name);
    EnvSwitch sw{name};
    EXPECT_FALSE(env_switch_set(sw)); // read and cached as unset
    env_switch_put(sw, "user/native-save");
    EXPECT_STREQ(env_switch_text(sw), "user/native-save");
    ASSERT_NE(std::getenv(name), nullptr);
    EXPECT_EQ(std::string(std::getenv(name)), "user/native-save");
    env_switch_put(sw, "other");
    EXPECT_STREQ(env_switch_text(sw), "other");
    unsetenv(name);
}

} // namespace
