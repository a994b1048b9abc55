// An environment variable set for a test's span and put back after it, as
// it was or unset.
#pragma once

#include <cstdlib>
#include <string>

namespace kdtest {

struct ScopedEnv {
    std::string name, old;
    bool had;
    ScopedEnv(const char *n, const std::string &value) : name(n) {
        const char *o = std::getenv(n);
        had = o != nullptr;
        old = o ? o : "";
        ::setenv(n, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had)
            ::setenv(name.c_str(), old.c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
};

} // namespace kdtest
