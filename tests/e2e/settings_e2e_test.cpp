// A game start reads the user's settings file and echoes it into the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace {

// The arguments both tests share. No settings path is among them, so the runs look for the file in
// its default place under the working folder.
std::vector<std::string> play(const std::string &dump, const std::string &module) {
    return {"--play", "--dump", dump, "--module", module, "--input=none", "--mute"};
}

// The file goes in before the run, and the run's echo is compared with it. Reading the file back
// at the end shows that the run did not write to it.
TEST(SettingsE2e, TheStartLoadsAndDumpsTheSettingsFile) {
    kdtest::TempTree t;
    // The first line ends in CR LF and the others in LF, and the name has two blanks on each side
    // inside its quotes. The echo below must drop the CR and keep the blanks.
    t.write_file("user/kd/settings.ini", "[General]\r\nunlock_hard_mode=false\nfreeze_mission_time=true\n"
                                         "player_name=\"  Kaeda  \"\nroom_code=SECRET7\n[native]\nscale=3\n");
    auto r = kdtest::run_kordyn(play(kdtest::fixture("return.3ds"), kdtest::fixture("libfixture_return.so")), {},
                                t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The lines are matched as one string, so they must follow each other directly and in this
    // order. The room code appears as its first two letters and four dots.
    EXPECT_NE(r.err.find("kd: the player's name: as set (settings.ini player_name)\n"
                         "kd: settings user/kd/settings.ini (extras 0x83)\n"
                         "settings: [General] unlock_hard_mode=false, freeze_mission_time=true, "
                         "player_name=\"  Kaeda  \", room_code=SE...., [native] scale=3\n"),
              std::string::npos)
        << r.err;
    // Searches the whole of stderr, so the full code may not turn up in another line either.
    EXPECT_EQ(r.err.find("SECRET7"), std::string::npos);
    // The start only reads: the file is as the user left it.
    EXPECT_EQ(t.read_file("user/kd/settings.ini"),
              "[General]\r\nunlock_hard_mode=false\nfreeze_mission_time=true\n"
              "player_name=\"  Kaeda  \"\nroom_code=SECRET7\n[native]\nscale=3\n");
}

TEST(SettingsE2e, WithoutAFileTheDefaultsApply) {
    kdtest::TempTree t;
    auto r = kdtest::run_kordyn(play(kdtest::fixture("return.3ds"), kdtest::fixture("libfixture_return.so")), {},
                                t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kd: the player's name: Player (none given: settings.ini player_name)\n"
                         "kd: settings ../kd/settings.ini not found, defaults (extras 0x43)\n"),
              std::string::npos)
        << r.err;
    // Without a file there is nothing to echo. The "kd: settings ../kd/..." line does not match
    // this search, because it has no colon after "settings".
    EXPECT_EQ(r.err.find("settings: "), std::string::npos) << r.err;
}

} // namespace
