// The CPU governor over a fake steamosctl and fake cpufreq files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/pc_tuning.h"
#include "main/pc_tuning_testing.h"
#include "main/session_log_support.h"
#include "support/harness.h"

namespace {

using kdtest::TempTree;

// The path is relative and ends in a slash, so it can be put between the temporary root and a
// plain file name. FakeSystem writes its files below it, and the code under test gets the same
// root through pc_tuning_test_use.
constexpr const char *kCpufreq = "sys/devices/system/cpu/cpu0/cpufreq/";

// WontStart and Missing are different cases: the first leaves an executable file whose interpreter
// does not exist, so starting it fails with an error line; the second leaves no file, and the
// switch is then not even tried.
enum class Tool { Sets, Fails, WontStart, Missing, Hangs };

// A fake system under a temporary root: the cpufreq files and a tool that
// writes the asked-for governor back, or exits 1, or cannot be executed.
struct FakeSystem {
    TempTree tree;
    std::string tool, root;

    explicit FakeSystem(const std::string &governor, Tool kind = Tool::Sets, const std::string &energy = "",
                        const std::string &max_khz = "2800000") {
        root = tree.path();
        tree.write_file(std::string(kCpufreq) + "scaling_governor", governor + "\n");
        tree.write_file(std::string(kCpufreq) + "energy_performance_preference", energy + "\n");
        // An empty max_khz leaves the file out altogether, while an empty governor or energy still
        // makes a file with a bare newline. The policy test uses both forms: no file for an
        // unreadable clock, an empty line for a missing preference.
        if (!max_khz.empty())
            tree.write_file(std::string(kCpufreq) + "scaling_max_freq", max_khz + "\n");
        set_tool(kind);
        pc_tuning_test_reset();
        pc_tuning_test_use(tool.c_str(), root.c_str());
    }
    ~FakeSystem() {
        // A destructor's body runs before the members are destroyed, so the paths are withdrawn
        // while the tree and the strings still exist, and the next test does not start with them.
        pc_tuning_test_reset();
        pc_tuning_test_use(nullptr, nullptr);
    }

