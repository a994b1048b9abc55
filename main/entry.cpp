// The process entry: the common start, then the launcher, the direct start
// or the game.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kernel/kernel.h"
#include "launcher/launcher.h"
#include "main/cmdline.h"
#include "main/crash_report.h"
#include "main/env_switch.h"
#include "main/file_io.h"
#include "main/game_start.h"
#include "main/pc_tuning.h"
#include "main/session_log.h"
#include "main/startup.h"
#include "main/startup_lines.h"
#include "main/watchdog.h"
#include "renderers/pica_vk.h"
#include "services/fs.h"
#include "textures/texpack.h"
#include "video/video.h"

namespace {

// Never freed: stderr keeps writing into it until the process ends.
char *g_stderr_buffer = nullptr;

void start_watchdog() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, watchdog_thread_main, nullptr) == 0)
        pthread_detach(thread);
}

EnvSwitch s_kd_dump{"KD_DUMP"};
EnvSwitch s_settings_pairs{"TRV_SETTINGS"};
EnvSwitch s_log_unbuffered{"TRV_LOG_UNBUFFERED"};

// The first max_bytes of a file the user names; nothing for a file that
// cannot be read or is not a regular file (a FIFO never hangs the start).
std::optional<std::string> read_user_file(const char *path, size_t max_bytes) {
    std::string text;
    if (read_small_file(path, max_bytes, false, &text) != FileRead::ok)
        return std::nullopt;
    return text;
}

struct LiveOptionSink : OptionSink {
    int apply_display_option(const std::string &key, const std::string &value) override {
        return video_apply_setting(key.c_str(), value.c_str());
    }
    std::string accepted_display_values(const std::string &key) override {
        const char *accepted = video_setting_accepted(key.c_str());
        return accepted ? accepted : "";
    }
    void load_texture_pack(const std::string &folder) override {
        (void)texpack_load_pack(folder.c_str());
    }
    void set_preload_shaders(bool on) override { pica_vk_set_preload(on ? 1 : 0); }
};

int run_game_role(const std::vector<std::string> &args) {
    // A successful open registers the end line's exit handler itself.
    log_session_open("user/logs");
    log_describe_start();

    ParseInputs in;
    if (const char *d = env_switch_text(s_kd_dump))
        in.kd_dump = std::string(d);
    const char *pairs_path = env_switch_text(s_settings_pairs);
    if (pairs_path && pairs_path[0])
        in.settings_pairs = read_user_file(pairs_path, kSettingsPairsMaxBytes);
    in.save_dir_set = fs_save_dir_set();
    in.cpu_count = cpu_count();
    in.read_game_path = [] { return read_user_file("user/kd/game-path.txt", 4095); };
    in.file_exists = [](const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    };

    LiveOptionSink sink;
    ParseOutcome parsed = parse_game_command_line(args, in, sink);
    if (parsed.status != 0) {
        std::fputs(parsed.error_line.c_str(), stderr);
        if (parsed.usage)
            std::fputs(kUsageLine, stderr);
        return parsed.status;
    }
    const GameOptions &o = parsed.options;
    g_game_start.input_off = o.input_off;
    g_game_start.audio_muted = o.audio_muted;
    g_game_start.power_saving.store(o.power_saving);
    kernel_set_power_saving(o.power_saving);
    // Still the only thread that reads the environment.
    if (o.set_default_save_dir)
        fs_save_dir_default("user/native-save");
    return game_start_run(o);
}

} // namespace

int main(int argc, char **argv) {
    start_watchdog();
    crash_install_handlers();
    if (!env_switch_set(s_log_unbuffered)) {
        g_stderr_buffer = static_cast<char *>(std::malloc(64 * 1024));
        if (g_stderr_buffer)
            setvbuf(stderr, g_stderr_buffer, _IOFBF, 64 * 1024);
    }
    pc_clear_vrs();

    std::vector<std::string> args(argv + 1, argv + argc);
    switch (choose_role(args)) {
    case ProcessRole::Launcher:
        return RunLauncher();
    case ProcessRole::Direct:
        return DirectStart();
    case ProcessRole::Game:
        break;
    }
    return run_game_role(args);
}
