// Runs a shell command for tests that check output with outside tools
// (glslangValidator, spirv-val): its exit status and all it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kdtest {

inline int run_shell(const std::string &cmd, std::string *out) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace kdtest
