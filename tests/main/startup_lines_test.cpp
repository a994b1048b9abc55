// The start-up description lines over the environment and over fake system
// roots, and the drive description against coreutils' stat.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/kernel_clock.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/startup_lines.h"
#include "main/startup_lines_testing.h"
#include "support/harness.h"

using kdtest::TempTree;

using kdtest::lines_of;

namespace {

// What fn wrote to stderr.
std::string capture_stderr(const std::function<void()> &fn) {
    // Text still buffered in stderr must go to its old target first, or the dup2 below would carry
    // it into the capture.
    std::fflush(stderr);
    char name[] = "/tmp/kd-stderr-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // The name goes at once, but the open fd keeps the file usable until close(fd), so nothing
    // stays in /tmp. A file also takes output of any length, where a pipe without a reader would
    // block fn once it was full.
    unlink(name);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    // This flush has to come before stderr is put back: text still buffered after that would miss
    // the file and reach the real stderr.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // dup2 made stderr and fd share one file offset, so after the writes fd stands at the end.
    // Without the seek the first read would return 0 and the text would be empty.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The first line of a command's output.
std::string run_tool(const std::vector<std::string> &argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto r = kdtest::run_process(argv[0], args, {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}}, "/");
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return kdtest::first_line(r.out);
}

// EnvRow clears and restores exactly these names. A row that sets a variable missing from this
// list would leave it set for later tests. KD_STARTED_BY is absent because it goes through the
// env_switch override instead of setenv.
const char *const kOutsideVariables[] = {"APPIMAGE", "SteamGameId", "SteamOverlayGameId", "SteamClientLaunch",
                                         "SteamAppId", "SteamEnv", "HATCHWAY", "HATCHWAY_VERSION", "SteamDeck"};

// Sets the environment for one row and puts everything back afterwards.
class EnvRow {
public:
    explicit EnvRow(const std::vector<std::pair<std::string, std::optional<std::string>>> &vars) {
        for (const char *name : kOutsideVariables) {
            const char *old = std::getenv(name);
            // The value is copied before unsetenv, since the pointer from getenv need not stay
            // valid after the environment changes. nullopt means the variable was unset, which the
            // destructor keeps apart from set but empty.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        env_switch_test_override("KD_STARTED_BY", nullptr);
        // A row starts from an environment without the listed variables, so only what it names is
        // present. A nullopt value for a listed variable leaves it unset, while an empty string
        // does set it; the SteamEnv row depends on that difference.
        for (const auto &[name, value] : vars) {
            if (name == "KD_STARTED_BY")
                env_switch_test_override("KD_STARTED_BY", value ? value->c_str() : nullptr);
            else if (value)
                setenv(name.c_str(), value->c_str(), 1);
        }
    }
    ~EnvRow() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        env_switch_test_clear();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points the start-up lines at a fake system root for one scope. The tests declare it after their
// TempTree, so destruction in reverse order drops the root before the tree goes. Being a
// destructor, the reset also runs when an ASSERT leaves the test early.
struct RootGuard {
    explicit RootGuard(const std::string &root) { startup_lines_test_set_root(root.c_str()); }
    ~RootGuard() { startup_lines_test_set_root(nullptr); }
};

// Each row runs log_describe_start under its own EnvRow and checks the five lines it writes. The
// rows show that any one of the Steam variables is enough for "through Steam", that an empty one
// counts too, and that an unknown KD_STARTED_BY value reads as started by itself.
TEST(StartupLines, StartLinesFollowTheEnvironment) {
    using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Row {
        const char *name;
        Vars vars;
        // Only the start and the end of the first line are compared, because the build text
        // between them is not fixed here.
        std::string build_tail; // the end of the first line
        std::string started;    // the second line
    } rows[] = {
        {"nothing set", {}, ", a Linux build", "start: started by itself (kordyn --play, no launcher), not through Steam"},
        {"the launcher inside Steam",
         {{"KD_STARTED_BY", "launcher"}, {"SteamGameId", "123"}},
         ", a Linux build",
         "start: started by the launcher's Play, through Steam"},
        {"the direct start",
         {{"KD_STARTED_BY", "direct"}},
         ", a Linux build",
         "start: started by the direct start (kordyn-direct), not through Steam"},
        {"another starter",
         {{"KD_STARTED_BY", "somebody"}},
         ", a Linux build",
         "start: started by itself (kordyn --play, no launcher), not through Steam"},
        {"SteamOverlayGameId", {{"SteamOverlayGameId", "1"}}, ", a Linux build",
         "start: started by itself (kordyn --play, no launcher), through Steam"},
        {"SteamClientLaunch", {{"SteamClientLaunch", "1"}}, ", a Linux build",
         "start: started by itself (kordyn --play, no launcher), through Steam"},
        {"SteamAppId", {{"SteamAppId", "7"}}, ", a Linux build",
         "start: started by itself (kordyn --play, no launcher), through Steam"},
        {"SteamEnv empty still counts", {{"SteamEnv", ""}}, ", a Linux build",
         "start: started by itself (kordyn --play, no launcher), through Steam"},
        {"Hatchway without a version",
         {{"HATCHWAY", "1"}},
         ", a Linux build",
         "start: started by itself (kordyn --play, no launcher), not through Steam, through Hatchway"},
        {"Hatchway with a version",
         {{"KD_STARTED_BY", "launcher"}, {"HATCHWAY", "1"}, {"HATCHWAY_VERSION", "2.4.1"}},
         ", a Linux build",
         "start: started by the launcher's Play, not through Steam, through Hatchway 2.4.1"},
        {"an AppImage",
         {{"APPIMAGE", "/opt/apps/Kordyn-0.0.1-x86_64.AppImage"}},
         ", the AppImage Kordyn-0.0.1-x86_64.AppImage",
         "start: started by itself (kordyn --play, no launcher), not through Steam"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EnvRow env(row.vars);
        std::vector<std::string> lines = lines_of(capture_stderr(log_describe_start));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0].rfind("native: kordyn 0.0.1, Linux x64, build ", 0), 0u) << lines[0];
        // Guards the subtraction below: with a line shorter than the tail, size() - size() would
        // wrap round to a huge offset and substr would throw.
        ASSERT_GE(lines[0].size(), row.build_tail.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - row.build_tail.size()), row.build_tail) << lines[0];
        EXPECT_EQ(lines[1], row.started);
        EXPECT_EQ(lines[2].rfind("start: the folder ", 0), 0u) << lines[2];
        EXPECT_EQ(lines[3], "start: no log file of its own (user/logs could not be written): these lines go "
                            "only where stderr goes");
        // The rest of this line depends on the machine running the test; PcLineOverFakeSystems
        // checks its wording.
        EXPECT_EQ(lines[4].rfind("pc: ", 0), 0u) << lines[4];
    }
}

TEST(StartupLines, FolderLineAndPortable) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char *base = SDL_GetBasePath();
    ASSERT_NE(base, nullptr);
    // SDL hands over an allocated string that the caller frees, so it is copied before SDL_free.
    std::string program_folder = base;
    SDL_free(base);
    TempTree t;
    struct Row {
        std::string folder;
        std::string portable;
    } rows[] = {
        {t.path(), ""},
        {program_folder.substr(0, program_folder.size() - 1), ", beside the program: portable"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.folder);
        ASSERT_EQ(chdir(row.folder.c_str()), 0);
        char drive[200];
        // The expected drive text comes from describe_drive itself, so this test checks how the
        // line is put together; the DescribeDrive test checks the names.
        describe_drive(row.folder.c_str(), drive, sizeof drive);
        std::vector<std::string> lines = lines_of(capture_stderr(log_describe_start));
        // The old folder is restored before the checks, because a failing ASSERT returns at once
        // and would leave later tests running in the row's folder.
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[2], "start: the folder " + row.folder + " (user/ there" + row.portable + "), on " + drive);
    }
}

