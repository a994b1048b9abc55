// The validation layer's log (KORDYN_VK_VALIDATION_LOG) must gain no error or
// warning while a test runs: construct before the Vulkan work, call new_text
// after it.
#pragma once

#include <cstdlib>
#include <string>

#include "main/settings_support.h"

namespace vktest {

class ValidationLog {
public:
    ValidationLog() {
        const char *p = std::getenv("KORDYN_VK_VALIDATION_LOG");
        path_ = p ? p : "";
        start_ = path_.empty() ? 0 : settings_test::read_all(path_).size();
    }
    // What the layer wrote since construction; "" when nothing (or no log).
    std::string new_text() const {
        if (path_.empty())
            return "";
        std::string all = settings_test::read_all(path_);
        return all.size() > start_ ? all.substr(start_) : "";
    }

private:
    std::string path_;
    size_t start_ = 0;
};

} // namespace vktest
