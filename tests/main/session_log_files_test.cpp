// The session log's file names: a new name per start, the rotation of old
// logs, the adoption of the old single-file logs, and the cases without a log.
// The wall clock of the helper is frozen with faketime.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main/session_log_support.h"

namespace fs = std::filesystem;
using kdtest::TempTree;
using logtest::frozen_clock;
using logtest::names_in;
using logtest::run_helper;

namespace {

const char kNow[] = "2024-01-02 03:04:05";
// This is kNow in the form of a file name: the space becomes an underscore and the colons become
// dashes. The two must be changed together.
const std::string kNewName = "kordyn_2024-01-02_03-04-05.log";

void touch_at(const TempTree &t, const std::string &rel, const std::string &when) {
    // TZ is UTC here as in frozen_clock, so the time given is the one the helper later puts into
    // the adopted name. The ASSERT below leaves only this function; the calling row goes on.
    auto r = kdtest::run_process("/usr/bin/touch", {"-d", when, t.path() + "/" + rel}, {{"TZ", "UTC"}}, t.path());
    ASSERT_EQ(r.status, 0) << r.err;
}

std::string logs(const TempTree &t) { return t.path() + "/user/logs"; }

TEST(SessionLogFiles, NamesRotationAndAdoption) {
    struct Row {
        const char *name;
        std::function<void(TempTree &)> setup;
        int runs;
        // The check gets the tree after all runs but only the result of the last one.
        std::function<void(TempTree &, const kdtest::RunResult &)> check;
    } rows[] = {
        {"the nine newest old logs stay beside the new one; other names are never touched",
         [](TempTree &t) {
             for (int i = 0; i < 12; i++) {
                 char name[64];
                 // The two padded digits make the order of the names the order of their times, 00
                 // the oldest and 11 the newest.
                 std::snprintf(name, sizeof name, "user/logs/kordyn_2020-01-01_00-00-%02d.log", i);
                 t.write_file(name, "old " + std::to_string(i) + "\n");
             }
             for (const char *foreign : {"kordyn_notes.txt", "notes.log", "KORDYN_1999-01-01_00-00-00.log",
                                         "kordyn.log", "kordyn_1999.logx"})
                 t.write_file(std::string("user/logs/") + foreign, "foreign\n");
             // An old name that is a link: the link goes, its target stays.
             t.write_file("user/target.txt", "target\n");
             // The link's target is relative to user/logs, so it means user/target.txt. Its 2019
             // name makes it the oldest log of all and the first to go.
             ASSERT_EQ(symlink("../target.txt", (logs(t) + "/kordyn_2019-01-01_00-00-00.log").c_str()), 0);
         },
         1,
         [](TempTree &t, const kdtest::RunResult &) {
             std::vector<std::string> want = {"KORDYN_1999-01-01_00-00-00.log", "kordyn.log", "kordyn_1999.logx"};
             // Thirteen old names match, the link and 00 to 11. Nine may stay, 03 to 11, so the
             // link and 00, 01 and 02 go.
             for (int i = 3; i < 12; i++) {
                 char name[64];
                 std::snprintf(name, sizeof name, "kordyn_2020-01-01_00-00-%02d.log", i);
                 want.push_back(name);
             }
             want.push_back(kNewName);
             want.push_back("kordyn_notes.txt");
             want.push_back("notes.log");
             // names_in sorts by bytes, which puts capitals before small letters, so the expected
             // list is sorted the same way.
             std::sort(want.begin(), want.end());
             EXPECT_EQ(names_in(logs(t)), want);
             EXPECT_EQ(t.read_file("user/target.txt"), "target\n");
             EXPECT_EQ(t.read_file("user/logs/kordyn_2020-01-01_00-00-11.log"), "old 11\n");
         }},
        {"two starts in one second",
         [](TempTree &) {},
         2,
         [](TempTree &t, const kdtest::RunResult &r) {
             // The list stands in sorted order already, because "." comes before "_".
             EXPECT_EQ(names_in(logs(t)),
                       (std::vector<std::string>{kNewName, "kordyn_2024-01-02_03-04-05_2.log"}));
             EXPECT_NE(r.out.find("open=0 path=user/logs/kordyn_2024-01-02_03-04-05_2.log"), std::string::npos)
                 << r.out;
             // The result is that of the second start, so the first one is checked by what it
             // wrote into its own file.
             EXPECT_NE(t.read_file("user/logs/" + kNewName).find("helper: open=0 path=user/logs/" + kNewName),
                       std::string::npos);
         }},
        {"a link planted at the new name is not written through",
         [](TempTree &t) {
             t.write_file("user/victim.txt", "keep\n");
             // The link takes up the name although it is no log, so the start must move on to the
             // one ending in _2 and leave the link's target as it was.
             ASSERT_EQ(symlink("../victim.txt", (logs(t) + "/" + kNewName).c_str()), 0);
         },
         1,
         [](TempTree &t, const kdtest::RunResult &r) {
             EXPECT_EQ(t.read_file("user/victim.txt"), "keep\n");
             EXPECT_NE(r.out.find("open=0 path=user/logs/kordyn_2024-01-02_03-04-05_2.log"), std::string::npos)
                 << r.out;
         }},
        {"all nine names of the second taken: no log",
         [](TempTree &t) {
             t.write_file("user/logs/" + kNewName, "taken\n");
             // The plain name and the endings _2 to _9 make nine, which is all a start tries
             // within one second.
             for (int i = 2; i <= 9; i++)
                 t.write_file("user/logs/kordyn_2024-01-02_03-04-05_" + std::to_string(i) + ".log", "taken\n");
         },
         1,
         [](TempTree &t, const kdtest::RunResult &r) {
             // The newline right after "path=" shows that the path is empty; without it a real
             // path would match too.
             EXPECT_NE(r.out.find("open=-1 path=\n"), std::string::npos) << r.out;
             EXPECT_EQ(names_in(logs(t)).size(), 9u);
             EXPECT_EQ(t.read_file("user/logs/" + kNewName), "taken\n");
             EXPECT_NE(r.err.find("start: no log file of its own (user/logs could not be written): these lines go "
                                  "only where stderr goes\n"),
                       std::string::npos)
                 << r.err;
         }},
        {"the old single-file logs move in under their modification time",
         [](TempTree &t) {
             t.write_file("user/kordyn.log", "the old log\n");
             // The time is set after the file is written, since writing would set it anew.
             // frozen_clock leaves file times real, so the helper sees this one.
             touch_at(t, "user/kordyn.log", "2023-05-06 07:08:09");
             t.write_file("user/kordyn-crashed.log", "the old crash\n");
             touch_at(t, "user/kordyn-crashed.log", "2023-05-06 07:08:10");
         },
         2,
         [](TempTree &t, const kdtest::RunResult &) {
             EXPECT_FALSE(t.exists("user/kordyn.log"));
             EXPECT_FALSE(t.exists("user/kordyn-crashed.log"));
             EXPECT_EQ(t.read_file("user/logs/kordyn_2023-05-06_07-08-09.log"), "the old log\n");
             EXPECT_EQ(t.read_file("user/logs/kordyn_2023-05-06_07-08-10-crashed.log"), "the old crash\n");
             // Four are the two adopted logs and one new log for each of the two starts. The
             // second start finds nothing left to adopt and must not disturb what the first moved.
             EXPECT_EQ(names_in(logs(t)).size(), 4u);
         }},
        {"an adopted name that exists already leaves both alone",
         [](TempTree &t) {
             t.write_file("user/logs/kordyn_2023-05-06_07-08-09.log", "already here\n");
             t.write_file("user/kordyn.log", "the old log\n");
             touch_at(t, "user/kordyn.log", "2023-05-06 07:08:09");
         },
         1,
         [](TempTree &t, const kdtest::RunResult &) {
             // The old log stays in its place: moving it over the existing name would lose a log.
             EXPECT_EQ(t.read_file("user/kordyn.log"), "the old log\n");
             EXPECT_EQ(t.read_file("user/logs/kordyn_2023-05-06_07-08-09.log"), "already here\n");
         }},
        {"a missing logs folder is made",
         [](TempTree &t) { fs::remove_all(logs(t)); },
         1,
         [](TempTree &t, const kdtest::RunResult &) {
             EXPECT_EQ(names_in(logs(t)), std::vector<std::string>{kNewName});
         }},
        {"a logs path that is a file: no log, the line says so",
         [](TempTree &t) {
             // The folder has to go first, because a file cannot be written under a name that a
             // folder holds.
             fs::remove_all(logs(t));
             t.write_file("user/logs", "not a folder\n");
         },
         1,
         [](TempTree &t, const kdtest::RunResult &r) {
             EXPECT_EQ(t.read_file("user/logs"), "not a folder\n");
             EXPECT_NE(r.out.find("open=-1 path=\n"), std::string::npos) << r.out;
             std::vector<std::string> lines = logtest::split_lines(r.err);
             size_t folder = 0;
             // Only the beginning of the line is matched, so the reason that follows it can vary.
             while (folder < lines.size() && lines[folder].rfind("start: the folder ", 0) != 0)
                 folder++;
             // The + 1 covers two cases at once: the folder line was not found, or it is the last
             // line and has none after it to compare.
             ASSERT_LT(folder + 1, lines.size()) << r.err;
             EXPECT_EQ(lines[folder + 1], "start: no log file of its own (user/logs could not be written): these "
                                          "lines go only where stderr goes");
         }},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        row.setup(t);
        kdtest::RunResult r;
        for (int i = 0; i < row.runs; i++) {
            // The clock is frozen at the same second for each run, which is what makes a second
            // start meet the name of the first.
            r = run_helper({"open"}, t, frozen_clock(kNow));
            EXPECT_EQ(r.status, 0) << r.err;
        }
        row.check(t, r);
    }
}

} // namespace