// A member left as nullopt means the file does not exist in the fake root, unlike an empty string,
// which would create an empty file. The rows fill the members by position, so a change in their
// order silently changes what the rows mean.
struct RootFiles {
    std::optional<std::string> os_release, vendor, product, cpuinfo, meminfo;
};

void write_root(const TempTree &t, const RootFiles &f) {
    if (f.os_release)
        t.write_file("etc/os-release", *f.os_release);
    if (f.vendor)
        t.write_file("sys/devices/virtual/dmi/id/sys_vendor", *f.vendor);
    if (f.product)
        t.write_file("sys/devices/virtual/dmi/id/product_name", *f.product);
    if (f.cpuinfo)
        t.write_file("proc/cpuinfo", *f.cpuinfo);
    if (f.meminfo)
        t.write_file("proc/meminfo", *f.meminfo);
}

// The rows cover reading PRETTY_NAME and telling the Steam Deck. A known product name wins over
// the SteamDeck variable: Galileo with "1" gives the OLED model, not "Steam says". The long vendor
// is 75 characters and merely begins with Valve, which must not be enough.
TEST(StartupLines, PcLineOverFakeSystems) {
    // The kernel release is the real one even under a fake root, so the expected text takes it
    // from uname.
    const std::string release = run_tool({"/bin/uname", "-r"});
    struct Row {
        const char *name;
        RootFiles files;
        const char *steam_deck;
        std::string want; // after "pc: "
    } rows[] = {
        {"a quoted name", {"ID=x\nPRETTY_NAME=\"Fancy Linux 3\"\nNAME=y\n", {}, {}, {}, {}}, nullptr,
         "Fancy Linux 3, kernel " + release},
        {"an unquoted name with CR LF", {"PRETTY_NAME=Plain OS\r\n", {}, {}, {}, {}}, nullptr,
         "Plain OS, kernel " + release},
        {"a name cut at its closing quote", {"PRETTY_NAME=\"Cut\" trailing\n", {}, {}, {}, {}}, nullptr,
         "Cut, kernel " + release},
        {"no PRETTY_NAME", {"NAME=Other\n", {}, {}, {}, {}}, nullptr, "Linux, kernel " + release},
        {"no os-release", {}, nullptr, "Linux, kernel " + release},
        {"a Steam Deck LCD", {{}, "Valve\n", "Jupiter\n", {}, {}}, nullptr,
         "Linux, kernel " + release + ", a Steam Deck LCD"},
        {"a Steam Deck OLED", {{}, "Valve", "Galileo\r\n", {}, {}}, "1",
         "Linux, kernel " + release + ", a Steam Deck OLED"},
        {"Steam says so", {{}, "Valve\n", "Other\n", {}, {}}, "1",
         "Linux, kernel " + release + ", Steam says a Steam Deck"},
        {"SteamDeck must be exactly 1", {{}, "Other\n", {}, {}, {}}, "yes", "Linux, kernel " + release},
        {"a vendor longer than 63 characters is cut",
         {{}, "Valve" + std::string(70, 'x') + "\n", "Jupiter\n", {}, {}}, nullptr, "Linux, kernel " + release},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        write_root(t, row.files);
        RootGuard root(t.path());
        std::vector<std::pair<std::string, std::optional<std::string>>> vars;
        // The null check is needed because a std::string must not be built from a null pointer.
        // Without an entry SteamDeck stays unset, as EnvRow has already removed it.
        if (row.steam_deck)
            vars.emplace_back("SteamDeck", row.steam_deck);
        EnvRow env(vars);
        std::vector<std::string> lines = lines_of(capture_stderr(log_describe_start));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[4], "pc: " + row.want);
    }
}

