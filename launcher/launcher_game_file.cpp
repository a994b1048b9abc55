// The game file's choice, check and dialog.
#include "launcher/launcher_game_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "launcher/launcher_shell.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_text.h"
#include "main/file_io.h"
#include "services/gamefile.h"

namespace fs = std::filesystem;

namespace {

// A path file larger than this is not a path the launcher wrote.
constexpr size_t kMaxPathFile = 64 * 1024;

fs::path game_path_file() { return launcher_user_path(launcher_kd_folder() / "game-path.txt"); }

// The file is replaced whole (a fresh file, fsync, rename), so a failed write
// keeps the old choice; its folders are made first. Best effort.
void write_replacing(const fs::path &file, const std::string &text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool ok = write_all(fd, text.data(), text.size()) == text.size() && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        fs::rename(tmp, file, ec);
    if (!ok || ec)
        fs::remove(tmp, ec);
    else
        sync_folder_of(file.string());
}

} // namespace

std::string launcher_check_game_file(const std::string &path) {
    if (path.empty())
        return std::string();
    struct stat st {};
    // A FIFO or a device is no file either: opening one could hang the UI.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "There is no file there.";
    if (static_cast<unsigned long long>(st.st_size) < kGameFileMinBytes)
        return "This file is too small to be the game.";
    GameFile *file = gamefile_open(path.c_str());
    if (!file)
        return "This file cannot be read (a compressed game file that is damaged or incomplete?).";
    gamefile_close(file);
    return std::string();
}

void launcher_load_game_path() {
    std::string text;
    if (read_small_file(game_path_file().c_str(), kMaxPathFile, true, &text) != FileRead::ok)
        text.clear();
    std::string path = launcher_trim_quotes(text);
    auto hold = launcher_lock();
    LauncherState &s = launcher_state();
    s.game_path = path;
    s.game_file_message = launcher_check_game_file(path);
}

void launcher_set_game_file(std::string_view text) {
    std::string path = launcher_trim_quotes(text);
    write_replacing(game_path_file(), path + "\n");
    auto hold = launcher_lock();
    LauncherState &s = launcher_state();
    s.game_path = path;
    s.game_file_message = launcher_check_game_file(path);
    s.changed = true;
}

void launcher_browse_game_file() {
    const char *command =
        launcher_shell_status("command -v zenity >/dev/null 2>&1") == 0
            ? "env -u LD_LIBRARY_PATH zenity --file-selection --title='Vorrak Apex: Cohort Strike (USA), decrypted' "
              "--file-filter='3DS game dumps | *.3ds *.cci *.cxi *.zcci *.zcxi' --file-filter='All files | *' "
              "2>/dev/null"
            : "env -u LD_LIBRARY_PATH kdialog --getopenfilename . '*.3ds *.cci *.cxi *.zcci *.zcxi' 2>/dev/null";
    std::string answer = launcher_trim_quotes(launcher_shell_output(command));
    if (!answer.empty())
        launcher_set_game_file(answer);
}
