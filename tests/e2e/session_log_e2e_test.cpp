// The session log and its top lines in runs of the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/session_log_support.h"
#include "support/harness.h"

namespace fs = std::filesystem;
using kdtest::fixture;
using kdtest::run_kordyn;
using kdtest::TempTree;
using logtest::parse_prefix;
using logtest::Prefixed;
using logtest::split_lines;

namespace {

// Strips the prefix off each line of a log and keeps the order, so a test can name a line by its
// index. A line whose prefix does not parse records a failure but still adds an entry, which keeps
// the indexes in step with the log's lines.
std::vector<std::string> texts_of(const std::string &log) {
    std::vector<std::string> texts;
    for (const std::string &line : split_lines(log)) {
        Prefixed p;
        EXPECT_TRUE(parse_prefix(line, &p)) << line;
        texts.push_back(p.text);
    }
    return texts;
}

// Gives the index of the first line that begins with `start`, or -1. A backward search from
// position 0 can match at position 0 alone, so this is a prefix test and text further along a line
// does not count.
int index_of(const std::vector<std::string> &lines, const std::string &start) {
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind(start, 0) == 0)
            return static_cast<int>(i);
    return -1;
}

// The top lines are checked by fixed index, since their order is part of what is tested. The later
// ones are looked up by their text, because the number of lines in between is not fixed here.
TEST(SessionLogE2e, AGameRunLogsItsTopLinesAndItsEnd) {
    TempTree t;
    auto r = run_kordyn({"--play", "--dump", fixture("return.3ds"), "--module", fixture("libfixture_return.so"),
                         "--input=none", "--mute"},
                        {}, t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> texts = texts_of(r.log);
    // Ends the test before texts[0] to texts[4] are read from a log that is too short.
    ASSERT_GE(texts.size(), 8u) << r.log;
    EXPECT_EQ(texts[0].rfind("native: kordyn 0.0.1, Linux x64, build ", 0), 0u) << texts[0];
    EXPECT_NE(texts[0].find(", built from source"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1], "start: started by itself (kordyn --play, no launcher), not through Steam");
    // HOME is the run's folder, so the log writes it as "~".
    EXPECT_EQ(texts[2].rfind("start: the folder ~ (user/ there), on a drive ", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3].rfind("start: this session's log: user/logs/kordyn_", 0), 0u) << texts[3];
    EXPECT_NE(texts[3].find(".log (the newest 10 are kept; one without an \"exit:\" line at its end ended in a "
                            "crash, or its process was ended)"),
              std::string::npos)
        << texts[3];
    EXPECT_EQ(texts[4].rfind("pc: ", 0), 0u) << texts[4];
    int machine = index_of(texts, "native: running at ");
    int boot = index_of(texts, "native: boot (input=none, audio=muted)");
    // A missing line gives -1, and then a boot line at index 0 would satisfy machine + 1 below.
    // This stops the test first.
    ASSERT_GE(machine, 0) << r.log;
    EXPECT_EQ(boot, machine + 1) << r.log;
    // Only the start is compared: what follows "after " is left open, as it may differ from run to
    // run.
    EXPECT_EQ(texts.back().rfind("exit: the session ended (the game's main returned) after ", 0), 0u)
        << texts.back();

    // The console holds the same lines without prefixes and with the folder.
    std::vector<std::string> console = split_lines(r.err);
    // -1 means that no line of stderr begins with a bracket, so the log's prefixes did not reach
    // the console.
    EXPECT_EQ(index_of(console, "["), -1) << r.err;
    EXPECT_GE(index_of(console, "start: the folder " + t.path() + " (user/ there), on a drive "), 0) << r.err;
    EXPECT_GE(index_of(console, "exit: the session ended (the game's main returned)"), 0) << r.err;
}

TEST(SessionLogE2e, BuildKindAndPortable) {
    TempTree t;
    fs::create_directories(t.path() + "/bin");
    fs::copy_file(KORDYN_EXE, t.path() + "/bin/kordyn");
    // The copy is started as a program of its own, so its owner needs the right to execute it.
    fs::permissions(t.path() + "/bin/kordyn", fs::perms::owner_all);
    struct Row {
        const char *name;
        std::string exe;
        std::string cwd;
        kdtest::EnvList env;
        std::string kind;
        std::string folder_tail;
    } rows[] = {
        {"the build tree's program", KORDYN_EXE, t.path(), {}, "built from source", " (user/ there), on "},
        {"a copy elsewhere", t.path() + "/bin/kordyn", t.path(), {}, "a Linux build", " (user/ there), on "},
        {"run from the program's folder", t.path() + "/bin/kordyn", t.path() + "/bin", {}, "a Linux build",
         " (user/ there, beside the program: portable), on "},
        {"an AppImage", t.path() + "/bin/kordyn", t.path(), {{"APPIMAGE", "/opt/Kordyn-x86_64.AppImage"}},
         "the AppImage Kordyn-x86_64.AppImage", " (user/ there), on "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kdtest::RunOptions options;
        auto r = kdtest::run_as_kordyn(row.exe, {"--play"}, row.env, row.cwd, options);
        EXPECT_EQ(r.status, 2) << r.err;
        std::vector<std::string> console = split_lines(r.err);
        ASSERT_GE(console.size(), 5u) << r.err;
        // The kind is compared as the end of the line, with the comma in front, so the version and
        // build text before it need not be known here.
        const std::string tail = ", " + row.kind;
        // The sizes are unsigned: with a line shorter than the tail the subtraction below would
        // wrap to a huge position and substr would throw.
        ASSERT_GE(console[0].size(), tail.size());
        EXPECT_EQ(console[0].substr(console[0].size() - tail.size()), tail) << console[0];
        EXPECT_EQ(console[2].rfind("start: the folder " + row.cwd + row.folder_tail, 0), 0u) << console[2];
        EXPECT_GE(index_of(console, "native: no dump (--dump <path>)"), 0) << r.err;
    }
}

// Two runs with the same arguments, one in an ordinary folder and one where the log cannot be
// created. The second must end with the same status and differ by saying that it has no log.
TEST(SessionLogE2e, WithoutALogTheRunIsTheSame) {
    TempTree with, without;
    // The name has to be free before a plain file can take it. A file in the folder's place makes
    // creating anything under user/logs fail for every user, which permission bits would not do
    // for root.
    fs::remove_all(without.path() + "/user/logs");
    without.write_file("user/logs", "a file, not a folder\n");
    auto a = run_kordyn({"--play"}, {}, with.path());
    auto b = run_kordyn({"--play"}, {}, without.path());
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(b.status, a.status);
    EXPECT_FALSE(a.log.empty());
    // The run must neither delete nor overwrite what stood in the way of its log folder.
    EXPECT_EQ(without.read_file("user/logs"), "a file, not a folder\n");
    std::vector<std::string> console = split_lines(b.err);
    int folder = index_of(console, "start: the folder ");
    ASSERT_GE(folder, 0) << b.err;
    // The line after the folder line is read next, so it has to exist. With the folder at index 2,
    // for example, the console needs at least four lines.
    ASSERT_LT(folder + 1, static_cast<int>(console.size()));
    EXPECT_EQ(console[folder + 1], "start: no log file of its own (user/logs could not be written): these lines "
                                   "go only where stderr goes");
    EXPECT_GE(index_of(console, "native: no dump (--dump <path>)"), 0) << b.err;
}

// A start that fails after the log is open must still close the log with an exit line. Its reason
// is "the program ended", which tells it from a game whose main returned.
TEST(SessionLogE2e, AFailedStartEndsWithTheProgramEnded) {
    TempTree t;
    auto r = run_kordyn({"--play", "--dump", t.path() + "/missing.3ds", "--module", fixture("libfixture_return.so")},
                        {}, t.path());
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> texts = texts_of(r.log);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().rfind("exit: the session ended (the program ended) after ", 0), 0u) << texts.back();
    EXPECT_GE(index_of(texts, "native: cannot open "), 0) << r.log;
}

} // namespace
