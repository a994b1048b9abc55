// The launcher record as a test finds it, put back when the test ends: the
// fields these tests write, the views recorder and the file-dialogs answer.
#pragma once

#include "launcher/launcher_state.h"
#include "launcher/launcher_testing.h"

namespace kdtest {

// The constructor copies the fields under the launcher lock and the destructor writes them back
// under it, so declare the scope before the test's first write. A field that is not copied here
// keeps what a test wrote.
class LauncherStateScope {
public:
    LauncherStateScope() {
        auto hold = launcher_lock();
        LauncherState &s = launcher_state();
        user_folder_ = s.user_folder;
        settings_path_ = s.settings_path;
        game_path_ = s.game_path;
        message_ = s.game_file_message;
        native_ = s.native_code_state;
        building_ = s.building;
        update_ = s.update_state;
        build_text_ = s.build_progress_text;
        logs_ = s.session_logs;
        token_ = s.access_token;
        live_ = s.live;
        changed_ = s.changed;
    }
    ~LauncherStateScope() {
        // Recording stops and the remembered file-dialogs answer is dropped, so a later test asks
        // afresh. Both calls come before this thread takes the lock.
        launcher_test_record_views(false);
        launcher_test_forget_file_dialogs();
        auto hold = launcher_lock();
        LauncherState &s = launcher_state();
        s.user_folder = user_folder_;
        s.settings_path = settings_path_;
        s.game_path = game_path_;
        s.game_file_message = message_;
        s.native_code_state = native_;
        s.building = building_;
        s.update_state = update_;
        s.build_progress_text = build_text_;
        s.session_logs = logs_;
        s.access_token = token_;
        s.live = live_;
        // The flag goes back with the values, so a change that was waiting for a push before the
        // test still waits.
        s.changed = changed_;
    }
    // A copy would write the record back a second time when it ends.
    LauncherStateScope(const LauncherStateScope &) = delete;
    LauncherStateScope &operator=(const LauncherStateScope &) = delete;

private:
    std::filesystem::path user_folder_, settings_path_;
    std::string game_path_, message_, build_text_, token_;
    int32_t native_ = 0, update_ = 0;
    bool building_ = false, live_ = false, changed_ = true;
    std::vector<SessionLogEntry> logs_;
};

} // namespace kdtest
