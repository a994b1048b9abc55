// The presence hooks: what the launcher and the game tell a rich-presence
// display (the game runs, the first game's scenario). This build only records
// it; no consumer thread starts, so nothing leaves the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Every hook takes only the presence mutex, for the change alone, and calls
// nothing while holding it: the file reader calls in from a guest thread
// under its own lock.
void kd_discord_init(int from_launcher);
void kd_discord_hold(int on);
// The path of a game file the reader has read whole; map packages
// ("packs/maps/NAME/NAME.pkg") record NAME.
void kd_discord_scenario(const char *path);
void kd_discord_tick();
void kd_discord_shutdown();

// The first game's area for a scenario name, or none.
std::optional<std::string_view> presence_area_name(std::string_view scenario);
