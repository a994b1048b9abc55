// A field of this process's /proc/self/status, for the tests and benchmarks
// that measure resident memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kdtest {

// The field's value in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long proc_status_kib(const char *field) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            value = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return value;
}

} // namespace kdtest
