// The launcher's outside programs as tests meet them: the stand-in game's
// records, and fake zenity, kdialog and xdg-open in a folder put first on
// PATH, each recording its arguments and LD_LIBRARY_PATH.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace kdtest {

// The stand-in's LD_PRELOAD line for a child that inherits this process's
// own (the sanitizer runs preload Mesa's drivers).
inline std::string inherited_preload() {
    const char *v = std::getenv("LD_PRELOAD");
    return std::string("LD_PRELOAD=") + (v ? v : "-") + "\n";
}

// The folder the stand-in game (KD_STANDIN_DIR) writes its records into.
class StandinRecord {
public:
    explicit StandinRecord(std::string dir);
    const std::string &dir() const { return dir_; }
    // Record `name` ("args", "env", "cwd", "fds") of start n; empty if missing.
    std::string read(const std::string &name, int start) const;
    // Waits (up to 10 s) until that record exists.
    bool wait_for(const std::string &name, int start) const;
    int starts() const;

private:
    std::string dir_;
};

// How a fake program answers.
enum class FakeAnswer {
    quoted_path_crlf, // prints the answer in double quotes, then CR LF; status 0
    plain,            // prints the answer as it is, LF; status 0
    nothing,          // prints nothing; status 0
    status_1,         // prints nothing; status 1 (the dialog was cancelled)
};

// A folder of fake programs first on PATH for the object's span (PATH is put
// back after). Each call of a fake appends one record to "<name>.calls" in the
// folder: its arguments separated by the byte 0x1F, then " LD_LIBRARY_PATH="
// and its value ("-" when unset), one call a line.
class FakeTools {
public:
    explicit FakeTools(const std::string &folder);
    ~FakeTools();
    FakeTools(const FakeTools &) = delete;
    FakeTools &operator=(const FakeTools &) = delete;

    // (Re)writes the fake `name` ("zenity", "kdialog", "xdg-open").
    void add(const std::string &name, FakeAnswer answer, const std::string &text = "");
    // Takes the fake away: the name is then missing from PATH (the rest of
    // PATH holds only the system folders, where none of these is installed).
    void remove(const std::string &name);
    // The calls recorded so far, oldest first.
    std::vector<std::string> calls(const std::string &name) const;
    // Waits (up to 10 s) until at least n calls are recorded.
    bool wait_calls(const std::string &name, size_t n) const;
    const std::string &folder() const { return folder_; }

private:
    std::string folder_;
    std::string old_path_;
    bool had_path_ = false;
};

} // namespace kdtest
