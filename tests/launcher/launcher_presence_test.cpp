// The presence hooks' record and the first game's area names.
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_testing.h"
#include "launcher/presence/presence.h"
#include "main/game_start.h"

namespace {

// The presence record outlives a single test, so each one starts from a blank record and hands
// back what it found. The member before is filled while the fixture is constructed, ahead of
// SetUp, so it holds the old record and not the blank one.
struct LauncherPresence : ::testing::Test {
    LauncherTestPresence before = launcher_test_presence();
    void SetUp() override { launcher_test_set_presence({}); }
    void TearDown() override { launcher_test_set_presence(before); }
};

TEST_F(LauncherPresence, AMapPackageRecordsItsScenario) {
    // The name comes from a path shaped packs/maps/NAME/NAME.pkg, and a newly recorded name gets
    // the mark -1.
    kd_discord_scenario("packs/maps/s010_area1/s010_area1.pkg");
    EXPECT_EQ(launcher_test_presence().scenario, "s010_area1");
    EXPECT_EQ(launcher_test_presence().scenario_mark, -1);
    // A consumer showed it; the same package again leaves the mark alone.
    launcher_test_set_presence({false, "s010_area1", 7});
    kd_discord_scenario("packs/maps/s010_area1/s010_area1.pkg");
    EXPECT_EQ(launcher_test_presence().scenario_mark, 7);
    // Another one marks it new.
    kd_discord_scenario("packs/maps/s020_area2/s020_area2.pkg");
    EXPECT_EQ(launcher_test_presence().scenario, "s020_area2");
    EXPECT_EQ(launcher_test_presence().scenario_mark, -1);
}

TEST_F(LauncherPresence, OtherPathsChangeNothing) {
    // Neither the name nor the mark is blank, so a hook that cleared them is caught as well as one
    // that wrote new ones.
    const LauncherTestPresence start{true, "s040_area4", 3};
    // Each entry misses the packs/maps/NAME/NAME.pkg shape: a file name unlike its folder, no file
    // at all, a prefix that is not at the start, an empty name, text after .pkg, a folder too
    // many, or no path.
    const char *paths[] = {
        "packs/maps/s010_area1/other.pkg",
        "packs/maps/s010_area1",
        "romfs/packs/maps/x/x.pkg",
        "packs/maps//.pkg",
        "packs/maps/s010_area1/s010_area1.pkg.bak",
        "packs/maps/s010_area1/sub/s010_area1.pkg",
        "packs/maps/",
        "",
        nullptr,
    };
    for (const char *p : paths) {
        // Set again for each path, so one that does change the record cannot spoil the checks of
        // the next.
        launcher_test_set_presence(start);
        kd_discord_scenario(p);
        const LauncherTestPresence now = launcher_test_presence();
        EXPECT_EQ(now.scenario, start.scenario) << (p ? p : "(null)");
        EXPECT_EQ(now.scenario_mark, start.scenario_mark) << (p ? p : "(null)");
    }
}

TEST_F(LauncherPresence, HoldFollowsTheGame) {
    kd_discord_hold(1);
    EXPECT_TRUE(launcher_test_presence().hold);
    // A restart sets it again without a false between.
    kd_discord_hold(1);
    EXPECT_TRUE(launcher_test_presence().hold);
    kd_discord_hold(0);
    EXPECT_FALSE(launcher_test_presence().hold);
    // The other hooks only pass through the lock.
    kd_discord_init(1);
    // The tick runs once with the flag at 1 and once with the value found, which is put back
    // because the flag is global.
    const int first = kd_first_game.exchange(1);
    kd_discord_tick();
    kd_first_game.store(first);
    kd_discord_tick();
    kd_discord_shutdown();
    EXPECT_FALSE(launcher_test_presence().hold);
    EXPECT_EQ(launcher_test_presence().scenario, "");
}

// The area shown is not the number in the scenario's name: s050_area5 gives Area 4 and s100_area10
// gives Area 8.
TEST(LauncherPresenceAreas, NamesTheFirstGamesScenarios) {
    struct Case {
        const char *scenario, *area;
    } cases[] = {
        {"s000_surface", "Surface"}, {"s110_surfaceb", "Surface"}, {"s010_area1", "Area 1"},
        {"s028_area2c", "Area 2"},   {"s036_area3c", "Area 3"},    {"s040_area4", "Area 4"},
        {"s050_area5", "Area 4"},    {"s060_area6", "Area 5"},     {"s067_area6c", "Area 5"},
        {"s070_area7", "Area 6"},    {"s090_area9", "Area 7"},     {"s100_area10", "Area 8"},
    };
    for (const auto &c : cases) {
        auto name = presence_area_name(c.scenario);
        ASSERT_TRUE(name.has_value()) << c.scenario;
        EXPECT_EQ(*name, c.area) << c.scenario;
    }
    // A known number is not enough: s010_cockpit shares s010 with Area 1 and s000_mainmenu shares
    // s000 with Surface, yet neither has an area name.
    for (const char *none : {"s000_mainmenu", "s020_credits", "s010_cockpit", "", "s010_area"})
        EXPECT_FALSE(presence_area_name(none).has_value()) << none;
}

} // namespace
