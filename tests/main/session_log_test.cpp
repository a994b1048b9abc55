// The session log at work: each case runs the log helper in a process of its
// own (the log takes over fd 2) with the helper's stderr as the console.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "main/session_log_support.h"

using kdtest::TempTree;
using logtest::parse_prefix;
using logtest::Prefixed;
using logtest::run_helper;
using logtest::log_texts;
using logtest::split_lines;

namespace {

// The texts of a log file's lines; fails the test for a line without a
// well-formed prefix.
bool is_end_line(const std::string &text, const std::string &why) {
    // The text must go on with a duration such as "0:00:05": the first colon is at 1, the length
    // is 1 + 6 and the second colon is at 4. The hours may have more digits, but minutes and
    // seconds take two places each. Only the shape is checked, not that the characters are digits.
    const std::string head = "exit: the session ended (" + why + ") after ";
    if (text.rfind(head, 0) != 0)
        return false;
    std::string clock = text.substr(head.size());
    size_t colon = clock.find(':');
    return colon != std::string::npos && colon > 0 && clock.size() == colon + 6 && clock[colon + 3] == ':';
}

bool has_failure_word(std::string line) {
    for (char &c : line)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first 511 bytes count, so a failure word further along does not make this a failure
    // line.
    line = line.substr(0, 511);
    // The words match anywhere and in either case, so "Failed" counts through "fail".
    for (const char *w : {"crash", "error", "fail", "lost", "exception", "abort", "exit:", "hang", "watchdog"})
        if (line.find(w) != std::string::npos)
            return true;
    return false;
}

TEST(SessionLog, LinesFromFourThreadsArriveWholeAndInOrder) {
    TempTree t;
    const int per_thread = 5000;
    auto r = run_helper({"threads", std::to_string(per_thread)}, t);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);

    // The file: every line prefixed, the seconds never going back, each
    // thread's lines all there and in order.
    auto check = [&](const std::vector<std::string> &lines, bool prefixed) {
        // A thread not seen before starts at 0 in the map, so its first line must carry the number
        // 0 and each later one the next number. A lost, repeated or swapped line breaks the chain.
        std::map<int, int> next;
        long long last_since = -1;
        for (const std::string &line : lines) {
            std::string text = line;
            if (prefixed) {
                Prefixed p;
                ASSERT_TRUE(parse_prefix(line, &p)) << line;
                EXPECT_GE(p.since_ms, last_since) << line;
                last_since = p.since_ms;
                text = p.text;
            } else {
                EXPECT_NE(line.rfind("[", 0), 0u) << "the console got a prefix: " << line;
            }
            int id = -1, n = -1;
            char tail[64] = {};
            // Lines that do not have all three parts belong to something else and are skipped. The
            // width 63 leaves room for the closing zero in tail.
            if (std::sscanf(text.c_str(), "helper: thread %d line %d %63[^\n]", &id, &n, tail) != 3)
                continue;
            // Two lines run together, or one cut short, would show as a different tail.
            ASSERT_EQ(std::string(tail), "of the many lines written at once") << line;
            EXPECT_EQ(n, next[id]) << "thread " << id << " out of order or cut: " << line;
            next[id] = n + 1;
        }
        // An ASSERT in the lambda ends only the lambda, so the test goes on after a failed check
        // and has to look for an empty file itself further down.
        ASSERT_EQ(next.size(), 4u);
        for (auto &[id, count] : next)
            EXPECT_EQ(count, per_thread) << "thread " << id;
    };
    std::vector<std::string> file_lines = split_lines(r.log);
    check(file_lines, true);
    check(split_lines(r.err), false);
    ASSERT_FALSE(file_lines.empty());
    Prefixed last;
    ASSERT_TRUE(parse_prefix(file_lines.back(), &last));
    EXPECT_TRUE(is_end_line(last.text, "threads done")) << last.text;
}

