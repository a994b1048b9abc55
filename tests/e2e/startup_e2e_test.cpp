// Runs of the real executable on generated dumps and fixture modules.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/harness.h"

using kdtest::fixture;
using kdtest::run_kordyn;
using kdtest::TempTree;

namespace {

// Arguments for a run without controller input or sound. Tests about those two defaults spell out
// their own list instead.
std::vector<std::string> play(const std::string &dump, const std::string &module) {
    return {"--play", "--dump", dump, "--module", module, "--input=none", "--mute"};
}

// Index of the first line of `text` that contains `needle`, or -1.
int line_of(const std::string &text, const std::string &needle) {
    int line = 0;
    size_t start = 0;
    // The bound includes size() itself, where substr is still valid and gives an empty string.
    // That is the empty line after a final newline.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string l = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (l.find(needle) != std::string::npos)
            return line;
        // The piece without a newline is the last one. Going on would add 1 to npos, which wraps
        // to 0, and the search would start over without end.
        if (end == std::string::npos)
            break;
        start = end + 1;
        line++;
    }
    return -1;
}

// True when a line of `text` begins with `prefix`: lines of the dump and the
// start-up description come before a failure's line.
bool has_line_starting(const std::string &text, const std::string &prefix) {
    // The first line has no newline before it, so it is tested on its own. The second search
    // covers the lines after it.
    return text.rfind(prefix, 0) == 0 || text.find("\n" + prefix) != std::string::npos;
}

// Runs the same program from two dump formats, each in a fresh folder, so the second run cannot
// profit from anything the first one left behind.
TEST(Startup, ReturnModuleRunsThroughTheStartAndEndsCleanly) {
    for (const char *dump : {"return.3ds", "return.cxi"}) {
        SCOPED_TRACE(dump);
        TempTree t;
        auto r = run_kordyn(play(fixture(dump), fixture("libfixture_return.so")), {}, t.path());
        EXPECT_EQ(r.status, 0) << r.err;
        int loaded = line_of(r.err, "native: 1 entry points in 1 shards from ");
        int boot = line_of(r.err, "native: boot (input=none, audio=muted)");
        int returned = line_of(r.err, "native: guest main returned");
        // A line that is missing has index -1 and would pass as "earlier" in the comparisons
        // below, so all three must be found first.
        ASSERT_GE(loaded, 0) << r.err;
        ASSERT_GE(boot, 0) << r.err;
        ASSERT_GE(returned, 0) << r.err;
        EXPECT_LT(loaded, boot);
        EXPECT_LT(boot, returned);
    }
}

