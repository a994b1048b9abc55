// The start with game mods in the scratch tree's user folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dumpmaker.h"
#include "support/harness.h"

namespace {

TEST(ModsStart, EachActiveModIsLoggedInPrecedenceOrder) {
    kdtest::TempTree t;
    const std::string user = t.path() + "/user";
    for (const char *name : {"alpha", "Beta", "off", "empty"}) {
        dumpmaker::ModTree m;
        m.name = name;
        if (std::string(name) != "empty")
            m.files.push_back({"romfs/a.bin", {1}});
        std::string error;
        ASSERT_FALSE(dumpmaker::write_mod(user, m, &error).empty()) << error;
    }
    t.write_file("user/kd/settings.ini", "[game_mods]\norder=alpha\ndisabled=off\n");
    auto r = kdtest::run_kordyn({"--play", "--dump", kdtest::fixture("return.3ds"), "--module",
                                 kdtest::fixture("libfixture_return.so"), "--input=none", "--mute"},
                                {}, t.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string mods = std::filesystem::canonical(t.path()).string() + "/user/mods/game/";
    const std::string beta = "kd: game mod " + mods + "Beta/\n";
    const std::string alpha = "kd: game mod " + mods + "alpha/\n";
    size_t b = r.err.find(beta), a = r.err.find(alpha);
    ASSERT_NE(b, std::string::npos) << r.err;
    ASSERT_NE(a, std::string::npos) << r.err;
    EXPECT_LT(b, a);
    EXPECT_EQ(r.err.find("kd: game mod " + mods + "off/"), std::string::npos);
    EXPECT_EQ(r.err.find("kd: game mod " + mods + "empty/"), std::string::npos);
    // The settings file still holds the lists as the user left them.
    EXPECT_NE(t.read_file("user/kd/settings.ini").find("[game_mods]\norder=alpha\ndisabled=off\n"),
              std::string::npos);
}

} // namespace
