// Small helpers shared by the settings and INI document tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace settings_test {

// A file that cannot be opened gives "", the same as an empty one. Binary mode keeps any \r for
// exact comparisons.
inline std::string read_all(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Replaces what the file held. The folder must exist, as fopen does not create it, and a failed
// open aborts the whole test program.
inline void write_all(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs a python3 script (written into folder) with args; its stdout, or ""
// when python3 is missing.
inline std::string run_python(const std::string &folder, const std::string &script, const std::string &args = "") {
    std::string path = folder + "/check.py";
    write_all(path, script);
    std::string cmd = "/usr/bin/python3 " + path + " " + args;
    // popen starts a shell, so a missing interpreter shows up as empty output, not as a null pipe.
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string hex_decode(const std::string &hex) {
    std::string s;
    // Two digits make one byte, so "4142" gives "AB"; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        s += char(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return s;
}

} // namespace settings_test
