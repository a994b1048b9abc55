// Shared by the session-log tests: running the log helper and reading the
// lines of a log file.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"

namespace logtest {

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct Prefixed {
    int day_ms = 0;          // time of day in milliseconds
    long long since_ms = 0;  // seconds since the start, in milliseconds
    std::string text;        // the line after the prefix
};

inline bool digits(const std::string &s, size_t at, size_t n, long long *value) {
    if (at + n > s.size())
        return false;
    long long v = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

// Parses "[hh:mm:ss.mmm +s.sss] text" exactly; false for anything else.
inline bool parse_prefix(const std::string &line, Prefixed *out) {
    long long h, m, s, ms, whole, frac;
    if (line.size() < 22 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != '.' ||
        line[13] != ' ' || line[14] != '+')
        return false;
    if (!digits(line, 1, 2, &h) || !digits(line, 4, 2, &m) || !digits(line, 7, 2, &s) ||
        !digits(line, 10, 3, &ms) || h > 23 || m > 59 || s > 60)
        return false;
    size_t dot = line.find('.', 15);
    if (dot == std::string::npos || dot == 15 || !digits(line, 15, dot - 15, &whole) ||
        !digits(line, dot + 1, 3, &frac) || line.compare(dot + 4, 2, "] ") != 0)
        return false;
    out->day_ms = static_cast<int>(((h * 60 + m) * 60 + s) * 1000 + ms);
    out->since_ms = whole * 1000 + frac;
    out->text = line.substr(dot + 6);
    return true;
}

// The texts of a log's lines, each checked to carry its prefix.
inline std::vector<std::string> log_texts(const std::string &log) {
    std::vector<std::string> texts;
    for (const std::string &line : split_lines(log)) {
        Prefixed p;
        EXPECT_TRUE(parse_prefix(line, &p)) << "no prefix: " << line.substr(0, 200);
        texts.push_back(p.text);
    }
    return texts;
}

inline std::string helper() { return kdtest::fixture("kd_loghelper"); }

inline kdtest::RunResult run_helper(const std::vector<std::string> &args, const kdtest::TempTree &tree,
                                    const kdtest::EnvList &env = {}, double timeout_s = 60) {
    kdtest::RunOptions options;
    options.timeout_s = timeout_s;
    return kdtest::run_as_kordyn(helper(), args, env, tree.path(), options);
}

// A wall clock frozen at `when` (UTC); the monotonic clock stays real.
inline kdtest::EnvList frozen_clock(const std::string &when) {
    return {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"},
            {"FAKETIME", when},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
            {"NO_FAKE_STAT", "1"}, // file times stay real
            {"TZ", "UTC"}};
}

// The names in a folder, sorted; "." and ".." left out.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace logtest