TEST(SessionLog, LineHandling) {
    const std::string long_line(70000, 'a');
    // The two homes stand on either side of the longest length that is replaced: a slash and 510
    // letters make 511, one letter more makes 512.
    const std::string h511 = "/" + std::string(510, 'h');
    const std::string h512 = "/" + std::string(511, 'h');
    struct Row {
        const char *name;
        std::string home;
        std::string input;
        // The end line is not listed here, which is why one more text than this is expected in the
        // file. The line of 70000 characters comes out as two, of 65536 and 4464.
        std::vector<std::string> want;
    } rows[] = {
        {"CR LF is dropped once", "/nowhere", "one\r\ntwo\r\r\n\r\nthree\n", {"one", "two", "", "three"}},
        {"a line longer than the buffer", "/nowhere", long_line + "\nnext\n",
         {std::string(65536, 'a'), std::string(70000 - 65536, 'a'), "next"}},
        {"home then a slash", "/home/u", "see /home/u/x\n", {"see ~/x"}},
        {"home then a letter stays", "/home/u", "see /home/uz and /home/u9\n", {"see /home/uz and /home/u9"}},
        {"home then name characters stays", "/home/u", "/home/u.bak /home/u-2 /home/u_x\n",
         {"/home/u.bak /home/u-2 /home/u_x"}},
        {"home at the end and between marks", "/home/u", "at end /home/u\n(/home/u) /home/u:/home/u\n",
         {"at end ~", "(~) ~:~"}},
        {"trailing separators of home are dropped", "/home/u/\\/", "see /home/u/x\n", {"see ~/x"}},
        {"the slash form of a backslash home", "\\hom\\u", "a \\hom\\u\\x b /hom/u/x\n", {"a ~\\x b ~/x"}},
        {"a home of 3 characters is never replaced", "/ab", "/ab/x\n", {"/ab/x"}},
        {"a home of 4 characters is", "/abc", "/abc/x\n", {"~/x"}},
        {"a home of 511 characters is", h511, h511 + "/x\n", {"~/x"}},
        {"a home of 512 characters is never replaced", h512, h512 + "/x\n", {h512 + "/x"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        t.write_file("input.txt", row.input);
        auto r = run_helper({"lines", t.path() + "/input.txt"}, t, {{"HOME", row.home}});
        ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
        std::vector<std::string> texts = log_texts(r.log);
        ASSERT_EQ(texts.size(), row.want.size() + 1);
        for (size_t i = 0; i < row.want.size(); i++)
            EXPECT_EQ(texts[i], row.want[i]) << "line " << i;
        EXPECT_TRUE(is_end_line(texts.back(), "lines written")) << texts.back();
        // The console gets the lines as written, home and all.
        if (row.home == "/home/u") {
            // Only the first line of the input is looked for, and with its home still spelled out:
            // the replacement by "~" is for the file alone.
            EXPECT_NE(r.err.find(row.input.substr(0, row.input.find('\n'))), std::string::npos) << r.err;
        }
    }
}

TEST(SessionLog, PastTenMegabytesOnlyFailureLinesAndNothingPastTwelve) {
    TempTree t;
    auto r = run_helper({"flood"}, t, {}, 120);
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    // The helper reports how many flood lines it wrote; the console must later show exactly that
    // many.
    long total = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "lines %ld", &total), 1) << r.out;

    const std::string notice =
        "log: this session's log reached 10 MB: from here on only errors, crash reports and its last line";
    std::vector<std::string> lines = split_lines(r.log);
    // The number of lines stands for "notice not seen yet", and the loop uses it to tell the lines
    // before the notice from those after it.
    size_t notice_at = lines.size();
    size_t offset = 0, notice_offset = 0;
    long expect_next = 0; // the next flood line that must come
    long last_number = -1;
    int notices = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        Prefixed p;
        ASSERT_TRUE(parse_prefix(lines[i], &p)) << lines[i].substr(0, 200);
        if (p.text == notice) {
            notices++;
            notice_at = i;
            notice_offset = offset;
        } else {
            long n = -1;
            // Each line but the notice must be a flood line, so an end line in the file would fail
            // here.
            ASSERT_EQ(std::sscanf(p.text.c_str(), "flood %ld", &n), 1) << p.text;
            // Before the notice no number may be missing. After it gaps are expected, since
            // ordinary lines are left out, and the numbers need only rise.
            if (notice_at == lines.size()) {
                EXPECT_EQ(n, expect_next) << "a line was lost before the cap";
            } else {
                EXPECT_TRUE(has_failure_word(p.text)) << "kept after the notice: " << p.text;
                EXPECT_GT(n, last_number);
            }
            expect_next = n + 1;
            last_number = n;
        }
        // The added byte is the newline that split_lines took away, so offset is the true place of
        // the next line in the file.
        offset += lines[i].size() + 1;
    }
    EXPECT_EQ(notices, 1);
    EXPECT_LE(notice_offset, 10u * 1024 * 1024);
    // The notice must start within the last 1024 bytes below 10 MB, from 10484736 up to 10485760.
    // An earlier one would mean that lines were dropped with room to spare.
    EXPECT_GT(notice_offset, 10u * 1024 * 1024 - 1024);
    // Filled up to the cap, not past it by more than one line.
    EXPECT_LE(r.log.size(), 12u * 1024 * 1024 + 200);
    EXPECT_GT(r.log.size(), 12u * 1024 * 1024 - 1024);
    // The lines written after the cap are gone, the end line with them.
    EXPECT_LT(last_number, total - 1000);

    // Every failure line between the notice and the cap is in the file:
    // count the kept ones against what was written up to the last kept line.
    long kept_after = static_cast<long>(lines.size() - notice_at - 1);
    std::vector<std::string> console = split_lines(r.err);
    long console_flood = 0, failures_in_range = 0;
    long first_after = -1;
    // The file's lines carry a prefix, so the number is read from behind the first "] ". The
    // console's lines have none and are read from their beginning.
    std::sscanf(lines[notice_at + 1].c_str() + lines[notice_at + 1].find("] ") + 2, "flood %ld", &first_after);
    for (const std::string &line : console) {
        long n = -1;
        if (std::sscanf(line.c_str(), "flood %ld", &n) != 1)
            continue;
        // The flood lines are numbered from 0, so the count so far is also the next number. The
        // console has no size limit and must show every line.
        EXPECT_EQ(n, console_flood) << "the console lost a line";
        console_flood++;
        // The same word test picks the lines here and after the notice above. The range ends at
        // the last number kept, because failure lines past the cap are rightly missing from the
        // file.
        if (n >= first_after && n <= last_number && has_failure_word(line))
            failures_in_range++;
    }
    EXPECT_EQ(console_flood, total);
    EXPECT_EQ(kept_after, failures_in_range);
}

