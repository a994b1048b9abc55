// Tests only: what the launcher's stand-ins were handed.
#pragma once

#include <string>
#include <vector>

// The paths kd_discord_scenario got, oldest first (a null one as "(null)").
std::vector<std::string> launcher_test_scenario_paths();
void launcher_test_reset();
