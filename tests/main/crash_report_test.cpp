// The crash report, from helper processes that die on purpose under the
// crash handler; addr2line checks the back-trace offsets.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/harness.h"

using kdtest::lines_of;

namespace {

using kdtest::RunResult;

// The report's lines: from the crash line to the end of the log.
std::vector<std::string> report_of(const std::string &log) {
    size_t at = log.find("native: crashed:");
    return at == std::string::npos ? std::vector<std::string>{} : lines_of(log.substr(at));
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

RunResult die(const std::string &how, kdtest::TempTree &t) {
    return kdtest::run_process(kdtest::fixture("kd_crashhelper"), {how}, {{"PATH", "/usr/bin:/bin"}},
                               t.path());
}

TEST(CrashReport, EachWayToDieGivesOneReport) {
    struct Row {
        const char *how;
        int signal;
        std::string crash_line; // a regular expression
        const char *main_slot, *gx_slot;
    };
    const Row rows[] = {
        {"null", SIGSEGV,
         "native: crashed: SIGSEGV \\(code 1\\) at address \\(nil\\), thread [0-9]+ \\(the main thread\\)",
         "crashing on purpose", nullptr},
        // A sent signal has si_code 0 (SI_USER) and is raised again.
        {"kill", SIGSEGV,
         "native: crashed: SIGSEGV \\(code 0\\) at address 0x[0-9a-f]+, thread [0-9]+ \\(the main thread\\)",
         "crashing on purpose", nullptr},
        {"abort", SIGABRT, "native: crashed: SIGABRT \\(code -6\\) at address 0x[0-9a-f]+, thread [0-9]+ \\(the main thread\\)",
         "crashing on purpose", nullptr},
        {"thread", SIGSEGV, "native: crashed: SIGSEGV \\(code 1\\) at address \\(nil\\), thread [0-9]+",
         "crashing on purpose", "running a command list on purpose"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.how);
        kdtest::TempTree t;
        RunResult r = die(row.how, t);
        EXPECT_EQ(r.status, -1) << r.err;
        EXPECT_EQ(r.signal, row.signal) << r.err;
        std::string log = kdtest::newest_log(t.path());
        EXPECT_EQ(count(log, "native: crashed:"), 1u) << log;
        std::vector<std::string> rep = report_of(log);
        ASSERT_GE(rep.size(), 5u) << log;
        EXPECT_TRUE(std::regex_match(rep[0], std::regex(row.crash_line))) << rep[0];
        if (std::string(row.how) == "thread") {
            EXPECT_EQ(rep[0].find("(the main thread)"), std::string::npos) << rep[0];
        }
        EXPECT_EQ(rep[1], std::string("native:   the main thread was ") + row.main_slot);
        EXPECT_EQ(rep[2], row.gx_slot ? std::string("native:   the GX thread was ") + row.gx_slot
                                      : "native:   the GX thread was not waiting on anything marked");
        EXPECT_EQ(rep[3].rfind("native:   pc ", 0), 0u) << rep[3];
        EXPECT_EQ(rep[4], "native:   called from (the handler's own frames first):");
        // The log goes direct first, so the report has no time prefixes.
        size_t frames = 0;
        for (size_t i = 5; i < rep.size(); i++) {
            if (rep[i].empty())
                continue;
            EXPECT_TRUE(std::regex_match(rep[i], std::regex("native:   #" + std::to_string(frames) +
                                                            " .+")))
                << rep[i];
            frames++;
        }
        EXPECT_GE(frames, 3u);
        EXPECT_LE(frames, 32u);
        // The handler's own frame comes first and the trace reaches the helper.
        EXPECT_NE(log.find("crash_signal_handler"), std::string::npos) << log;
        EXPECT_NE(log.find("log: (from here on written straight to the file)"), std::string::npos);
    }
}

TEST(CrashReport, PcNamesTheFaultingFunctionAsAddr2lineDoes) {
    kdtest::TempTree t;
    RunResult r = die("null", t);
    ASSERT_EQ(r.signal, SIGSEGV) << r.err;
    std::vector<std::string> rep = report_of(kdtest::newest_log(t.path()));
    ASSERT_GE(rep.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rep[3], m,
                                 std::regex("native:   pc kd_crashhelper\\+(0x[0-9a-f]+) \\(([^+]+)\\+0x[0-9a-f]+\\)")))
        << rep[3];
    EXPECT_EQ(m[2].str(), "kd_crash_null_read");
    RunResult a = kdtest::run_process("/usr/bin/addr2line", {"-f", "-e", kdtest::fixture("kd_crashhelper"), m[1].str()},
                                      {{"PATH", "/usr/bin:/bin"}}, t.path());
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(kdtest::first_line(a.out), m[2].str());

    // Every named frame of the trace agrees with addr2line too.
    for (const std::string &line : rep) {
        std::smatch f;
        if (!std::regex_match(line, f, std::regex("native:   #[0-9]+ kd_crashhelper\\+(0x[0-9a-f]+) \\((\\w+)\\+0x[0-9a-f]+\\)")))
            continue;
        // A return address points after the call: look one byte back.
        unsigned long ra = std::stoul(f[1].str(), nullptr, 16) - 1;
        char at[32];
        std::snprintf(at, sizeof at, "0x%lx", ra);
        RunResult b = kdtest::run_process("/usr/bin/addr2line", {"-f", "-e", kdtest::fixture("kd_crashhelper"), at},
                                          {{"PATH", "/usr/bin:/bin"}}, t.path());
        EXPECT_EQ(kdtest::first_line(b.out), f[2].str()) << line;
    }
}

TEST(CrashReport, AFaultInsideTheReportIsNotReportedAgain) {
    kdtest::TempTree t;
    RunResult r = die("twice", t);
    // The abort's report faults on a bad activity text; that SIGSEGV only
    // chains to its old action.
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    std::string log = kdtest::newest_log(t.path());
    EXPECT_EQ(count(log, "native: crashed:"), 1u) << log;
    EXPECT_NE(log.find("native: crashed: SIGABRT"), std::string::npos) << log;
    EXPECT_NE(log.find("native:   the main thread was crashing on purpose\n"), std::string::npos);
}

} // namespace

