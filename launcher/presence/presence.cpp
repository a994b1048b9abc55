// The presence request record and the first game's area table.
#include "launcher/presence/presence.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "main/game_start.h"
#include "launcher/launcher_testing.h"

namespace {

struct Wanted {
    bool hold = false;
    std::string scenario;
    int32_t scenario_mark = -1; // -1: a consumer has not shown this scenario yet
};

// Made once and never destroyed: guest threads may still read packages while
// the process exits.
struct Presence {
    std::mutex mutex;
    std::condition_variable wake;
    Wanted wanted; // under mutex
};

Presence &presence() {
    // The first caller makes the record, and the language guarantees that threads arriving
    // together still get a single one.
    static Presence &p = *new Presence;
    return p;
}

// Runs the change under the mutex and wakes a waiter after unlocking, so that the woken thread
// does not run straight into a held lock. The change must not call back into this record: the
// mutex is not recursive.
template <typename Change> void change_wanted(Change &&change) {
    Presence &p = presence();
    {
        std::lock_guard<std::mutex> hold(p.mutex);
        change(p.wanted);
    }
    p.wake.notify_one();
}

void touch() {
    Presence &p = presence();
    std::lock_guard<std::mutex> hold(p.mutex);
}

constexpr std::string_view kAreas[9] = {"Surface", "Area 1", "Area 2", "Area 3", "Area 4",
                                        "Area 5",  "Area 6", "Area 7", "Area 8"};
struct ScenarioArea {
    std::string_view scenario;
    // Index into kAreas, 0 to 8: "s100_area10" has 8 and gives "Area 8".
    int area;
};
// Area 5's map is the game's s050; the numbering past it shifts down by one.
constexpr ScenarioArea kScenarioAreas[17] = {
    {"s000_surface", 0}, {"s110_surfaceb", 0}, {"s010_area1", 1}, {"s020_area2", 2},   {"s025_area2b", 2},
    {"s028_area2c", 2},  {"s030_area3", 3},    {"s033_area3b", 3}, {"s036_area3c", 3}, {"s040_area4", 4},
    {"s050_area5", 4},   {"s060_area6", 5},    {"s065_area6b", 5}, {"s067_area6c", 5}, {"s070_area7", 6},
    {"s090_area9", 7},   {"s100_area10", 8},
};

} // namespace

void kd_discord_init(int) {}

void kd_discord_hold(int on) {
    change_wanted([on](Wanted &w) { w.hold = on != 0; });
}

void kd_discord_scenario(const char *path) {
    static constexpr std::string_view kPrefix = "packs/maps/";
    if (!path || std::strncmp(path, kPrefix.data(), kPrefix.size()) != 0)
        return;
    std::string_view rest(path + kPrefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return;
    std::string_view scenario = rest.substr(0, slash);
    std::string_view file = rest.substr(slash + 1);
    // The file must be exactly the folder's name plus ".pkg". For
    // "packs/maps/s010_area1/s010_area1.pkg" the scenario has 10 characters and the file 14.
    // Another package in that folder, or a deeper path, is ignored and the last scenario stays.
    if (scenario.empty() || file.size() != scenario.size() + 4 || file.substr(0, scenario.size()) != scenario ||
        file.substr(scenario.size()) != ".pkg")
        return;
    // The copy is made before locking, so only a move is left to do under the mutex. Capturing it
    // by reference works because change_wanted runs the lambda before it returns.
    std::string name(scenario);
    change_wanted([&name](Wanted &w) {
        // Compared before the move replaces the old name: reading the same map again keeps the
        // mark, a different map sets it back to -1.
        if (w.scenario != name)
            w.scenario_mark = -1;
        w.scenario = std::move(name);
    });
}

void kd_discord_tick() {
    if (kd_first_game)
        touch();
}

void kd_discord_shutdown() { touch(); }

// The name must match a table entry exactly. The view returned points at a string literal, so it
// stays valid.
std::optional<std::string_view> presence_area_name(std::string_view scenario) {
    for (const ScenarioArea &s : kScenarioAreas)
        if (s.scenario == scenario)
            return kAreas[s.area];
    return std::nullopt;
}

LauncherTestPresence launcher_test_presence() {
    Presence &p = presence();
    std::lock_guard<std::mutex> hold(p.mutex);
    return LauncherTestPresence{p.wanted.hold, p.wanted.scenario, p.wanted.scenario_mark};
}

// Unlike the hooks, this sets the mark directly and wakes no waiter.
void launcher_test_set_presence(const LauncherTestPresence &value) {
    Presence &p = presence();
    std::lock_guard<std::mutex> hold(p.mutex);
    p.wanted.hold = value.hold;
    p.wanted.scenario = value.scenario;
    p.wanted.scenario_mark = value.scenario_mark;
}