// The fields of the machine line after "; on ".
struct MachineFields {
    std::string processor;
    int threads = -1;
    std::string avx;
    double memory = -1, free = -1;
    std::string free_text;
};

// Takes the line apart from left to right, cutting rest after each field. It returns false when a
// marker it checks is missing, and m may then be partly filled, so callers assert on the result
// before using m.
bool parse_machine(const std::string &line, MachineFields *m) {
    size_t on = line.find("; on ");
    if (on == std::string::npos)
        return false;
    std::string rest = line.substr(on + 5);
    size_t threads = rest.find(" threads, ");
    // Searching backwards from " threads, " finds the comma just before the count, so a processor
    // name may contain commas. In "Fancy CPU 9000, 8 threads, " the comma is at 14 and " threads,
    // " at 17, which leaves one character from 16: "8".
    size_t comma = rest.rfind(", ", threads);
    if (threads == std::string::npos || comma == std::string::npos)
        return false;
    m->processor = rest.substr(0, comma);
    m->threads = std::atoi(rest.substr(comma + 2, threads - comma - 2).c_str());
    rest = rest.substr(threads + 10);
    // The AVX field normally ends at the next comma, as in "AVX2 yes" or "AVX2 no (AVX yes)".
    // "AVX2 no, AVX no" has a comma inside and would be cut to "AVX2 no", so its full length of 15
    // is used instead.
    size_t avx_end = rest.find(", ", rest.find("AVX2"));
    if (rest.find("AVX2 no, AVX no") == 0)
        avx_end = std::strlen("AVX2 no, AVX no");
    m->avx = rest.substr(0, avx_end);
    rest = rest.substr(avx_end + 2);
    size_t gb = rest.find(" GB of memory (");
    size_t free_end = rest.find(" GB free)");
    if (gb == std::string::npos || free_end == std::string::npos)
        return false;
    m->memory = std::strtod(rest.substr(0, gb).c_str(), nullptr);
    m->free_text = rest.substr(gb + 15, free_end - gb - 15);
    m->free = std::strtod(m->free_text.c_str(), nullptr);
    return true;
}

