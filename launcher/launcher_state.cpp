// The launcher's one record and the two producers of its view.
#include "launcher/launcher_state.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kordyn_build.h"
#include "launcher/launcher_shell.h"
#include "launcher/launcher_testing.h"
#include "ui/overlay.h"

namespace {

// The file-dialogs answer, computed once per process on the UI thread.
int g_file_dialogs = -1; // UI thread only; -1 until the shell has answered

// Runs the shell on the first call and waits for it, later calls reuse the answer. A shell that
// could not start gives -1, which is kept as "no dialogs".
bool file_dialogs_available() {
    if (g_file_dialogs < 0)
        g_file_dialogs =
            launcher_shell_status("command -v zenity >/dev/null 2>&1 || command -v kdialog >/dev/null 2>&1") == 0
                ? 1
                : 0;
    return g_file_dialogs == 1;
}

// Tests catch the views here instead of the overlay.
std::mutex g_recorder_lock;
bool g_recording = false;                // under g_recorder_lock
std::vector<LauncherView> g_recorded;    // under g_recorder_lock

// The recorder's lock is released before the overlay is called, so it covers only the recording
// flag and list.
void hand_to_overlay(const LauncherView &view) {
    {
        std::lock_guard<std::mutex> hold(g_recorder_lock);
        if (g_recording) {
            g_recorded.push_back(view);
            return;
        }
    }
    SetLauncherView(OverlayInstance(), view);
}

// The caller holds the launcher lock, since this reads the shared state. The access token itself
// stays out of the view; only whether there is one goes in.
void fill_report_part(const LauncherState &s, LauncherView &v) {
    v.session_logs = s.session_logs;
    v.report_state = s.report_state;
    v.sign_in_code = s.sign_in_code;
    v.sign_in_page = s.sign_in_page;
    v.report_message = s.report_message;
    v.issue_page = s.issue_page;
    v.signed_in = !s.access_token.empty();
    v.report_page_offered = true;
    v.in_app_sending = false;
    v.sign_in_route = false;
}

} // namespace

// Allocated once and never destroyed, so detached threads can still use the record and its mutex
// while the process exits.
LauncherState &launcher_state() {
    static LauncherState &state = *new LauncherState;
    return state;
}

// The mutex is not recursive: a caller that already holds it must not call this, nor helpers such
// as launcher_user_path that lock for themselves.
std::unique_lock<std::mutex> launcher_lock() {
    try {
        return std::unique_lock<std::mutex>(launcher_state().mutex);
    } catch (const std::system_error &e) {
        std::fprintf(stderr, "launcher: the launcher lock failed (%s): abort\n", e.what());
        std::abort();
    }
}

std::filesystem::path launcher_user_path(const std::filesystem::path &relative) {
    auto hold = launcher_lock();
    return launcher_state().user_folder / relative;
}

void launcher_push_view() {
    LauncherView v;
    {
        auto hold = launcher_lock();
        LauncherState &s = launcher_state();
        if (!s.changed)
            return;
        // Cleared under the same lock as the copy, so a change made after the copy sets it again
        // and reaches the next push.
        s.changed = false;
        v.show_launcher = true;
        v.version_text = std::string("kordyn ") + KD_BUILD_VERSION;
        v.game_path = s.game_path;
        v.game_file_message = s.game_file_message;
        v.native_code_state = s.native_code_state;
        v.build_text = s.build_progress_text;
        v.build_fraction = s.build_fraction;
        // Both path tests are needed: an empty path also has an empty message, because the check
        // reports nothing when no file is chosen.
        v.can_play = !s.game_path.empty() && s.game_file_message.empty() && s.native_code_state == kNativeReady &&
                     !s.building && s.update_state != kUpdateBusy;
        v.user_folder = s.user_folder.string();
        v.update_state = s.update_state;
        v.newer_version = s.newer_version;
        v.update_message = s.update_message;
        v.update_fraction = s.update_fraction;
        v.installable = s.installable;
        v.direct_start_script = s.direct_start_script;
        v.native_build_offered = true;
        v.android_build_offered = true;
        v.android_build_text = s.android_build_text;
        v.saves_state = s.saves_state;
        v.saves_folder = s.saves_folder.string();
        v.saves_summary = s.saves_summary;
        v.saves_message = s.saves_message;
        fill_report_part(s, v);
    }
    // Asked after the lock is released, as the first call waits for a shell and would hold up
    // every thread that needs the state.
    v.file_dialogs = file_dialogs_available();
    hand_to_overlay(v);
}

// Sends only the report fields and leaves the rest of the view at its defaults. Until
// launcher_init_in_game sets live, it returns with changed still set.
void launcher_copy_game_view() {
    LauncherView v;
    {
        auto hold = launcher_lock();
        LauncherState &s = launcher_state();
        if (!s.live || !s.changed)
            return;
        s.changed = false;
        fill_report_part(s, v);
    }
    hand_to_overlay(v);
}

void launcher_push_game_view() { launcher_copy_game_view(); }

void launcher_init_in_game(const char *user_root) {
    // A null or empty root falls back to "user", relative to the working folder.
    std::filesystem::path folder = (user_root && *user_root) ? user_root : "user";
    auto hold = launcher_lock();
    LauncherState &s = launcher_state();
    s.user_folder = folder;
    s.settings_path = folder / "kd" / "settings.ini";
    s.live = true;
    s.changed = true;
}

// Switching either way empties the list, so recorded views must be fetched before recording is
// turned off.
void launcher_test_record_views(bool on) {
    std::lock_guard<std::mutex> hold(g_recorder_lock);
    g_recording = on;
    g_recorded.clear();
}

std::vector<LauncherView> launcher_test_views() {
    std::lock_guard<std::mutex> hold(g_recorder_lock);
    return g_recorded;
}

void launcher_test_forget_file_dialogs() { g_file_dialogs = -1; }