namespace {

// The log thread stalled, its pipe full and a line waiting in stderr's
// buffer: a plain flush would block for good, so the report must go around
// it and still reach the file, and the process must end.
TEST(CrashReport, AStalledLogThreadAndAFullPipeDoNotHoldTheReportUp) {
    kdtest::TempTree t;
    RunResult r = die("stalled", t);
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    std::string log = kdtest::newest_log(t.path());
    EXPECT_NE(log.find("log: (from here on written straight to the file)"), std::string::npos) << log;
    std::vector<std::string> rep = report_of(log);
    ASSERT_GE(rep.size(), 5u) << log;
    EXPECT_EQ(rep[0].rfind("native: crashed: SIGSEGV (code 1)", 0), 0u) << rep[0];
    EXPECT_EQ(rep[1], "native:   the main thread was crashing on purpose");
    EXPECT_EQ(rep[4], "native:   called from (the handler's own frames first):");
}

} // namespace

namespace {

// strace sees each line of the report leave in one write() of its own, the
// slot lines too, so a line never mixes with another thread's output.
TEST(CrashReport, EveryLineIsOneWrite) {
    kdtest::TempTree t;
    const std::string trace = t.path() + "/trace";
    RunResult r = kdtest::run_process("/usr/bin/strace",
                                      {"-f", "-qq", "-s", "1024", "-e", "trace=write", "-o", trace,
                                       kdtest::fixture("kd_crashhelper"), "null"},
                                      {{"PATH", "/usr/bin:/bin"}}, t.path());
    ASSERT_EQ(r.status, -1) << r.err;
    std::vector<std::string> writes;
    for (const std::string &line : lines_of(kdtest::read_whole_file(trace))) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("write\\(2, \"(native: .*)\", [0-9]+\\)")))
            writes.push_back(m[1]);
    }
    std::vector<std::string> report;
    for (const std::string &w : writes)
        if (!report.empty() || w.rfind("native: crashed:", 0) == 0)
            report.push_back(w);
    ASSERT_GE(report.size(), 6u) << kdtest::read_whole_file(trace);
    EXPECT_EQ(report[1], "native:   the main thread was crashing on purpose\\n");
    EXPECT_EQ(report[2], "native:   the GX thread was not waiting on anything marked\\n");
    for (const std::string &w : report) {
        // Whole lines only: one newline, at the end.
        EXPECT_EQ(w.find("\\n"), w.size() - 2) << w;
        EXPECT_EQ(w.rfind("native:   ", 0) == 0 || w.rfind("native: crashed:", 0) == 0, true) << w;
    }
}

} // namespace
