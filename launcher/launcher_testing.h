// Tests only: seams of the launcher and what its stand-ins were handed.
#pragma once

#include <string>
#include <vector>

#include "launcher/launcher_view.h"

// The paths kd_discord_scenario got, oldest first (a null one as "(null)").
std::vector<std::string> launcher_test_scenario_paths();
void launcher_test_reset();

// While on, the view producers hand their views to a recorder instead of the
// overlay; switching either way empties it.
void launcher_test_record_views(bool on);
std::vector<LauncherView> launcher_test_views();
// The next view asks the shell about the file dialogs again.
void launcher_test_forget_file_dialogs();
