// The description lines at the top of a session log: what a bug report needs
// to know about the build, the start, the folders and the machine.
#include "main/startup_lines.h"
#include "main/file_io.h"
#include "main/startup_lines_testing.h"

#include <SDL.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "kernel/kernel_clock.h"
#include "kordyn_build.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "main/session_log.h"
#include "main/settings.h"
#include "video/video.h"

namespace {

// What the tests can replace, guarded by lock. All zero means the real system: an empty root and
// no faked statfs result.
struct StartupLines {
    std::mutex lock;
    char root[512]; // "" for the real system
    bool fake_statfs;
    unsigned long fake_type;
    int fake_error;
};

// constinit makes the compiler prove that this needs no run-time initialization, so it can be used
// from another file's static constructors.
constinit StartupLines g_lines{};

EnvSwitch s_started_by{"KD_STARTED_BY"};

struct FsName {
    unsigned long type;
    const char *name;
};

// Searched from the top by describe_drive, with the type that statfs reports. A type without a row
// is not an error: it is printed as a number.
constexpr FsName kFsNames[] = {
    {0xEF53, "ext4"},
    {0x9123683E, "Btrfs"},
    {0x58465342, "XFS"},
    {0xF2F52010, "F2FS"},
    {0x01021994, "tmpfs"},
    {0x6969, "NFS, a network drive"},
    {0xFF534D42, "CIFS, a network drive"},
    {0xFE534D42, "SMB, a network drive"},
    {0x65735546, "FUSE (a file system run by a program: cloud drives, ntfs-3g, Android's shared storage)"},
    {0x01021997, "9p (WSL's view of a Windows drive)"},
    {0x4D44, "FAT"},
    {0x2011BAB0, "exFAT"},
    {0x7366746E, "NTFS (ntfs3)"},
    {0x5346544E, "NTFS"},
    {0x794C7630, "overlayfs"},
    {0x73717368, "squashfs"},
    {0x9660, "ISO 9660"},
    {0xCA451A4E, "bcachefs"},
    {0x2FC12FC1, "ZFS"},
};

// Puts the test root in front of an absolute path: "/tmp/t" and "/proc/meminfo" give
// "/tmp/t/proc/meminfo", and an empty root leaves the path as it is. The lock is held while the
// root is copied into the result.
std::string system_file(const char *path) {
    std::lock_guard<std::mutex> guard(g_lines.lock);
    return std::string(g_lines.root) + path;
}

// The file's first bytes, at most max_bytes; empty when it cannot be read.
std::string read_prefix(const std::string &path, size_t max_bytes) {
    std::string text;
    (void)read_small_file(path.c_str(), max_bytes, false, &text);
    return text;
}

std::string cut_at_line_end(std::string s) {
    size_t end = s.find_first_of("\r\n");
    if (end != std::string::npos)
        s.resize(end);
    return s;
}

// "%.1f" without the locale's decimal separator.
std::string one_decimal(double v) {
    // Written as a negation so that NaN lands here too, along with zero and negative values.
    if (!(v > 0))
        return "0.0";
    // Rounds to whole tenths first and then splits them: 15.46 becomes 155, printed as "15" and
    // "5". Rounding the fraction by itself could carry past 9.
    long long tenths = std::llround(v * 10.0);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// The APPIMAGE variable holds the image's full path when it is set; only the file name after the
// last slash goes into the log. Without it, a CMakeCache.txt beside the program marks a build
// folder.
std::string build_kind() {
    if (const char *appimage = std::getenv("APPIMAGE")) {
        const char *slash = std::strrchr(appimage, '/');
        return std::string("the AppImage ") + (slash ? slash + 1 : appimage);
    }
    std::string kind = "a Linux build";
    if (char *base = SDL_GetBasePath()) {
        struct stat st {};
        if (stat((std::string(base) + "CMakeCache.txt").c_str(), &st) == 0)
            kind = "built from source";
        SDL_free(base);
    }
    return kind;
}

// Puts one line together from environment variables. A missing or unknown KD_STARTED_BY keeps the
// text for a start without the launcher.
std::string started_by() {
    const char *who = env_switch_text(s_started_by);
    std::string line = "itself (kordyn --play, no launcher)";
    if (who && std::strcmp(who, "launcher") == 0)
        line = "the launcher's Play";
    else if (who && std::strcmp(who, "direct") == 0)
        line = "the direct start (kordyn-direct)";
    bool steam = false;
    // One of these names is enough, and only its presence counts: a variable set to an empty text
    // is still a yes.
    for (const char *name : {"SteamGameId", "SteamOverlayGameId", "SteamClientLaunch", "SteamAppId", "SteamEnv"})
        steam |= std::getenv(name) != nullptr;
    line += steam ? ", through Steam" : ", not through Steam";
    if (std::getenv("HATCHWAY")) {
        line += ", through Hatchway";
        // Asked for only when HATCHWAY itself is set, so a version alone adds nothing to the line.
        if (const char *version = std::getenv("HATCHWAY_VERSION"))
            line += std::string(" ") + version;
    }
    return line;
}

// Goes through os-release line by line and returns the value of the first PRETTY_NAME line. A file
// that cannot be read, a missing key and an empty value all give "Linux".
std::string os_name() {
    std::string text = read_prefix(system_file("/etc/os-release"), 64 * 1024);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // pos is at the start of a line here, so a longer key that merely ends in PRETTY_NAME does
        // not match. 12 is the length of the key with its equals sign.
        if (text.compare(pos, 12, "PRETTY_NAME=") == 0) {
            std::string value = text.substr(pos + 12, end - pos - 12);
            // The opening quote goes first, so that the search below stops at the closing one and
            // not at position 0: "Some OS 1" in quotes becomes the same text without them.
            if (!value.empty() && (value[0] == '"' || value[0] == '\''))
                value.erase(0, 1);
            size_t cut = value.find_first_of("\"'\r\n");
            if (cut != std::string::npos)
                value.resize(cut);
            if (value.size() > 255)
                value.resize(255);
            return value.empty() ? "Linux" : value;
        }
        pos = end + 1;
    }
    return "Linux";
}

// Reads one DMI file, at most 63 bytes, without its line end. An unreadable file gives an empty
// text, which matches none of the names in device().
std::string dmi(const char *name) {
    return cut_at_line_end(read_prefix(system_file((std::string("/sys/devices/virtual/dmi/id/") + name).c_str()), 63));
}

// The hardware's own names are asked first, as they do not depend on how the game was started. The
// environment variable decides only when they do not name a known model. The result starts with a
// comma because it is appended to the kernel version.
std::string device() {
    if (dmi("sys_vendor") == "Valve") {
        std::string product = dmi("product_name");
        if (product == "Jupiter")
            return ", a Steam Deck LCD";
        if (product == "Galileo")
            return ", a Steam Deck OLED";
    }
    const char *deck = std::getenv("SteamDeck");
    if (deck && std::strcmp(deck, "1") == 0)
        return ", Steam says a Steam Deck";
    return "";
}

// Returns the first usable name, although cpuinfo repeats the line for each logical processor. A
// line without a colon or with a blank name is passed over and the search goes on.
std::string processor_name() {
    std::string text = read_prefix(system_file("/proc/cpuinfo"), 1024 * 1024);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Moved on before the checks below, so that each continue goes to the next line and not
        // round the same one again.
        pos = end + 1;
        // rfind with position 0 tests only the start of the line.
        if (line.rfind("model name", 0) != 0 && line.rfind("Hardware", 0) != 0)
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(" \t", colon + 1);
        std::string name = start == std::string::npos ? "" : cut_at_line_end(line.substr(start));
        if (name.size() > 159)
            name.resize(159);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        if (!name.empty())
            return name;
    }
    return "an unknown processor";
}