TEST(SessionLog, Endings) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int status;
        // An empty reason is shown as "?", and a start that fails and returns from main still gets
        // a reason of its own.
        std::string why;
    } rows[] = {
        {"a normal end", {"end", "the test ended"}, 0, "the test ended"},
        {"an end without a text", {"end", ""}, 0, "?"},
        {"a failed start returns from main", {"failed"}, 1, "the program ended"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        auto r = run_helper(row.args, t);
        EXPECT_EQ(r.status, row.status) << r.err;
        std::vector<std::string> texts = log_texts(r.log);
        ASSERT_GE(texts.size(), 2u) << r.log;
        EXPECT_TRUE(is_end_line(texts.back(), row.why)) << texts.back();
        int ends = 0;
        for (const std::string &text : texts)
            ends += text.rfind("exit:", 0) == 0;
        // The end line must come once only, even when the program ends by more than one way in
        // turn.
        EXPECT_EQ(ends, 1) << r.log;
        // The text stops before the duration, which differs from run to run.
        EXPECT_NE(r.err.find("exit: the session ended (" + row.why + ")"), std::string::npos) << r.err;
    }
}

TEST(SessionLog, CrashSwitchDoesNotWaitForAStalledLogThread) {
    for (const char *which : {"direct-stalled", "direct-blocked"}) {
        SCOPED_TRACE(which);
        TempTree t;
        auto r = run_helper({which}, t, {}, 30);
        ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
        // The starting value is above the limit, so it cannot pass for a measured time.
        double elapsed = 99;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "elapsed %lf", &elapsed), 1) << r.out;
        // The budget is 0.4 s; a hang would never come back at all.
        EXPECT_LT(elapsed, 2.0);
        std::vector<std::string> lines = split_lines(r.log);
        ASSERT_GE(lines.size(), 4u) << r.log;
        Prefixed p;
        // The notice is the last line with a prefix. What follows is written raw, so log_texts,
        // which expects a prefix on each line, cannot be used on this file.
        ASSERT_TRUE(parse_prefix(lines[lines.size() - 2], &p)) << lines[lines.size() - 2];
        EXPECT_EQ(p.text, "log: (from here on written straight to the file)");
        EXPECT_EQ(lines.back(), "helper: written after the switch");
        // The session has no regular end after the switch, so no end line may appear.
        EXPECT_EQ(r.log.find("exit:"), std::string::npos);
        EXPECT_EQ(r.err.find("written after the switch"), std::string::npos) << "direct bytes reached the console";
    }
}