    // The script is rewritten under the same path each time, so a test can change how the tool
    // behaves between two governor calls without calling pc_tuning_test_use again.
    void set_tool(Tool kind) {
        tool = root + "/steamosctl";
        std::string gov = root + "/" + kCpufreq + "scaling_governor";
        std::string calls = root + "/calls.txt";
        std::string body;
        // The script logs its call before it checks the subcommand, so a wrong one is still
        // recorded before the exit with 3. It reads the link through $$, the script's own process:
        // /proc/self would give readlink's stdout, which is the pipe of the command substitution.
        if (kind == Tool::Sets)
            body = "#!/bin/sh\n"
                   "echo \"$1 $2 preload=${LD_PRELOAD:-none} libs=${LD_LIBRARY_PATH:-none} "
                   "out=$(readlink /proc/$$/fd/1)\" >> " + calls + "\n"
                   "[ \"$1\" = set-cpu-scaling-governor ] || exit 3\n"
                   "echo \"$2\" > " + gov + "\n";
        else if (kind == Tool::Fails)
            body = "#!/bin/sh\nexit 1\n";
        else if (kind == Tool::Hangs)
            // A child of its own that would outlive a tool killed alone.
            body = "#!/bin/sh\nsleep 600 &\necho $! > " + root + "/child.pid\nwait\n";
        else if (kind == Tool::WontStart)
            body = "#!/nonexistent/interpreter\n";
        if (kind != Tool::Missing) {
            tree.write_file("steamosctl", body);
            // The execute bit is set for WontStart too. Starting it then fails on the interpreter
            // with "No such file or directory" and not on a missing permission, which would give
            // another text.
            chmod(tool.c_str(), 0755);
        } else {
            unlink(tool.c_str());
        }
    }
    std::string governor() const { return tree.read_file(std::string(kCpufreq) + "scaling_governor"); }
};

// A plain function pointer takes only lambdas without captures, so the steps cannot touch the
// FakeSystem of the row; they reach it only through the paths its constructor has set for the
// process.
std::string captured(void (*steps)()) {
    testing::internal::CaptureStderr();
    steps();
    return testing::internal::GetCapturedStderr();
}

TEST(PcTuning, GovernorSwitchesAndRestores) {
    struct Row {
        const char *name;
        const char *governor;
        Tool tool;
        void (*steps)();
        // This is the whole of stderr, compared exactly, so an extra line fails the row just as a
        // missing one does.
        std::string lines;
        std::string governor_after;
    } rows[] = {
        {"on, then the restore at the end", "schedutil", Tool::Sets,
         [] {
             cpu_governor_set(true);
             cpu_governor_restore();
             // The second restore must be silent: the first has used up the remembered governor,
             // and the expected text holds a single "back to" line.
             cpu_governor_restore();
         },
         "pc: CPU governor schedutil -> performance while the game runs (setting Full CPU speed)\n"
         "pc: CPU governor back to schedutil\n",
         "schedutil\n"},
        {"on, then off forgets it", "powersave", Tool::Sets,
         [] {
             cpu_governor_set(true);
             cpu_governor_set(false);
             cpu_governor_restore();
         },
         "pc: CPU governor powersave -> performance while the game runs (setting Full CPU speed)\n"
         "pc: CPU governor back to powersave (setting Full CPU speed off)\n",
         "powersave\n"},
        {"a tool that exits 1 changes nothing", "schedutil", Tool::Fails,
         [] {
             // The 256 in the expected line is the raw wait status: exit code 1 sits in the second
             // byte, 1 * 256. Nothing was switched, so the restore that follows must not print or
             // run anything.
             cpu_governor_set(true);
             cpu_governor_restore();
         },
         "pc: CPU governor performance: steamosctl failed (status 256; the governor now schedutil)\n",
         "schedutil\n"},
        {"a tool that cannot start", "schedutil", Tool::WontStart, [] { cpu_governor_set(true); },
         "pc: CPU governor performance: steamosctl did not start (No such file or directory)\n", "schedutil\n"},
        {"already performance: on and off do nothing", "performance", Tool::Sets,
         [] {
             // With the governor at performance from the start there is nothing to remember, so
             // neither off nor the restore may claim to put anything back.
             cpu_governor_set(true);
             cpu_governor_set(false);
             cpu_governor_restore();
         },
         "", "performance\n"},
        {"no tool: nothing is tried", "schedutil", Tool::Missing,
         [] {
             cpu_governor_set(true);
             cpu_governor_restore();
         },
         "", "schedutil\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem sys(row.governor, row.tool);
        EXPECT_EQ(captured(row.steps), row.lines);
        EXPECT_EQ(sys.governor(), row.governor_after);
    }
}

TEST(PcTuning, AFailedSwitchBackKeepsTheGovernorRemembered) {
    FakeSystem sys("schedutil");
    testing::internal::CaptureStderr();
    cpu_governor_set(true);
    // The tool breaks only after the switch to performance has worked. The failed switch back
    // therefore reports "the governor now performance", and the remembered schedutil must survive
    // until the working tool returns for the restore.
    sys.set_tool(Tool::Fails);
    cpu_governor_set(false);
    sys.set_tool(Tool::Sets);
    cpu_governor_restore();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pc: CPU governor schedutil -> performance while the game runs (setting Full CPU speed)\n"
                   "pc: CPU governor schedutil: steamosctl failed (status 256; the governor now performance)\n"
                   "pc: CPU governor back to schedutil\n");
    EXPECT_EQ(sys.governor(), "schedutil\n");
}

TEST(PcTuning, TheToolRunsWithoutLoaderVariablesAndWithStdoutOnNull) {
    FakeSystem sys("schedutil");
    const char *was = std::getenv("LD_LIBRARY_PATH");
    // The value is copied before setenv runs, because the pointer from getenv may no longer hold
    // the old text afterwards.
    std::string before = was ? was : "";
    setenv("LD_LIBRARY_PATH", "/nowhere", 1);
    testing::internal::CaptureStderr();
    int ok = steamosctl_set_governor("ondemand");
    testing::internal::GetCapturedStderr();
    if (was)
        setenv("LD_LIBRARY_PATH", before.c_str(), 1);
    else
        unsetenv("LD_LIBRARY_PATH");
    EXPECT_EQ(ok, 1);
    // The whole file is compared, so this also shows that the tool ran exactly once.
    EXPECT_EQ(sys.tree.read_file("calls.txt"),
              "set-cpu-scaling-governor ondemand preload=none libs=none out=/dev/null\n");
}

TEST(PcTuning, PolicyLine) {
    struct Row {
        const char *name;
        // The clock is in kHz and is cut, not rounded, to MHz: 3500999 gives 3500. The
        // forty-character governor is expected cut to its first 31 characters.
        std::string governor, energy, max_khz;
        Tool tool;
        std::string line;
    } rows[] = {
        {"with the tool", "schedutil", "balance_performance", "3500999", Tool::Sets,
         "pc: CPU policy: governor schedutil, energy preference balance_performance, highest clock 3500 MHz "
         "(SteamOS: setting Full CPU speed)\n"},
        {"no tool, no energy preference", "schedutil", "", "2800000", Tool::Missing,
         "pc: CPU policy: governor schedutil, energy preference -, highest clock 2800 MHz\n"},
        {"unreadable highest clock, long texts cut", "a-governor-name-of-forty-characters-long", "", "",
         Tool::Missing,
         "pc: CPU policy: governor a-governor-name-of-forty-charac, energy preference -, highest clock 0 MHz\n"},
        {"empty governor: no line", "", "", "2800000", Tool::Sets, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem sys(row.governor, row.tool, row.energy, row.max_khz);
        EXPECT_EQ(captured([] { cpu_governor_start(false); }), row.line);
    }
}

TEST(PcTuning, TheRestoreComesBeforeTheLogsEndLineOnAFailedStart) {
    FakeSystem sys("schedutil");
    TempTree run;
    // The paths go to the helper as arguments, since what pc_tuning_test_use has set holds only in
    // this process. The helper also gets a tree of its own, apart from the fake cpufreq files.
    auto r = logtest::run_helper({"governor", sys.tool, sys.root}, run);
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> texts = logtest::log_texts(r.log);
    // The size stands for "not found", which the two ASSERT_LT checks below rely on before the
    // order is compared.
    size_t back = texts.size(), end = texts.size();
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i] == "pc: CPU governor back to schedutil")
            back = i;
        if (texts[i].rfind("exit:", 0) == 0)
            end = i;
    }
    ASSERT_LT(back, texts.size()) << r.log;
    ASSERT_LT(end, texts.size()) << r.log;
    EXPECT_LT(back, end) << r.log;
    EXPECT_EQ(sys.governor(), "schedutil\n");
}

