// The validation layer's messages (KORDYN_VK_VALIDATION_LOG) must gain no
// error or warning while a test runs: construct before the Vulkan work, call
// new_text after it. The layer's messages reach the test process through
// the shared watch (tests/support/vk_validation.h): the log file itself is
// truncated by every instance of every test process.
#pragma once

#include <string>

#include "support/vk_validation.h"

namespace vktest {

class ValidationLog {
public:
    // What the layer wrote since construction; "" when nothing (or no layer).
    std::string new_text() const { return watch_.text(); }

private:
    kdtest::VkValidationWatch watch_;
};

} // namespace vktest