// Three runs with the same arguments, without --input and --mute. The settings-pairs variable
// alone differs, so a change in the boot line comes from that file.
TEST(Startup, BootLineFollowsInputAndAudio) {
    TempTree t;
    auto r = run_kordyn({"--play", "--dump", fixture("return.3ds"), "--module",
                         fixture("libfixture_return.so")},
                        {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(line_of(r.err, "native: boot (input=default, audio=on)"), 0) << r.err;
    // The session log says what the start found, also nothing.
    EXPECT_GE(line_of(r.log, "input: no controller found"), 0) << r.log;

    // The settings-pairs file mutes too; unknown keys in it are skipped.
    t.write_file("pairs.json", R"({"mute": "true", "no_such_key": 5, "scale": 3})");
    // The file gives mute as the string "true" and not as a JSON boolean, and the boot line below
    // must change from "on" to "muted" all the same.
    r = run_kordyn({"--play", "--dump", fixture("return.3ds"), "--module",
                    fixture("libfixture_return.so")},
                   {{"TRV_SETTINGS", t.path() + "/pairs.json"}}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(line_of(r.err, "native: boot (input=default, audio=muted)"), 0) << r.err;

    // An unreadable settings-pairs file is skipped.
    r = run_kordyn({"--play", "--dump", fixture("return.3ds"), "--module",
                    fixture("libfixture_return.so")},
                   {{"TRV_SETTINGS", t.path() + "/missing.json"}}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

// The modules differ in what is wrong with them, but each must be refused with the same line and
// with status 1.
TEST(Startup, ModuleRejections) {
    const char *variants[] = {"libfixture_abi2.so", "libfixture_ctx361.so",
                              "libfixture_otherfp.so", "libfixture_nulldesc.so",
                              "libfixture_noexport.so"};
    for (const char *v : variants) {
        SCOPED_TRACE(v);
        TempTree t;
        std::string module = fixture(v);
        auto r = run_kordyn(play(fixture("return.3ds"), module), {}, t.path());
        EXPECT_EQ(r.status, 1);
        // The newline at the end of the expected text pins the whole line, so nothing may follow
        // the message.
        EXPECT_TRUE(has_line_starting(
            r.err, "native: " + module + " was built for another version of the recompiler\n"))
            << r.err;
    }
}

// Table of starts that must fail. One folder serves all rows and is the working folder of each
// run, which is where the relative paths in the expected lines are resolved.
TEST(Startup, FailuresOfTheStart) {
    TempTree t;
    // Plain text under a library's name: the file exists, so the start gets past the check for a
    // missing module and fails at loading.
    t.write_file("not-a-library.so", "this is no ELF file\n");
    t.write_file("libbare.so", "also not a library\n");
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        // In this table 1 stands for a start that failed on a dump or module it was given or took
        // by default, and 2 for refused arguments, the usage text and no dump at all.
        int status;
        // Compared as the start of a line. Rows whose message goes on with a reason from the
        // system stop before it, and rows that end in a newline pin the complete line.
        std::string line_prefix;
    } rows[] = {
        {"dump missing",
         play(t.path() + "/missing.3ds", fixture("libfixture_return.so")),
         {},
         1,
         "native: cannot open " + t.path() + "/missing.3ds"},
        {"KD_DUMP empty fails at opening",
         {"--play", "--module", fixture("libfixture_return.so")},
         {{"KD_DUMP", ""}},
         1,
         "native: cannot open "},
        {"module missing",
         play(fixture("return.3ds"), t.path() + "/none.so"),
         {},
         1,
         "native: no recompiled code at " + t.path() +
             "/none.so: build it in the launcher (Native code)"},
        {"default module path",
         {"--play", "--dump", fixture("return.3ds")},
         {},
         1,
         "native: no recompiled code at user/kd/recomp/libkd_aot.so: build it in the launcher "
         "(Native code)"},
        {"module not loadable",
         play(fixture("return.3ds"), t.path() + "/not-a-library.so"),
         {},
         1,
         "native: cannot load " + t.path() + "/not-a-library.so ("},
        // A bare name is looked up in the working folder, never in the
        // system's library folders; the message keeps the name as given.
        {"bare module name",
         play(fixture("return.3ds"), "libbare.so"),
         {},
         1,
         "native: cannot load libbare.so (./libbare.so"},
        {"no dump anywhere", {"--play"}, {}, 2, "native: no dump (--dump <path>)"},
        {"rejected display option",
         {"--play", "--dump", "x", "--no-such=1"},
         {},
         2,
         "native: unknown option or value --no-such=1"},
        {"launcher with other arguments",
         {"--play", "--launcher"},
         {},
         2,
         "native: unknown option --launcher"},
        // The words presentation takes, said on the line that refuses one.
        {"display switch of the wrong kind",
         {"--play", "--dump", "x", "--vsync=maybe"},
         {},
         2,
         "native: unknown option or value --vsync=maybe (accepted: on/off, yes/no, true/false or 1/0)\n"},
        {"start number out of range",
         {"--play", "--dump", "x", "--scale=0"},
         {},
         2,
         "native: unknown option or value --scale=0 (accepted: a whole number from 1 to 16)\n"},
        {"help is followed by the usage", {"--help"}, {}, 2, "native: usage: kordyn --play --dump GAME.3ds"},
    };
    // One row's failure does not stop the others: the checks are EXPECTs, and the trace names the
    // row in the report.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto r = run_kordyn(row.args, row.env, t.path());
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_TRUE(has_line_starting(r.err, row.line_prefix)) << r.err;
    }
}

// A FIFO, a socket or a device where the start expects a file of the user's
// ends the start with a line (or is taken as no file), never a hang.
TEST(Startup, FilesThatAreNoRegularFilesNeverHangTheStart) {
    TempTree t;
    const std::string fifo = t.path() + "/fifo";
    // A FIFO that nobody writes to blocks a plain open for reading, so a start that opened it like
    // an ordinary file would wait here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sock = t.path() + "/sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array that must hold the path and its final NUL. Strictly less leaves
    // room for the NUL, which the copy below includes with size() + 1.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the name that bind created, so the path still leads
    // to a socket, now with nobody behind it.
    close(fd);

    // One of each kind: the FIFO could block the open, the socket cannot be opened as a file, and
    // /dev/zero opens but never comes to an end when read.
    for (const std::string &dump : {fifo, sock, std::string("/dev/zero")}) {
        SCOPED_TRACE(dump);
        auto r = kdtest::run_kordyn(play(dump, fixture("libfixture_return.so")), {}, t.path(), 15);
        // Checked apart from the status, so that a hang is reported as a hang and not just as a
        // wrong exit code.
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(has_line_starting(r.err, "native: cannot open " + dump + "\n")) << r.err;
    }

    // The settings-pairs file and the settings file are skipped: defaults.
    auto r = run_kordyn({"--play", "--dump", fixture("return.3ds"), "--module", fixture("libfixture_return.so"),
                         "--settings", fifo},
                        {{"TRV_SETTINGS", fifo}}, t.path(), 15);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    // The same FIFO is given both as settings file and as settings-pairs file. Only the settings
    // file has a line to look for; for the pairs file the proof is that the run still reached
    // status 0.
    EXPECT_TRUE(has_line_starting(r.err, "kd: settings " + fifo + " not found, defaults")) << r.err;

    // A game-path file that is a FIFO gives no dump.
    ASSERT_EQ(mkfifo((t.path() + "/user/kd/game-path.txt").c_str(), 0600), 0);
    // Without --dump the start turns to the game-path file. It must count as giving no path,
    // status 2, and not as a dump that could not be opened, status 1.
    r = run_kordyn({"--play", "--module", fixture("libfixture_return.so")}, {}, t.path(), 15);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(has_line_starting(r.err, "native: no dump (--dump <path>)")) << r.err;
}

// Only the first line of the file counts. Text after it does no harm, but an empty first line
// means no dump, even with a good path on the second.
TEST(Startup, GamePathFileGivesTheDump) {
    TempTree t;
    t.write_file("user/kd/game-path.txt", fixture("return.3ds") + "\nignored\n");
    auto r = run_kordyn({"--play", "--module", fixture("libfixture_return.so")}, {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;

    // write_file replaces the earlier content, so the second run sees only this version.
    t.write_file("user/kd/game-path.txt", "\n" + fixture("return.3ds") + "\n");
    r = run_kordyn({"--play", "--module", fixture("libfixture_return.so")}, {}, t.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has_line_starting(r.err, "native: no dump (--dump <path>)")) << r.err;
}

// The limit is passed in KiB: 2 * 1024 * 1024 KiB are 2 GiB, half of what the reservation asks
// for. The run must end with a message and status 1.
TEST(Startup, UnreservableAddressSpace) {
    TempTree t;
    // 2 GiB of address space cannot hold the 4 GiB guest reservation.
    auto r = kdtest::run_kordyn_limited(play(fixture("return.3ds"), fixture("libfixture_return.so")),
                                        {}, t.path(), 2 * 1024 * 1024);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has_line_starting(r.err, "native: cannot reserve guest address space")) << r.err;
}

TEST(Startup, GameModesShadingRateVariablesAreClearedAndLogged) {
    // One text for all rows: it names the config-file variable even when only the other one was
    // set.
    const char *line = "pc: Game Mode's shading-rate option (RADV_FORCE_VRS_CONFIG_FILE) cleared for this game: "
                       "with it the driver caches no pipelines, and they were all compiled again at every start";
    struct Row {
        const char *name;
        kdtest::EnvList env;
        bool logged;
    } rows[] = {
        {"the rate alone", {{"RADV_FORCE_VRS", "2x2"}}, true},
        {"the config file alone", {{"RADV_FORCE_VRS_CONFIG_FILE", "/tmp/vrs.txt"}}, true},
        {"neither", {}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        auto r = run_kordyn(play(fixture("return.3ds"), fixture("libfixture_return.so")), row.env, t.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares two truth values, so the same check demands the line in the first two rows and
        // forbids it in the last.
        EXPECT_EQ(r.log.find(line) != std::string::npos, row.logged) << r.log;
    }
}

TEST(Roles, LauncherAndDirectStartAreNotBuiltYet) {
    TempTree t;
    // The first element fixes the type of the list, because the bare braces after it have none of
    // their own. It also stands for a start without arguments.
    for (auto args : {std::vector<std::string>{}, {"--launcher"}, {"--direct"}}) {
        auto r = run_kordyn(args, {}, t.path());
        // Alone, --launcher ends with status 1 and this message. Together with --play it is
        // refused as an unknown option with status 2, as the table of failures has it.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("not built yet"), std::string::npos) << r.err;
    }
}

TEST(Startup, SigtermEndsARunningGame) {
    TempTree t;
    // The signal goes out once the log shows the loop ticking.
    std::string cwd = t.path();
    // The callback gets the running program's process id and works beside it. It holds its own
    // copy of the folder's path, so it does not depend on the lifetime of a local.
    auto r = run_kordyn(play(fixture("spin.3ds"), fixture("libfixture_spin.so")), {}, cwd, 30,
                        [cwd](pid_t pid) {
                            // Polls the log up to 1000 times with 10 ms between looks, so about 10
                            // seconds at most. A signal sent too early could hit the start instead
                            // of the running loop.
                            for (int i = 0; i < 1000; i++) {
                                if (kdtest::newest_log(cwd).find("native: 30 FPS behind") != std::string::npos)
                                    break;
                                usleep(10 * 1000);
                            }
                            // Sent even if the line never came, so that the spinning program is
                            // still asked to end.
                            kill(pid, SIGTERM);
                        });
    // The main thread spins on the kernel until the signal ends the run.
    EXPECT_EQ(r.err.find("native: guest main returned"), std::string::npos) << r.err;
    EXPECT_FALSE(r.timed_out);
    // Status 0 shows that the program handled the signal and left by its own way out. The default
    // action of SIGTERM would have killed it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(line_of(r.err, "native: window closed"), 0) << r.err;
}

} // namespace