// True once the process is gone or a zombie (waiting for its new parent).
bool process_ended(pid_t pid) {
    // 400 rounds of 5 ms give the process about two seconds to go.
    for (int i = 0; i < 400; i++) {
        std::string stat = kdtest::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
        // The state letter follows the command name, which may itself hold spaces or brackets, so
        // the last bracket is looked for. In "123 (sleep) Z 1" it is at 10 and the state at 12.
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z'))
            return true;
        usleep(5000);
    }
    return false;
}

// A tool that never ends holds neither the start's switch nor the restore at
// the end: each gives up after its limit with one line, and the tool goes
// with what it started.
TEST(PcTuning, AHangingToolIsGivenUpOn) {
    struct Row {
        const char *name;
        bool hang_at_start;
        std::string lines, governor_after;
    } rows[] = {
        {"at the start", true,
         "pc: CPU governor performance: steamosctl did not finish in 200 ms (hang?): stopped, going on without it\n",
         "schedutil\n"},
        {"at the end", false,
         "pc: CPU governor schedutil -> performance while the game runs (setting Full CPU speed)\n"
         "pc: CPU governor schedutil: steamosctl did not finish in 200 ms (hang?): stopped, going on without it\n",
         "performance\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        FakeSystem sys("schedutil", row.hang_at_start ? Tool::Hangs : Tool::Sets);
        // The short limit is set after the constructor has done its reset, and it is the 200 ms
        // named in the expected lines.
        pc_tuning_test_wait(200);
        testing::internal::CaptureStderr();
        cpu_governor_set(true);
        if (!row.hang_at_start) {
            sys.set_tool(Tool::Hangs);
            cpu_governor_restore();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.lines);
        EXPECT_EQ(sys.governor(), row.governor_after);
        // The script writes this number before it waits, so the file shows that the tool really
        // started, and it names the child that must be gone as well.
        const std::string child = sys.tree.read_file("child.pid");
        ASSERT_FALSE(child.empty());
        EXPECT_TRUE(process_ended(pid_t(std::atoi(child.c_str())))) << child;
        // The restore forgot the governor: a second one tries nothing.
        testing::internal::CaptureStderr();
        cpu_governor_restore();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

} // namespace