// Returns 0 when the line is missing, which the log then prints as "0.0".
double free_gib() {
    std::string text = read_prefix(system_file("/proc/meminfo"), 64 * 1024);
    size_t pos = text.find("MemAvailable:");
    // The match must open a line; a longer key that ends in the same word is turned down.
    if (pos == std::string::npos || (pos > 0 && text[pos - 1] != '\n'))
        return 0;
    unsigned long long kb = 0;
    // 13 is the length of "MemAvailable:". The digits end at the blank before the unit. If nothing
    // follows the key, i is npos and the loop does not start.
    for (size_t i = text.find_first_not_of(" \t", pos + 13); i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
        kb = kb * 10 + static_cast<unsigned long long>(text[i] - '0');
    // The file counts in units of 1024 bytes, so 8388608 divided by 1048576 gives 8.
    return static_cast<double>(kb) / (1024.0 * 1024.0);
}

double physical_gib() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    // Multiplied as doubles, so the product cannot overflow a long. 4194304 pages of 4096 bytes
    // give 16.
    return static_cast<double>(pages) * static_cast<double>(page_size) / (1024.0 * 1024.0 * 1024.0);
}

} // namespace

// Ends in one of three texts: the reason statfs failed, a name from kFsNames, or the bare type
// number. A null buffer or a size of 0 does nothing, and a null path means the current folder.
void describe_drive(const char *path, char *buffer, size_t size) {
    if (!buffer || size == 0)
        return;
    unsigned long type = 0;
    int error = 0;
    bool fake;
    {
        // The fake result is copied out as one matching set, and the lock is released before the
        // real statfs call, which can take long on a network drive.
        std::lock_guard<std::mutex> guard(g_lines.lock);
        fake = g_lines.fake_statfs;
        type = g_lines.fake_type;
        error = g_lines.fake_error;
    }
    if (!fake) {
        struct statfs fs {};
        if (statfs(path ? path : ".", &fs) == 0)
            type = static_cast<unsigned long>(fs.f_type);
        else
            error = errno;
    }
    if (error != 0) {
        char text[128];
        // This is the GNU form of strerror_r: it may return a fixed string and leave text unused,
        // so the returned pointer is the one to print.
        const char *reason = strerror_r(error, text, sizeof text);
        std::snprintf(buffer, size, "a drive the system did not name (%s)", reason);
        return;
    }
    for (const FsName &fs : kFsNames) {
        if (fs.type == type) {
            std::snprintf(buffer, size, "a drive with %s", fs.name);
            return;
        }
    }
    std::snprintf(buffer, size, "a drive with file system %#lx", type);
}

