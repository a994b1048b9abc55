// The launcher's state as the overlay's pages draw it: a plain copy made by
// the launcher once per changed frame and handed to SetLauncherView.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One listed session log, newest first in the list.
struct SessionLogEntry {
    std::string name;   // file name in the logs folder
    std::string when;   // when the session started, as shown
    std::string detail; // how the session went, as shown
    bool ended_badly = false; // a finished session whose log has no exit line
    bool current = false;     // this process's own log, still being written
};

struct LauncherView {
    bool show_launcher = false;
    std::string version_text;
    std::string game_path;
    std::string game_file_message;
    int32_t native_code_state = 0;
    std::string build_text;
    float build_fraction = -1.0f;
    bool can_play = false;
    bool file_dialogs = false;
    std::string user_folder;
    int32_t update_state = 0;
    std::string newer_version;
    std::string update_message;
    float update_fraction = -1.0f;
    bool installable = false;
    std::string direct_start_script;
    bool native_build_offered = true;
    bool android_build_offered = false;
    std::string android_build_text;
    int32_t saves_state = 0;
    std::string saves_folder;
    std::string saves_summary;
    std::string saves_message;
    std::string game_save_folder;
    // GPU-driver choice: never offered by this launcher.
    bool gpu_drivers_shown = false;
    std::vector<std::pair<std::string, std::string>> gpu_drivers;
    std::string gpu_driver;
    std::string gpu_driver_message;
    bool gpu_driver_message_error = false;
    bool report_page_offered = false;
    bool in_app_sending = false; // never set: reports go by hand
    bool sign_in_route = false;
    std::vector<SessionLogEntry> session_logs;
    int32_t report_state = 0;
    std::string sign_in_code;
    std::string sign_in_page;
    std::string report_message;
    std::string issue_page;
    bool signed_in = false;
    std::string chat_invite;
    // User-folder move: never offered by this launcher.
    bool user_folder_shown = false;
    bool user_folder_on_card = false;
    bool card_present = false;
    int32_t move_state = 0;
    std::string move_message;
    bool move_message_error = false;
    float move_fraction = -1.0f;
};
