// Everything the launcher knows: one process-wide record behind one mutex,
// written by the UI thread, the workers and the action handler; the view
// producers turn it into a LauncherView for the overlay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_child.h"
#include "launcher/launcher_view.h"

enum NativeCodeState : int32_t {
    kNativeNotBuilt = 0,
    kNativeReady = 1,
    kNativeOtherVersion = 2,
    kNativeBuilding = 3,
    kNativeBuildFailed = 4,
};

enum UpdateState : int32_t {
    kUpdateNone = 0,
    kUpdateOffered = 1,
    kUpdateBusy = 2, // downloading, checking or starting it: "Play" is refused
    kUpdateFailed = 3,
};

enum SavesState : int32_t {
    kSavesIdle = 0,
    kSavesLooking = 1,
    kSavesFound = 2,
    kSavesImported = 3,
    kSavesFailed = 4,
};

// Every field below the mutex is guarded by it (launcher_lock). A writer of a
// field the view shows also sets changed before it unlocks.
struct LauncherState {
    std::mutex mutex;
    std::filesystem::path base_folder;
    std::filesystem::path user_folder;
    std::filesystem::path settings_path;
    std::string game_path;
    std::string game_file_message;
    int32_t native_code_state = kNativeNotBuilt;
    std::string build_progress_text;
    float build_fraction = -1.0f;
    bool building = false;
    bool build_cancel = false;
    std::thread build_thread;
    ChildProcess build_child;
    bool game_running = false;
    ChildProcess game_child;
    bool quit = false;
    bool changed = true; // the first frame always builds a view
    int32_t update_state = kUpdateNone;
    std::string newer_version;
    std::string update_message;
    std::string release_page;
    std::string asset_url;
    std::string asset_digest;
    uint64_t asset_size = 0;
    float update_fraction = -1.0f;
    bool installable = false;
    std::thread update_check_thread;
    std::thread update_install_thread;
    ChildProcess update_child;
    std::filesystem::path installed_program;
    std::string direct_start_script;
    bool android_build = false;
    int32_t saved_native_code_state = 0;
    std::string android_build_text;
    int32_t saves_state = kSavesIdle;
    std::filesystem::path saves_folder;
    std::string saves_summary;
    std::string saves_message;
    std::thread saves_thread;
    std::vector<SessionLogEntry> session_logs;
    int32_t report_state = 0;
    std::string sign_in_code;
    std::string sign_in_page;
    std::string report_message;
    std::string issue_page;
    std::string access_token; // memory only
    std::map<std::string, std::string> report_uploads;
    bool report_cancel = false;
    std::thread report_thread;
    ChildProcess report_child;
    bool live = false; // in use in this process; the launcher process never sets it
};

// The one record. It is made on first use and never destroyed, so detached
// reapers and exit handlers never meet a destroyed mutex.
LauncherState &launcher_state();
// Locks the launcher mutex; a failure to lock ends the process.
std::unique_lock<std::mutex> launcher_lock();
// The user folder joined with a relative path.
std::filesystem::path launcher_user_path(const std::filesystem::path &relative);

// Once per frame in the launcher: when the state changed, hands a full view to
// the overlay (after unlocking).
void launcher_push_view();
// Once per frame in the game process: when the record is live and changed,
// hands the report part to the overlay.
void launcher_copy_game_view();
void launcher_push_game_view();
