#include "support/launcher_fakes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/harness.h"

namespace fs = std::filesystem;

namespace kdtest {

namespace {

// Writes beside the target and renames over it, so another process sees either the old file or the
// whole new one. The inner block closes the stream, and so flushes it, before the rename.
void write_text(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f)
            throw std::runtime_error("kdtest: cannot write " + tmp);
    }
    fs::rename(tmp, path);
}

// Sleeps 1000 times 10 ms, about 10 s, then checks once more after the last sleep.
bool wait_until(const std::function<bool()> &done) {
    for (int i = 0; i < 1000; i++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace

StandinRecord::StandinRecord(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

std::string StandinRecord::read(const std::string &name, int start) const {
    return read_whole_file(dir_ + "/" + name + "." + std::to_string(start));
}

bool StandinRecord::wait_for(const std::string &name, int start) const {
    const std::string path = dir_ + "/" + name + "." + std::to_string(start);
    return wait_until([&] { return fs::exists(path); });
}

// An empty text counts as 0 starts, as atoi finds no digits.
int StandinRecord::starts() const { return std::atoi(read_whole_file(dir_ + "/starts").c_str()); }

FakeTools::FakeTools(const std::string &folder) : folder_(folder) {
    fs::create_directories(folder_);
    const char *old = std::getenv("PATH");
    had_path_ = old != nullptr;
    old_path_ = old ? old : "";
    // The scripts run cat by name, so an unset PATH still gets the system folders.
    const std::string path = folder_ + ":" + (old ? old_path_ : std::string("/usr/bin:/bin"));
    ::setenv("PATH", path.c_str(), 1);
}

// Puts back the PATH this object found, so overlapping objects must go in reverse order of
// creation. An unset PATH is unset again, not left empty.
FakeTools::~FakeTools() {
    if (had_path_)
        ::setenv("PATH", old_path_.c_str(), 1);
    else
        ::unsetenv("PATH");
}

// The answer stays in a file of its own, so its quotes or dollar signs need no shell escaping; the
// folder's path is put in single quotes and must contain none. Earlier call records are kept when
// a fake is rewritten.
void FakeTools::add(const std::string &name, FakeAnswer answer, const std::string &text) {
    write_text(folder_ + "/" + name + ".answer", text);
    const std::string calls = folder_ + "/" + name + ".calls";
    const std::string answer_file = folder_ + "/" + name + ".answer";
    // The record line is built whole and appended in one write, so that
    // fakes running at once never mix their lines.
    std::string script = "#!/bin/sh\n"
                         "us=$(printf '\\037')\n"
                         "line=''\nsep=''\n"
                         "for a in \"$@\"; do line=\"$line$sep$a\"; sep=\"$us\"; done\n"
                         "printf '%s LD_LIBRARY_PATH=%s\\n' \"$line\" \"${LD_LIBRARY_PATH:--}\" >> '" +
                         calls + "'\n";
    // The record line comes before any answer, so a caller that has the answer finds its call
    // already logged.
    switch (answer) {
    case FakeAnswer::quoted_path_crlf:
        script += "printf '\"%s\"\\r\\n' \"$(cat '" + answer_file + "')\"\n";
        break;
    case FakeAnswer::plain:
        script += "printf '%s\\n' \"$(cat '" + answer_file + "')\"\n";
        break;
    case FakeAnswer::nothing:
        break;
    case FakeAnswer::status_1:
        script += "exit 1\n";
        break;
    }
    const std::string path = folder_ + "/" + name;
    write_text(path, script);
    // Each rewrite makes a new file without execute permission, so this is needed every time.
    fs::permissions(path, fs::perms::owner_all);
}

void FakeTools::remove(const std::string &name) {
    // With the error code, removing a fake that is not there does not throw.
    std::error_code ec;
    fs::remove(folder_ + "/" + name, ec);
}

std::vector<std::string> FakeTools::calls(const std::string &name) const {
    std::vector<std::string> out;
    std::istringstream in(read_whole_file(folder_ + "/" + name + ".calls"));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool FakeTools::wait_calls(const std::string &name, size_t n) const {
    return wait_until([&] { return calls(name).size() >= n; });
}

} // namespace kdtest