// The processor name and the free memory come from the fake files. 3145728 kB / 1048576 gives
// "3.0" and 1572864 kB gives "1.5"; without MemAvailable the text is "0.0", even when MemFree is
// there. A name of 200 characters comes out as 159.
TEST(StartupLines, MachineLineOverFakeSystems) {
    struct Row {
        const char *name;
        RootFiles files;
        std::string processor;
        std::string free_text;
    } rows[] = {
        {"model name", {{}, {}, {}, "processor\t: 0\nmodel name\t:  Fancy CPU 9000  \t\nflags\t: x\n",
                        "MemTotal: 1 kB\nMemAvailable:    3145728 kB\n"},
         "Fancy CPU 9000", "3.0"},
        {"Hardware", {{}, {}, {}, "Processor\t: ARMv8\nHardware\t: Qualcomm Thing\r\n", "MemAvailable: 1572864 kB\n"},
         "Qualcomm Thing", "1.5"},
        {"neither", {{}, {}, {}, "processor\t: 0\nvendor_id\t: x\n", "MemFree: 5 kB\n"}, "an unknown processor", "0.0"},
        {"no files at all", {}, "an unknown processor", "0.0"},
        {"a long name is cut", {{}, {}, {}, "model name: " + std::string(200, 'z') + "\n", {}},
         std::string(159, 'z'), "0.0"},
    };
    // The thread count is that of the real machine, whatever the fake cpuinfo lists, so it is
    // compared with getconf.
    const int online = std::atoi(run_tool({"/usr/bin/getconf", "_NPROCESSORS_ONLN"}).c_str());
    // Frame rate and power saving are state of the whole process. They are set to values the line
    // must show, "90 FPS" and "waits on", and set to 0 and false after the loop.
    g_game_start.frame_rate.store(90);
    kernel_set_power_saving(true);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempTree t;
        write_root(t, row.files);
        RootGuard root(t.path());
        std::vector<std::string> lines = lines_of(capture_stderr(log_describe_machine));
        ASSERT_EQ(lines.size(), 1u);
        const std::string &line = lines[0];
        EXPECT_EQ(line.rfind("native: running at ", 0), 0u) << line;
        EXPECT_NE(line.find(", 90 FPS, V-Sync "), std::string::npos) << line;
        EXPECT_NE(line.find(", power-saving waits on, "), std::string::npos) << line;
        MachineFields m;
        ASSERT_TRUE(parse_machine(line, &m)) << line;
        EXPECT_EQ(m.processor, row.processor);
        EXPECT_EQ(m.threads, online);
        EXPECT_EQ(m.free_text, row.free_text);
    }
    kernel_set_power_saving(false);
    g_game_start.frame_rate.store(0);
}

