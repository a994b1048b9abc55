/*
 * Brings the game from its parsed options to the running main loop, in one fixed sequence. The
 * settings are loaded first because the later steps read them, then come the guest memory, the
 * dump, the recompiled module, the hooks, the kernel and the video. The steps hand their results
 * on through g_game_start, which the log lines and the main loop's helpers read later. The two
 * path helpers derive the program's folders from the place of the settings file.
 */
#include "main/startup.h"

#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "games/first/kd_patches.h"
#include "games/second/yb.h"
#include "gpu/gx.h"
#include "kernel/guest_memory.h"
#include "kernel/kernel.h"
#include "launcher/launcher.h"
#include "main/dump_headers.h"
#include "main/frame_rate.h"
#include "main/game_start.h"
#include "main/main_loop.h"
#include "main/pc_tuning.h"
#include "main/session_log.h"
#include "main/settings.h"
#include "main/startup_lines.h"
#include "native/interp_ranges.h"
#include "native/native_loader.h"
#include "native/native_run.h"
#include "services/audio_out.h"
#include "services/gamefile.h"
#include "services/mods.h"
#include "services/romfs_overlay.h"
#include "textures/texpack.h"
#include "ui/overlay.h"
#include "video/video.h"

// For "user/kd/a.txt" the last separator is at 7, so the first 8 characters, "user/kd/", are
// returned. Keeping the separator lets callers append a file name directly.
std::string settings_folder(const std::string &settings_path) {
    size_t sep = settings_path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : settings_path.substr(0, sep + 1);
}

std::string user_root_for(const std::string &settings_path) {
    std::string folder = settings_folder(settings_path);
    return (folder.empty() ? std::string("./") : folder) + "..";
}

namespace {

void set_program_folders(const GameOptions &o) {
    std::string root = user_root_for(o.settings_path);
    // SDL allocates this string and may return null. The null case is passed on as an empty text,
    // and SDL_free accepts null.
    char *base = SDL_GetBasePath();
    mods_set_roots(root.c_str(), o.settings_path.c_str(), base ? base : "");
    launcher_init_in_game(root.c_str());
    SDL_free(base);
}

// Either pointer may be null, which free ignores. Resetting the struct clears the pointers, so a
// second call frees nothing twice.
void free_code_images(CodeImages &images) {
    std::free(images.original);
    std::free(images.changed);
    images = CodeImages{};
}

} // namespace

// Steps that fail before the file is handed to g_game_start close it themselves.
int game_start_run(const GameOptions &o) {
    settings_load(o.settings_path.c_str());
    cpu_governor_start(settings_full_cpu_speed());
    kd_discord_init(0);
    set_program_folders(o);
    mods_start(o.texture_pack_given);
    std::string entry_list = settings_folder(o.settings_path) + "recomp-jit-entries-core-native.txt";
    native_set_entry_list(entry_list.c_str());

    // A requested rate of 0 means none was given, and the saved setting is used. Either one passes
    // through snap_frame_rate.
    int rate = snap_frame_rate(o.requested_fps != 0 ? o.requested_fps : settings_frame_rate());

    if (guest_memory_reserve() != 0) {
        std::fprintf(stderr, "native: cannot reserve guest address space\n");
        return 1;
    }

    GameFile *file = gamefile_open(o.dump_path.c_str());
    if (!file) {
        std::fprintf(stderr, "native: cannot open %s\n", o.dump_path.c_str());
        return 1;
    }
    CodeImages images;
    if (game_load_dump(file, o.dump_path.c_str(), &images) != 0) {
        gamefile_close(file);
        return 1;
    }
    if (romfs_overlay_build(o.dump_path.c_str(), g_game_start.romfs_offset,
                            g_game_start.romfs_size) != 0) {
        free_code_images(images);
        gamefile_close(file);
        return 1;
    }
    // From here on the open file is reached through g_game_start.
    g_game_start.game_file = file;

    // Stored before video_set_frame_rate and log_describe_machine, which both work from this
    // stored value and not from rate.
    g_game_start.frame_rate.store(frame_rate_patch(rate));
    video_set_frame_rate(g_game_start.frame_rate.load());
    g_game_start.frame_limiter_return = kd_first_game.load() ? 0x156498 : 0;
    kd_apply_extras();

    struct stat st {};
    // Checked before loading, so that a module that was never built gets a line telling the user
    // where to build it.
    if (stat(o.module_path.c_str(), &st) != 0) {
        std::fprintf(stderr,
                     "native: no recompiled code at %s: build it in the launcher (Native code)\n",
                     o.module_path.c_str());
        return 1;
    }
    if (native_load_module(o.module_path.c_str()) != 0)
        return 1;

    kd_install_hooks();
    if (!kd_first_game.load())
        yb_install_screen_hooks();
    // Needs both images, the code before and after the mods, so it has to run before they are
    // freed just below.
    if (images.original && images.changed)
        native_interpret_mod_code(g_game_start.code_start, images.original, images.original_len,
                                  images.changed, images.changed_len);
    free_code_images(images);

    texpack_startup();
    gx_install_enqueue_hook();
    kernel_init();

    // The volume is a percentage: 80 becomes 0.8. Muting sends 0 here and to the overlay, while
    // o.volume keeps its value.
    dsp_set_volume(g_game_start.audio_muted ? 0.0f : static_cast<float>(o.volume) / 100.0f);
    overlay_load_settings(video_fullscreen(), video_resolution(), video_vsync(),
                          g_game_start.audio_muted ? 0 : o.volume, video_aniso(), video_is_fsr(),
                          g_game_start.power_saving.load());

    if (video_init(o.scale) != 0) {
        std::fprintf(stderr, "native: video init failed\n");
        // An empty log path means the session has no log of its own, so the error window names the
        // folder instead.
        const char *path = log_path();
        video_window_error(path[0] ? path : "user/logs");
        return 1;
    }

    log_describe_machine();
    log_describe_boot(g_game_start.input_off, g_game_start.audio_muted);

    const std::atomic<int> *main_returned = guest_main_start(0x00100000);
    // No return follows in this int function: it relies on main_loop_run never coming back.
    main_loop_run(main_returned);
}
