// The validation layer's log (KORDYN_VK_VALIDATION_LOG) must gain no error or
// warning while a test runs: construct before the Vulkan work, call new_text
// after it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vktest {

class ValidationLog {
public:
    ValidationLog() : path_(std::getenv("KORDYN_VK_VALIDATION_LOG") ? std::getenv("KORDYN_VK_VALIDATION_LOG") : "") {
        start_ = size();
    }
    // What the layer wrote since construction; "" when nothing (or no log).
    std::string new_text() const {
        if (path_.empty())
            return "";
        std::FILE *f = std::fopen(path_.c_str(), "rb");
        if (!f)
            return "";
        std::string out;
        if (std::fseek(f, start_, SEEK_SET) == 0) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                out.append(buf, n);
        }
        std::fclose(f);
        return out;
    }

private:
    long size() const {
        if (path_.empty())
            return 0;
        std::FILE *f = std::fopen(path_.c_str(), "rb");
        if (!f)
            return 0;
        std::fseek(f, 0, SEEK_END);
        long s = std::ftell(f);
        std::fclose(f);
        return s;
    }
    std::string path_;
    long start_ = 0;
};

} // namespace vktest