TEST(SessionLog, WatchdogFlushEveryFourthCall) {
    for (bool stdout_null : {false, true}) {
        SCOPED_TRACE(stdout_null ? "stdout on the null device" : "stdout to the test");
        TempTree t;
        std::vector<std::string> args;
        if (stdout_null)
            args.push_back("--stdout-null");
        args.push_back("flush");
        auto r = run_helper(args, t);
        EXPECT_EQ(r.status, 0) << r.err;
        // The text must turn up in exactly one place: in the log when stdout leads to the null
        // device, otherwise on the stdout that the test reads. Both checks run both ways, so a
        // copy in the wrong place fails too.
        EXPECT_EQ(r.log.find("stdout waiting in its buffer") != std::string::npos, stdout_null) << r.log;
        EXPECT_EQ(r.out.find("stdout waiting in its buffer") != std::string::npos, !stdout_null) << r.out;
    }
}

TEST(SessionLog, ConsoleEcho) {
    struct Row {
        const char *name;
        const char *option;
        bool echoed;
    } rows[] = {
        {"a live console", nullptr, true},
        {"stderr on the null device", "--stderr-null", false},
        {"a console whose reader is gone", "--console-dead", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        std::vector<std::string> args;
        if (row.option)
            args.push_back(row.option);
        args.push_back("echo");
        auto r = run_helper(args, t);
        // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. The
        // row with the dead console would show that here as a signal.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        // No descriptor is kept for a console that leads nowhere.
        EXPECT_NE(r.out.find("new null descriptors 0"), std::string::npos) << r.out;
        std::vector<std::string> texts = log_texts(r.log);
        int in_file = 0, on_console = 0;
        for (const std::string &text : texts)
            in_file += text.rfind("helper: echo line ", 0) == 0;
        for (const std::string &line : split_lines(r.err))
            on_console += line.rfind("helper: echo line ", 0) == 0;
        // The file must have all 200 lines in every row; only the console's share depends on where
        // stderr leads.
        EXPECT_EQ(in_file, 200);
        EXPECT_EQ(on_console, row.echoed ? 200 : 0);
        ASSERT_FALSE(texts.empty());
        EXPECT_TRUE(is_end_line(texts.back(), "echo done")) << texts.back();
    }
}

TEST(SessionLog, AChildHoldingThePipeDoesNotHoldUpTheExit) {
    TempTree t;
    auto r = run_helper({"child"}, t, {}, 30);
    int pid = 0;
    std::sscanf(r.out.c_str(), "child %d", &pid);
    // The child is killed before the first check, so a failing one does not leave it running. The
    // test for a positive number matters: if no number was read pid is still 0, and kill would
    // then signal the test's own process group.
    if (pid > 0)
        kill(pid, SIGKILL);
    // The child still held the pipe when the helper ended, so waiting for the pipe to close would
    // run into the limit of 30 seconds.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GT(pid, 0) << r.out;
    std::vector<std::string> texts = log_texts(r.log);
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(is_end_line(texts.back(), "child test")) << texts.back();
}

} // namespace
