// Tests only: seams of the launcher and what its stand-ins were handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_view.h"

// The presence record as the hooks left it; the setter stands in for a
// consumer (showing a scenario sets its mark) and restores a test's changes.
struct LauncherTestPresence {
    bool hold = false;
    std::string scenario;
    int32_t scenario_mark = -1;
};
LauncherTestPresence launcher_test_presence();
void launcher_test_set_presence(const LauncherTestPresence &value);

// While on, the view producers hand their views to a recorder instead of the
// overlay; switching either way empties it.
void launcher_test_record_views(bool on);
std::vector<LauncherView> launcher_test_views();
// The next view asks the shell about the file dialogs again.
void launcher_test_forget_file_dialogs();

#include <filesystem>
// launcher_self_exe answers this path instead of /proc/self/exe; null ends it.
void launcher_test_set_self_exe(const std::filesystem::path *path);
