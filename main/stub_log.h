// The calls a stand-in for a part not built yet was asked, in order, so that
// tests can check what the runtime asked of it. Only the first ones are kept:
// a long session with a stand-in stays small.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct StubLog {
    static constexpr size_t kKept = 4096;
    std::vector<std::string> calls;
    void add(std::string text) {
        if (calls.size() < kKept)
            calls.push_back(std::move(text));
    }
};

// A stand-in's record, made on first use and never destroyed: a call that
// comes late, while exit() runs, still finds it. Main thread only.
template <typename T> T &stub_record() {
    static T *record = new T;
    return *record;
}