// Writes to stderr only. Each fact that cannot be found has a substitute, such as "?" for the
// folder or the kernel, so one failed call does not cost the other lines.
void log_describe_start() {
    std::fprintf(stderr, "native: kordyn %s, %s, build %s (%s), %s\n", KD_BUILD_VERSION, "Linux x64",
                 KD_BUILD_REVISION, KD_BUILD_DATE, build_kind().c_str());
    std::fprintf(stderr, "start: started by %s\n", started_by().c_str());

    char cwd[4096];
    bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
    std::string portable;
    if (have_cwd) {
        if (char *base = SDL_GetBasePath()) {
            // SDL's path ends with a separator and getcwd's normally does not, hence the added
            // slash: "/opt/game" matches "/opt/game/".
            if (std::string(cwd) + "/" == base)
                portable = ", beside the program: portable";
            SDL_free(base);
        }
    }
    char drive[200];
    describe_drive(have_cwd ? cwd : ".", drive, sizeof drive);
    std::fprintf(stderr, "start: the folder %s (user/ there%s), on %s\n", have_cwd ? cwd : "?", portable.c_str(),
                 drive);

    // An empty path means that no log file could be opened for this session.
    const char *path = log_path();
    if (path[0])
        std::fprintf(stderr,
                     "start: this session's log: %s (the newest %d are kept; one without an \"exit:\" line at its "
                     "end ended in a crash, or its process was ended)\n",
                     path, kLogKeep);
    else
        std::fprintf(stderr, "start: no log file of its own (user/logs could not be written): these lines go "
                             "only where stderr goes\n");

    utsname un {};
    const char *release = uname(&un) == 0 ? un.release : "?";
    std::fprintf(stderr, "pc: %s, kernel %s%s\n", os_name().c_str(), release, device().c_str());
}

// Reads the frame rate from g_game_start and the picture settings from the video functions, so
// game_start_run calls it after both are set up.
void log_describe_machine() {
    int resolution = video_resolution();
    // 0 or less stands for a resolution that follows the window; 3 is printed as "3x internal
    // resolution".
    std::string internal =
        resolution > 0 ? std::to_string(resolution) + "x internal resolution" : "the window's internal resolution";
    int aniso = video_aniso();
    std::string aniso_text = aniso > 1 ? std::to_string(aniso) + "x" : "off";
    // AVX2 is asked first because a processor that has it has AVX too; the second test only tells
    // apart those without AVX2.
    const char *avx = __builtin_cpu_supports("avx2")  ? "AVX2 yes"
                      : __builtin_cpu_supports("avx") ? "AVX2 no (AVX yes)"
                                                      : "AVX2 no, AVX no";
    // The temporary strings behind the c_str() calls live until fprintf has returned.
    std::fprintf(stderr,
                 "native: running at %s, %d FPS, V-Sync %s, %s upscaling, anisotropic filtering %s, power-saving "
                 "waits %s, %s; on %s, %d threads, %s, %s GB of memory (%s GB free)\n",
                 internal.c_str(), static_cast<int>(g_game_start.frame_rate.load()), video_vsync() ? "on" : "off",
                 video_is_fsr() ? "FSR 1" : "linear", aniso_text.c_str(), kernel_get_power_saving() ? "on" : "off",
                 settings_wide_culling() ? "the wider view drawn" : "only the 3DS's view drawn",
                 processor_name().c_str(), cpu_count(), avx, one_decimal(physical_gib()).c_str(),
                 one_decimal(free_gib()).c_str());
}

void log_describe_boot(bool input_off, bool audio_muted) {
    std::fprintf(stderr, "native: boot (input=%s, audio=%s)\n", input_off ? "none" : "default",
                 audio_muted ? "muted" : "on");
}

void startup_lines_test_set_root(const char *root) {
    std::lock_guard<std::mutex> guard(g_lines.lock);
    // A root longer than the array is cut to 511 characters and still ends with a zero.
    std::snprintf(g_lines.root, sizeof g_lines.root, "%s", root ? root : "");
}

// The three values change under one lock, so describe_drive cannot pair a new type with an old
// error.
void describe_drive_test_fake(bool on, unsigned long type, int error) {
    std::lock_guard<std::mutex> guard(g_lines.lock);
    g_lines.fake_statfs = on;
    g_lines.fake_type = type;
    g_lines.fake_error = error;
}