TEST(StartupLines, MachineLineOnThisMachine) {
    std::string cpuinfo = kdtest::read_whole_file("/proc/cpuinfo");
    std::string meminfo = kdtest::read_whole_file("/proc/meminfo");
    // Numbers keep their '.' whatever the locale says, where another locale
    // is installed at all.
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // A copy is needed because the string setlocale returns may be overwritten by the next
    // setlocale call.
    std::string old_locale = old ? old : "C";
    // Stops at the first locale that is installed; a failed setlocale returns null and changes
    // nothing. The first two write a decimal comma, so they are tried before C.UTF-8.
    for (const char *name : {"de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name))
            break;
    std::vector<std::string> lines = lines_of(capture_stderr(log_describe_machine));
    // The locale goes back before parsing, because strtod follows it too: under a comma locale it
    // would stop at the '.' and read "15.5" as 15.
    std::setlocale(LC_NUMERIC, old_locale.c_str());
    ASSERT_EQ(lines.size(), 1u);
    MachineFields m;
    ASSERT_TRUE(parse_machine(lines[0], &m)) << lines[0];

    bool avx2 = cpuinfo.find(" avx2") != std::string::npos;
    // The character after avx is part of the search, since " avx" alone would also match flags
    // such as avx2 or avx512f. The newline form covers avx as the last flag.
    bool avx = cpuinfo.find(" avx ") != std::string::npos || cpuinfo.find(" avx\n") != std::string::npos;
    EXPECT_EQ(m.avx, avx2 ? "AVX2 yes" : avx ? "AVX2 no (AVX yes)" : "AVX2 no, AVX no") << lines[0];
    size_t total_at = meminfo.find("MemTotal:");
    ASSERT_NE(total_at, std::string::npos);
    // The 9 skips "MemTotal:", and strtod passes over the blanks and stops before "kB". 16384000
    // kB gives 15.625 GiB, for which the check below allows a difference of about 1.66.
    double total_gib = std::strtod(meminfo.c_str() + total_at + 9, nullptr) / (1024.0 * 1024.0);
    EXPECT_NEAR(m.memory, total_gib, total_gib * 0.1 + 0.1) << lines[0];
    EXPECT_NE(lines[0].find(" GB of memory ("), std::string::npos);
    // The first comma of the line must also be the first comma followed by a space. A number such
    // as "59,9" ahead of it would make the two positions differ.
    EXPECT_EQ(lines[0].find(','), lines[0].find(", ")) << "a comma for a decimal point: " << lines[0];
    EXPECT_GT(m.free, 0.0);
}

TEST(StartupLines, DescribeDrive) {
    struct Row {
        unsigned long type;
        int error;
        std::string want;
    } rows[] = {
        {0xEF53, 0, "a drive with ext4"},
        {0x9123683E, 0, "a drive with Btrfs"},
        {0x58465342, 0, "a drive with XFS"},
        {0xF2F52010, 0, "a drive with F2FS"},
        {0x01021994, 0, "a drive with tmpfs"},
        {0x6969, 0, "a drive with NFS, a network drive"},
        {0xFF534D42, 0, "a drive with CIFS, a network drive"},
        {0xFE534D42, 0, "a drive with SMB, a network drive"},
        {0x65735546, 0,
         "a drive with FUSE (a file system run by a program: cloud drives, ntfs-3g, Android's shared storage)"},
        {0x01021997, 0, "a drive with 9p (WSL's view of a Windows drive)"},
        {0x4D44, 0, "a drive with FAT"},
        {0x2011BAB0, 0, "a drive with exFAT"},
        {0x7366746E, 0, "a drive with NTFS (ntfs3)"},
        {0x5346544E, 0, "a drive with NTFS"},
        {0x794C7630, 0, "a drive with overlayfs"},
        {0x73717368, 0, "a drive with squashfs"},
        {0x9660, 0, "a drive with ISO 9660"},
        {0xCA451A4E, 0, "a drive with bcachefs"},
        {0x2FC12FC1, 0, "a drive with ZFS"},
        {0x12345678, 0, "a drive with file system 0x12345678"},
        {0, EACCES, std::string("a drive the system did not name (") + std::strerror(EACCES) + ")"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.want);
        // With the fake on, describe_drive works from this type or error instead of asking the
        // system, so "/anywhere" need not exist. A type without a known name is printed in
        // hexadecimal, and a non-zero error gives the strerror text.
        describe_drive_test_fake(true, row.type, row.error);
        char buffer[200];
        describe_drive("/anywhere", buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), row.want);
        // Cut to the buffer, always ended.
        char small[12];
        // Filling with X keeps a zero byte that happened to be there from passing as the
        // terminator. Of the 12 bytes 11 hold text, so "a drive with ext4" becomes "a drive wit".
        std::memset(small, 'X', sizeof small);
        describe_drive("/anywhere", small, sizeof small);
        EXPECT_EQ(std::string(small), row.want.substr(0, sizeof small - 1));
    }
    // The fake has to be off here, or the real call below would still answer from the last row.
    describe_drive_test_fake(false, 0, 0);

    // The real call reads the type that coreutils reads.
    TempTree t;
    // stat prints the type in hexadecimal without a prefix, hence base 16. Feeding that number
    // through the fake gives the expected text, so the test works on whatever file system holds
    // the temporary folder.
    unsigned long type = std::strtoul(run_tool({"/usr/bin/stat", "-f", "-c", "%t", t.path()}).c_str(), nullptr, 16);
    char real[200], expected[200];
    describe_drive(t.path().c_str(), real, sizeof real);
    describe_drive_test_fake(true, type, 0);
    describe_drive("/anywhere", expected, sizeof expected);
    describe_drive_test_fake(false, 0, 0);
    EXPECT_EQ(std::string(real), std::string(expected));

    // A folder that does not exist gives the error text; describe_drive does not fall back to the
    // parent folder, although that one exists.
    describe_drive((t.path() + "/missing/folder").c_str(), real, sizeof real);
    EXPECT_EQ(std::string(real), std::string("a drive the system did not name (") + std::strerror(ENOENT) + ")");
}

} // namespace
