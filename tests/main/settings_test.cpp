// The [General] record: load rules, save placement, player name, the store.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "main/settings.h"
#include "main/settings_support.h"
#include "support/harness.h"

using namespace settings_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Taken before any test runs: nothing has loaded yet.
const uint32_t kExtrasAtStart = ExtrasMask.load();
// This runs during static initialisation, so settings_frame_rate() has to answer before main
// starts. Reading it inside a test could show a record that an earlier test had loaded.
const int kFrameRateAtStart = settings_frame_rate();

// Every numeric field by key, written independently of the code's own table.
#define F(name) {#name, [](const Settings &s) { return double(s.name); }}
// A double holds the bool, int and float values used here exactly, so one kind of getter and a
// plain == serve for all of them. A new numeric field needs a line here and a row in kRows, and
// the two totals of 72 below have to grow with it.
const std::map<std::string, std::function<double(const Settings &)>> kNumeric = {
    F(widescreen), F(ultrawide), F(fill_16_10), F(camera_zoom), F(wide_culling), F(hud_scale),
    F(hud_opacity), F(show_minimap), F(minimap_size), F(minimap_opacity), F(minimap_brightness),
    F(show_counters), F(show_abilities), F(hud_within_16_9), F(show_cockpit), F(field_of_view),
    F(hud_life), F(hud_score), F(hud_map), F(stick_deadzone_left), F(stick_deadzone_right),
    F(aim_speed_x), F(aim_speed_y), F(aim_curve), F(aim_original), F(mouse_aim), F(mouse_sens),
    F(mouse_invert), F(sticks_as_3ds), F(panel_scale), F(fit_pause), F(menu_backdrop), F(control_hints),
    F(menu_scale), F(show_fps), F(frame_rate), F(bloom), F(hdr), F(hdr_peak), F(hdr_paper), F(fxaa),
    F(smooth_packs), F(brightness), F(contrast), F(saturation), F(stereo), F(stereo_depth),
    F(stereo_swap), F(unlock_galleries), F(unlock_amalgam_mode), F(unlock_hard_mode), F(amalgam_suit),
    F(infinite_energy), F(infinite_missiles), F(infinite_vyrn), F(freeze_mission_time), F(language),
    F(online_mode), F(online_public), F(amiibo), F(discord_presence), F(full_cpu_speed),
    F(custom_video), F(custom_resolution), F(custom_aniso), F(custom_fsr), F(custom_frame_rate),
    F(custom_wide_culling), F(custom_power_saving),
};
#undef F
// The string fields are kept apart because they cannot go through double. Together with kNumeric
// they make up the 72 fields the tests count.
const std::map<std::string, std::function<std::string(const Settings &)>> kTexts = {
    {"player_name", [](const Settings &s) { return s.player_name; }},
    {"join_address", [](const Settings &s) { return s.join_address; }},
    {"room_code", [](const Settings &s) { return s.room_code; }},
};

#define P(name) {#name, [] { return double(g_published_settings.name.load()); }}
// These read the atomics that are published beside the record, so a test can tell whether a load
// reached both. The three hud places share one array and amiibo has a mask of its own, which is
// why they are written out by hand. A key that is absent here, such as language or frame_rate, is
// checked through the record alone.
const std::map<std::string, std::function<double()>> kPublished = {
    P(widescreen), P(ultrawide), P(fill_16_10), P(camera_zoom), P(wide_culling), P(hud_scale),
    P(hud_opacity), P(show_minimap), P(minimap_size), P(minimap_opacity), P(minimap_brightness),
    P(show_counters), P(show_abilities), P(hud_within_16_9), P(show_cockpit), P(field_of_view),
    P(stick_deadzone_left), P(stick_deadzone_right), P(aim_speed_x), P(aim_speed_y), P(aim_curve),
    P(aim_original), P(mouse_aim), P(mouse_sens), P(mouse_invert), P(sticks_as_3ds), P(panel_scale),
    P(fit_pause), P(menu_backdrop), P(show_fps), P(bloom), P(hdr), P(hdr_peak), P(hdr_paper), P(fxaa),
    P(smooth_packs), P(brightness), P(contrast), P(saturation), P(stereo), P(stereo_depth), P(stereo_swap),
    {"hud_life", [] { return double(g_published_settings.hud[0].load()); }},
    {"hud_score", [] { return double(g_published_settings.hud[1].load()); }},
    {"hud_map", [] { return double(g_published_settings.hud[2].load()); }},
    {"amiibo", [] { return double(AmiiboMask.load()); }},
};
#undef P

// Stops at the first field that differs and puts its key in which, leaving which alone when the
// records match. Floats are compared exactly, without a tolerance, so a value that loses its last
// bit on the way through a file counts as a difference.
bool same_record(const Settings &a, const Settings &b, std::string *which) {
    for (const auto &[key, get] : kNumeric)
        if (get(a) != get(b)) {
            *which = key;
            return false;
        }
    for (const auto &[key, get] : kTexts)
        if (get(a) != get(b)) {
            *which = key;
            return false;
        }
    return true;
}

// What a save writes for a record at its defaults, in write order.
const char *kDefaultKeys = "widescreen=true\n"
                           "ultrawide=true\n"
                           "fill_16_10=true\n"
                           "camera_zoom=1\n"
                           "wide_culling=true\n"
                           "hud_scale=0.600000024\n"
                           "hud_opacity=1\n"
                           "show_minimap=true\n"
                           "show_cockpit=true\n"
                           "field_of_view=60\n"
                           "hud_life=0\n"
                           "hud_score=1\n"
                           "hud_map=2\n"
                           "minimap_size=1.14999998\n"
                           "minimap_opacity=0.850000024\n"
                           "minimap_brightness=1\n"
                           "show_counters=true\n"
                           "show_abilities=true\n"
                           "hud_within_16_9=false\n"
                           "stick_deadzone_left=0.0500000007\n"
                           "stick_deadzone_right=0.0500000007\n"
                           "aim_speed_x=200\n"
                           "aim_speed_y=120\n"
                           "aim_curve=2\n"
                           "aim_original=false\n"
                           "sticks_as_3ds=true\n"
                           "mouse_aim=true\n"
                           "mouse_sens=1\n"
                           "mouse_invert=false\n"
                           "panel_scale=1\n"
                           "fit_pause=true\n"
                           "menu_backdrop=0.75\n"
                           "control_hints=true\n"
                           "menu_scale=1.34000003\n"
                           "show_fps=false\n"
                           "frame_rate=60\n"
                           "bloom=0.75\n"
                           "hdr=false\n"
                           "hdr_peak=0\n"
                           "hdr_paper=0\n"
                           "fxaa=false\n"
                           "smooth_packs=false\n"
                           "brightness=1\n"
                           "contrast=1\n"
                           "saturation=1\n"
                           "stereo=0\n"
                           "stereo_depth=1\n"
                           "stereo_swap=false\n"
                           "unlock_galleries=true\n"
                           "unlock_amalgam_mode=true\n"
                           "unlock_hard_mode=true\n"
                           "amalgam_suit=false\n"
                           "infinite_energy=false\n"
                           "infinite_missiles=false\n"
                           "infinite_vyrn=false\n"
                           "freeze_mission_time=false\n"
                           "language=1\n"
                           "player_name=\n"
                           "join_address=\n"
                           "online_mode=2\n"
                           "online_public=false\n"
                           "room_code=\n"
                           "amiibo=1023\n"
                           "discord_presence=true\n"
                           "full_cpu_speed=true\n"
                           "custom_video=false\n"
                           "custom_resolution=4\n"
                           "custom_aniso=1\n"
                           "custom_fsr=true\n"
                           "custom_frame_rate=60\n"
                           "custom_wide_culling=true\n"
                           "custom_power_saving=false\n";

// Returns what settings_load gave: 0 when the file was read, -1 when there was none. Captures
// cannot be nested, so this must not be called between a CaptureStderr and its GetCapturedStderr.
int load_quietly(const std::string &path) {
    CaptureStderr();
    int r = settings_load(path.c_str());
    GetCapturedStderr();
    return r;
}

TEST(Settings, BeforeAnyLoadTheDefaultsAreInForceButNoExtras) {
    // The mask is 0 here even though three of the extras are on by default; they give 0x43 once a
    // load has run, with or without a file.
    EXPECT_EQ(kExtrasAtStart, 0u);
    EXPECT_EQ(kFrameRateAtStart, 60);
}

TEST(Settings, NoFileGivesTheDefaultsAndTheFirstSaveCreatesIt) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/user/kd/settings.ini";
    CaptureStderr();
    // The result is -1, but the load still puts the defaults in force and remembers the path. That
    // is what allows settings_save() further down to create the file.
    EXPECT_EQ(settings_load(path.c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), "kd: the player's name: Player (none given: settings.ini player_name)\n"
                                   "kd: settings " + path + " not found, defaults (extras 0x43)\n");
    std::string which;
    EXPECT_TRUE(same_record(GetSettings(), Settings{}, &which)) << which;
    // 0x43 is 0x01 + 0x02 + 0x40, the bits of unlock_galleries, unlock_amalgam_mode and
    // unlock_hard_mode, the extras that default to true.
    EXPECT_EQ(ExtrasMask.load(), 0x43u);
    EXPECT_STREQ(settings_player_name(), "Player");
    EXPECT_EQ(std::string(settings_path()), path);
    EXPECT_EQ(settings_frame_rate(), 60);
    EXPECT_TRUE(settings_full_cpu_speed());
    EXPECT_TRUE(settings_wide_culling());

    CaptureStderr();
    EXPECT_EQ(settings_save(), 0);
    std::string log = GetCapturedStderr();
    // All 72 keys are written, also those still at their default, and a blank line closes the
    // section.
    EXPECT_EQ(read_all(path), std::string("[General]\n") + kDefaultKeys + "\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 0777 strips the file type bits from st_mode. What is left must be read and write
    // for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 tests whether the log starts with this text. The whole list is not
    // compared because 72 new keys need far more than the 1199 characters at which the change text
    // is cut.
    EXPECT_EQ(log.rfind("settings: changed: [General] widescreen (new) -> true; "
                        "[General] ultrawide (new) -> true; ",
                        0),
              0u)
        << log;

    // No path at all: nothing can be saved.
    CaptureStderr();
    // A null path is a load without a file as well, but it also replaces the remembered path with
    // an empty one. The save after it then has no target and returns -1.
    EXPECT_EQ(settings_load(nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "kd: the player's name: Player (none given: settings.ini player_name)\n"
                                   "kd: settings (none) not found, defaults (extras 0x43)\n");
    EXPECT_STREQ(settings_path(), "");
    EXPECT_EQ(settings_save(), -1);
}

// A row is one small file and one field to look at afterwards. The settings are read from body,
// while key may name another field than the one set there, which is how side effects are tested:
// widescreen=false with ultrawide=true must leave ultrawide at 0.
struct Row {
    const char *body; // the [General] lines
    const char *key;
    // Numbers are written as text and go through strtod, with 0 and 1 for the bools; the string
    // fields are compared with the text as it stands.
    const char *expected;
};

// One row per field, then the load rules and the bad input.
const Row kRows[] = {
    {"widescreen=false", "widescreen", "0"},
    {"ultrawide=0", "ultrawide", "0"},
    {"fill_16_10=false", "fill_16_10", "0"},
    {"camera_zoom=1.25", "camera_zoom", "1.25"},
    {"wide_culling=false", "wide_culling", "0"},
    {"hud_scale=0.8", "hud_scale", "0.8"},
    {"hud_opacity=0.5", "hud_opacity", "0.5"},
    {"show_minimap=true", "show_minimap", "1"},
    {"minimap_size=2", "minimap_size", "2"},
    {"minimap_opacity=0.5", "minimap_opacity", "0.5"},
    {"minimap_brightness=1.3", "minimap_brightness", "1.3"},
    {"show_counters=0", "show_counters", "0"},
    {"show_abilities=false", "show_abilities", "0"},
    {"hud_within_16_9=true", "hud_within_16_9", "1"},
    {"show_cockpit=false", "show_cockpit", "0"},
    {"field_of_view=90", "field_of_view", "90"},
    {"hud_life=3", "hud_life", "3"},
    {"hud_score=0", "hud_score", "0"},
    {"hud_map=0", "hud_map", "0"},
    {"stick_deadzone_left=0.1", "stick_deadzone_left", "0.1"},
    {"stick_deadzone_right=0.2", "stick_deadzone_right", "0.2"},
    {"aim_speed_x=300", "aim_speed_x", "300"},
    {"aim_speed_y=250", "aim_speed_y", "250"},
    {"aim_curve=1.5", "aim_curve", "1.5"},
    {"aim_original=true", "aim_original", "1"},
    {"mouse_aim=false", "mouse_aim", "0"},
    {"mouse_sens=2.5", "mouse_sens", "2.5"},
    {"mouse_invert=1", "mouse_invert", "1"},
    {"sticks_as_3ds=false", "sticks_as_3ds", "0"},
    {"panel_scale=1.2", "panel_scale", "1.2"},
    {"fit_pause=false", "fit_pause", "0"},
    {"menu_backdrop=0.5", "menu_backdrop", "0.5"},
    {"control_hints=false", "control_hints", "0"},
    {"menu_scale=1.5", "menu_scale", "1.5"},
    {"show_fps=true", "show_fps", "1"},
    {"frame_rate=144", "frame_rate", "144"},
    {"bloom=0.5", "bloom", "0.5"},
    {"hdr=true", "hdr", "1"},
    {"hdr_peak=1000", "hdr_peak", "1000"},
    {"hdr_paper=203.5", "hdr_paper", "203.5"},
    {"fxaa=true", "fxaa", "1"},
    {"smooth_packs=1", "smooth_packs", "1"},
    {"brightness=1.2", "brightness", "1.2"},
    {"contrast=0.8", "contrast", "0.8"},
    {"saturation=1.4", "saturation", "1.4"},
    {"stereo=2", "stereo", "2"},
    {"stereo_depth=0.5", "stereo_depth", "0.5"},
    {"stereo_swap=true", "stereo_swap", "1"},
    {"unlock_galleries=false", "unlock_galleries", "0"},
    {"unlock_amalgam_mode=false", "unlock_amalgam_mode", "0"},
    {"unlock_hard_mode=false", "unlock_hard_mode", "0"},
    {"amalgam_suit=true", "amalgam_suit", "1"},
    {"infinite_energy=true", "infinite_energy", "1"},
    {"infinite_missiles=true", "infinite_missiles", "1"},
    {"infinite_vyrn=true", "infinite_vyrn", "1"},
    {"freeze_mission_time=true", "freeze_mission_time", "1"},
    {"language=2", "language", "2"},
    {"player_name=\"  Ana Maria  \"", "player_name", "  Ana Maria  "},
    {"join_address=host.example:5000", "join_address", "host.example:5000"},
    {"online_mode=0", "online_mode", "0"},
    {"online_public=true", "online_public", "1"},
    {"room_code=ABCDEF", "room_code", "ABCDEF"},
    {"amiibo=5", "amiibo", "5"},
    {"discord_presence=false", "discord_presence", "0"},
    {"full_cpu_speed=false", "full_cpu_speed", "0"},
    {"custom_video=true", "custom_video", "1"},
    {"custom_resolution=7", "custom_resolution", "7"},
    {"custom_aniso=8", "custom_aniso", "8"},
    {"custom_fsr=false", "custom_fsr", "0"},
    {"custom_frame_rate=120", "custom_frame_rate", "120"},
    {"custom_wide_culling=false", "custom_wide_culling", "0"},
    {"custom_power_saving=true", "custom_power_saving", "1"},

    // The rules.
    {"widescreen=false\nultrawide=true", "ultrawide", "0"},
    {"widescreen=false\nfill_16_10=true", "fill_16_10", "0"},
    {"ultrawide=true\nwidescreen=0", "ultrawide", "0"}, // read order, not file order
    {"camera_zoom=3", "camera_zoom", "1.5"},
    {"camera_zoom=0.1", "camera_zoom", "0.7"},
    {"show_minimap=false\nhud_map=1", "hud_map", "3"},
    {"show_minimap=false\nhud_map=1", "show_minimap", "1"},
    {"field_of_view=45", "field_of_view", "60"},
    {"field_of_view=130", "field_of_view", "120"},
    {"hud_life=7", "hud_life", "0"},
    {"hud_life=2.9", "hud_life", "2"},
    {"hud_life=-1", "hud_life", "0"},
    {"hud_score=4", "hud_score", "1"},
    {"hud_map=1e12", "hud_map", "2"},
    {"stick_deadzone_left=0.5", "stick_deadzone_left", "0.3"},
    {"stick_deadzone_right=-1", "stick_deadzone_right", "0"},
    {"aim_speed_x=10", "aim_speed_x", "30"},
    {"aim_speed_y=500", "aim_speed_y", "400"},
    {"aim_curve=5", "aim_curve", "3"},
    {"aim_curve=0", "aim_curve", "1"},
    {"mouse_sens=0", "mouse_sens", "0.1"},
    {"mouse_sens=20", "mouse_sens", "10"},
    {"frame_rate=75", "frame_rate", "60"},
    {"frame_rate=30", "frame_rate", "30"},
    {"frame_rate=90 fps", "frame_rate", "90"},
    {"frame_rate=120.7", "frame_rate", "120"},
    {"bloom=2", "bloom", "1"},
    {"bloom=-1", "bloom", "0"},
    {"brightness=2", "brightness", "1.5"},
    {"contrast=0.1", "contrast", "0.5"},
    {"saturation=9", "saturation", "1.5"},
    {"stereo=5", "stereo", "2"},
    {"stereo=-3", "stereo", "0"},
    {"stereo_depth=0", "stereo_depth", "0.1"},
    {"stereo_depth=2", "stereo_depth", "1"},
    {"language=5", "language", "5"},
    {"language=3", "language", "1"},
    {"language=0", "language", "1"},
    {"online_mode=-1", "online_mode", "2"},
    {"online_mode=3", "online_mode", "2"},
    {"amiibo=4095", "amiibo", "1023"},
    {"amiibo=-1", "amiibo", "1023"},
    {"custom_resolution=11", "custom_resolution", "10"},
    {"custom_resolution=-2", "custom_resolution", "0"},
    {"custom_aniso=0", "custom_aniso", "1"},
    {"custom_aniso=2", "custom_aniso", "2"},
    {"custom_aniso=3", "custom_aniso", "2"},
    {"custom_aniso=6", "custom_aniso", "4"},
    {"custom_aniso=15", "custom_aniso", "8"},
    {"custom_aniso=16", "custom_aniso", "16"},
    {"custom_aniso=100", "custom_aniso", "16"},
    {"custom_frame_rate=75", "custom_frame_rate", "60"},
    {"custom_frame_rate=144", "custom_frame_rate", "144"},

    // Bad input keeps the default.
    {"widescreen=TRUE", "widescreen", "1"},
    {"hdr=True", "hdr", "0"},
    {"hdr=yes", "hdr", "0"},
    {"hdr=true, false", "hdr", "0"},
    {"hdr=\"1\"", "hdr", "1"}, // one quoted item is still the text 1
    {"frame_rate=fps90", "frame_rate", "60"},
    {"frame_rate=90, 120", "frame_rate", "60"},
    {"join_address=a, b", "join_address", ""},
    {"hud_scale=nan", "hud_scale", "0.6"},
    {"hud_scale=inf", "hud_scale", "0.6"},
    {"hud_scale=-infinity", "hud_scale", "0.6"},
    {"hud_scale=1e999", "hud_scale", "0.6"},
    {"camera_zoom=nan", "camera_zoom", "1"},
    {"hud_scale=1e39", "hud_scale", "3.40282347e+38"},
    {"hud_scale=-1e39", "hud_scale", "-3.40282347e+38"},
    {"hdr_peak=1e300", "hdr_peak", "3.40282347e+38"},
    {"frame_rate=1e12", "frame_rate", "60"},
    {"frame_rate=-1e12", "frame_rate", "60"},
    {"amiibo=1e12", "amiibo", "1023"},
    {"amiibo=-1e12", "amiibo", "0"},
    {"online_mode=1e12", "online_mode", "2"},
    {"online_mode=-1e12", "online_mode", "2"},
    {"custom_resolution=1e12", "custom_resolution", "10"},
    {"custom_resolution=-1e12", "custom_resolution", "0"},
    {"stereo=1e12", "stereo", "2"},
};

// Out-of-range input is treated in two ways. Ranges are clamped, so camera_zoom=3 gives 1.5 and
// stereo=5 gives 2, while a choice from a list falls back to its default, so frame_rate=75 gives
// 60 and language=3 gives 1. custom_aniso goes down to a power of two: 6 gives 4, 15 gives 8 and
// 100 gives 16. Fractions of whole-number fields are cut off, so frame_rate=120.7 gives 120.
TEST(Settings, EveryRowLoadsByItsRule) {
    kdtest::TempTree tree;
    int n = 0;
    std::set<std::string> covered;
    // Text after a number is ignored but text before it is not: "90 fps" loads as 90 and "fps90"
    // leaves the default 60. A value with a comma is a list of two items and also leaves the
    // default. show_minimap=false is turned into hud_map 3 with show_minimap back at true,
    // whatever place hud_map had in the file.
    for (const Row &row : kRows) {
        // The counter gives each row a file of its own, so no row can pass on what an earlier one
        // left behind.
        std::string path = tree.path() + "/row" + std::to_string(n++) + ".ini";
        write_all(path, std::string("[General]\n") + row.body + "\n");
        // The load succeeds for the rows with bad input too: a value that cannot be used costs
        // that one field its setting, not the whole file.
        ASSERT_EQ(load_quietly(path), 0);
        Settings s = GetSettings();
        covered.insert(row.key);
        if (kTexts.count(row.key)) {
            EXPECT_EQ(kTexts.at(row.key)(s), row.expected) << row.body;
            // A text field has no number to parse and no published copy in kPublished, so the rest
            // of the loop does not apply to it.
            continue;
        }
        ASSERT_TRUE(kNumeric.count(row.key)) << row.key;
        // Huge numbers depend on the field's type. 1e39 fits a double but not a float, so
        // hud_scale stops at the largest float, while 1e999 is infinite already as a double and
        // leaves the default 0.6. For amiibo, 1e12 gives 1023 and -1e12 gives 0, which is what the
        // low ten bits of the largest and the smallest 32-bit int are.
        double want = std::strtod(row.expected, nullptr);
        double got = kNumeric.at(row.key)(s);
        // f32 fields hold the nearest float of the expected number.
        if (got != want) {
            // Whole numbers such as 144 have matched already. For hud_scale=0.8 the field holds
            // about 0.800000012, which differs from the double 0.8, so the expected number is
            // rounded to float before the second comparison.
            EXPECT_EQ(got, double(float(want))) << row.body;
        }
        // The published value is compared with the record's own value, not with the expected text,
        // so the two copies must agree to the last bit.
        if (kPublished.count(row.key)) {
            EXPECT_EQ(kPublished.at(row.key)(), got) << row.body << " (published)";
        }
    }
    // The set counts a key once however many rows it has. 69 numeric and 3 text fields make 72, so
    // a field that loses its last row fails here.
    EXPECT_EQ(covered.size(), 72u);
}

TEST(Settings, ExtrasMaskBitsFollowTheirOwnOrder) {
    // The position in this list is the bit number. It is not the order in which a save writes the
    // keys: unlock_hard_mode is written right after unlock_amalgam_mode but has bit 6, behind the
    // suit and the infinite extras.
    const char *extras[] = {"unlock_galleries", "unlock_amalgam_mode", "amalgam_suit", "infinite_energy",
                            "infinite_missiles", "infinite_vyrn", "unlock_hard_mode", "freeze_mission_time"};
    kdtest::TempTree tree;
    std::string path = tree.path() + "/extras.ini";
    for (int bit = 0; bit < 8; bit++) {
        std::string body = "[General]\n";
        // The other seven are written as false and not left out, because the three unlocks default
        // to true. With bit 2 under test and the rest missing, the mask would be 0x47 instead of
        // 0x04.
        for (int i = 0; i < 8; i++)
            body += std::string(extras[i]) + (i == bit ? "=true\n" : "=false\n");
        write_all(path, body);
        ASSERT_EQ(load_quietly(path), 0);
        EXPECT_EQ(ExtrasMask.load(), 1u << bit) << extras[bit];
    }
    // The named constants have to agree with positions 6 and 7 of the list above.
    EXPECT_EQ(kExtraHardMode, 0x40u);
    EXPECT_EQ(kExtraFreezeMissionTime, 0x80u);
}

TEST(Settings, PlayerNameIsTrimmedAndCutToTenCharacters) {
    struct Case {
        const char *value;
        // The record keeps the value as it was read, blanks and full length included, so a later
        // save does not shorten what the player typed.
        const char *record;
        // This is the name in use: first the blanks at both ends go, tabs and line ends included,
        // then ten characters are kept. If nothing is left, it is "Player".
        const char *name;
    };
    // The cut counts characters, not bytes. The first name keeps ten characters in 13 bytes, as
    // three of them take two bytes, and the last one keeps a four-byte character and nine digits.
    // The literals are split after some escapes because \x takes in as many hex digits as follow,
    // and letters such as a and c would become part of the number.
    const Case cases[] = {
        {"\xC3\x91" "and\xC3\xBA Gal\xC3\xA1" "ctico", "\xC3\x91" "and\xC3\xBA Gal\xC3\xA1" "ctico",
         "\xC3\x91" "and\xC3\xBA Gal\xC3\xA1"},
        {"\"   \"", "   ", "Player"},
        {"\"\\t\\n\\r \"", "\t\n\r ", "Player"},
        {"\"  Ana  \"", "  Ana  ", "Ana"},
        {"Ana", "Ana", "Ana"},
        {"", "", "Player"},
        {"abcdefghijk", "abcdefghijk", "abcdefghij"},
        {"\xF0\x9F\x98\x80" "123456789x", "\xF0\x9F\x98\x80" "123456789x", "\xF0\x9F\x98\x80" "123456789"},
    };
    kdtest::TempTree tree;
    std::string path = tree.path() + "/name.ini";
    for (const Case &c : cases) {
        // There is no [General] header here: keys above the first header are loaded into the
        // record as well.
        write_all(path, std::string("player_name=") + c.value + "\n");
        CaptureStderr();
        settings_load(path.c_str());
        std::string log = GetCapturedStderr();
        EXPECT_EQ(GetSettings().player_name, c.record) << c.value;
        EXPECT_STREQ(settings_player_name(), c.name) << c.value;
        // No case has "Player" as its given name, so this comparison is enough to tell the two log
        // lines apart. The log says that a name was set but does not print it.
        bool given = std::string(c.name) != "Player";
        EXPECT_EQ(log.rfind(given ? "kd: the player's name: as set (settings.ini player_name)\n"
                                  : "kd: the player's name: Player (none given: settings.ini player_name)\n",
                            0),
                  0u)
            << log;
    }
}

TEST(Settings, AReloadMayPassTheSettingsPathItself) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/reload.ini";
    write_all(path, "[General]\nframe_rate=120\n");
    ASSERT_EQ(load_quietly(path), 0);
    const char *before = settings_path();
    CaptureStderr();
    // The argument points into the storage that this same call updates. settings_load must
    // therefore take the path before it replaces anything, or it would open and remember the wrong
    // file.
    EXPECT_EQ(settings_load(settings_path()), 0);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(std::string(settings_path()), path);
    EXPECT_STREQ(before, path.c_str()); // an old pointer stays readable
    EXPECT_EQ(settings_frame_rate(), 120);
    // The line for a file that was found has no "not found, defaults" in it. Other log lines may
    // stand around it, so find is used in place of a full comparison.
    EXPECT_NE(log.find("kd: settings " + path + " (extras 0x43)\n"), std::string::npos) << log;
}

TEST(Settings, LoadReplacesTheWholeRecord) {
    kdtest::TempTree tree;
    std::string a = tree.path() + "/a.ini", b = tree.path() + "/b.ini";
    write_all(a, "[General]\nframe_rate=120\nroom_code=XY\n");
    // This file does not mention frame_rate or room_code. Both must return to their defaults and
    // not keep the 120 and XY of the first file, which means that a load starts from a fresh
    // record.
    write_all(b, "[General]\nhdr=true\n");
    ASSERT_EQ(load_quietly(a), 0);
    ASSERT_EQ(load_quietly(b), 0);
    Settings s = GetSettings();
    EXPECT_EQ(s.frame_rate, 60);
    EXPECT_EQ(s.room_code, "");
    EXPECT_TRUE(s.hdr);
}

TEST(Settings, SaveIntoAFileWithoutGeneralPutsItOnTop) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/native.ini";
    write_all(path, "[native]\nfilter=fsr\n");
    ASSERT_EQ(load_quietly(path), 0);
    CaptureStderr();
    EXPECT_EQ(settings_save(), 0);
    GetCapturedStderr();
    // The new section goes above the existing one with a blank line between them, and the lines of
    // [native] stay as they were.
    EXPECT_EQ(read_all(path), std::string("[General]\n") + kDefaultKeys + "\n[native]\nfilter=fsr\n");
}

TEST(Settings, EveryFieldSurvivesAWriteAndAParse) {
    Settings s;
    // Every field away from its default, each to a value its rule keeps.
    s.widescreen = true, s.ultrawide = false, s.fill_16_10 = false, s.camera_zoom = 0.95f;
    // show_minimap stays true because false cannot survive: the load would turn it into hud_map 3
    // and set it back to true, changing two fields at once.
    s.wide_culling = false, s.hud_scale = 0.7f, s.hud_opacity = 0.3f, s.show_minimap = true;
    s.minimap_size = 1.3f, s.minimap_opacity = 0.6f, s.minimap_brightness = 1.1f, s.show_counters = false;
    s.show_abilities = false, s.hud_within_16_9 = true, s.show_cockpit = false, s.field_of_view = 75.5f;
    s.hud_life = 3, s.hud_score = 2, s.hud_map = 1, s.stick_deadzone_left = 0.11f;
    s.stick_deadzone_right = 0.13f, s.aim_speed_x = 211, s.aim_speed_y = 123, s.aim_curve = 2.5f;
    s.aim_original = true, s.mouse_aim = false, s.mouse_sens = 3.3f, s.mouse_invert = true;
    s.sticks_as_3ds = false, s.panel_scale = 0.9f, s.fit_pause = false, s.menu_backdrop = 0.4f;
    s.control_hints = false, s.menu_scale = 1.1f, s.show_fps = true, s.frame_rate = 90, s.bloom = 0.25f;
    s.hdr = true, s.hdr_peak = 800, s.hdr_paper = 180, s.fxaa = true, s.smooth_packs = true;
    s.brightness = 1.1f, s.contrast = 0.9f, s.saturation = 1.3f, s.stereo = 1, s.stereo_depth = 0.7f;
    s.stereo_swap = true, s.unlock_galleries = false, s.unlock_amalgam_mode = false;
    s.unlock_hard_mode = false, s.amalgam_suit = true, s.infinite_energy = true;
    // language has to be one of the values a load accepts, and 5 is; a 3 would come back as 1. In
    // the same way 16 for custom_aniso is a power of two, and 144 is among the accepted frame
    // rates.
    s.infinite_missiles = true, s.infinite_vyrn = true, s.freeze_mission_time = true, s.language = 5;
    // These strings hold what an INI value can trip over: a comma would split it into a list, an
    // outer blank would be trimmed, and quotes and backslashes need escaping. The writer has to
    // quote and escape them so that the parser gives back the same bytes.
    s.player_name = "@Zo\xC3\xAB, \"the\" \\ one ", s.join_address = "10.0.0.1:7000", s.online_mode = 1;
    // 513 is 512 + 1, the highest and the lowest of the ten amiibo bits, so losing either end of
    // the mask would show.
    s.online_public = true, s.room_code = "QW=ER;TY", s.amiibo = 513, s.discord_presence = false;
    s.full_cpu_speed = false, s.custom_video = true, s.custom_resolution = 9, s.custom_aniso = 16;
    s.custom_fsr = false, s.custom_frame_rate = 144, s.custom_wide_culling = false;
    s.custom_power_saving = true;

    kdtest::TempTree tree;
    std::string path = tree.path() + "/all.ini";
    // The record and the path are passed in directly, and the result goes into a second local
    // record. The shared store and the remembered path take no part in this round trip.
    ASSERT_TRUE(settings_write(s, path.c_str()));
    Settings back;
    settings_parse(back, path.c_str());
    std::string which;
    // The exact comparison works because floats are written with up to nine significant digits,
    // enough to give back the same 32-bit value. The default hud_scale, for example, is written as
    // 0.600000024.
    EXPECT_TRUE(same_record(back, s, &which)) << which << "\n" << read_all(path);
    // Every field differs from its default, so the table covered each one.
    Settings d;
    // A field that was added to kNumeric but not set above still has its default and fails here.
    // The two exceptions are the fields that keep their default true.
    for (const auto &[key, get] : kNumeric) {
        if (key != "widescreen" && key != "show_minimap") {
            EXPECT_NE(get(s), get(d)) << key;
        }
    }
    EXPECT_EQ(kNumeric.size() + kTexts.size(), 72u);
}

// The input mixes \r\n with \n, puts blanks around keys and values, repeats hud_life, has a key
// the record does not know, a comment with a = in it and sections that belong to others. The save
// has to keep all that it does not own.
const char *kHandWritten = "# Kordyn settings\r\n"
                           "; note = the overlay writes [native]\r\n"
                           "\r\n"
                           "[General]\r\n"
                           " widescreen =  false \r\n"
                           "frame_rate = 90 fps\n"
                           "an_unknown_key = kept\n"
                           "player_name = \"  Ana Maria  \"\n"
                           "hud_life = 1\n"
                           "hud_life=3\n"
                           "# hint=not a comment to the document\n"
                           "\n"
                           "[native]\n"
                           "filter = fsr\r\n"
                           "scale=3\n"
                           "\n"
                           "[native_controls]\n"
                           "pad_a = A\n"
                           "\n"
                           "[later]\n"
                           "x = 1\n"
                           "\n"
                           "\n";

// Known keys are rewritten where they stand, without blanks around the =, and the missing ones
// follow at the end of [General], after the last comment and before its blank line. For a repeated
// key the first line is the one that is read and rewritten; hud_life=3 stays untouched. Unknown
// keys and other sections keep their spacing, and the line ends all become \n.
const char *kHandWrittenSaved = "# Kordyn settings\n"
                                "; note = the overlay writes [native]\n"
                                "\n"
                                "[General]\n"
                                "widescreen=false\n"
                                "frame_rate=90\n"
                                "an_unknown_key = kept\n"
                                "player_name=\"  Ana Maria  \"\n"
                                "hud_life=1\n"
                                "hud_life=3\n"
                                "# hint=not a comment to the document\n"
                                "ultrawide=false\n"
                                "fill_16_10=false\n"
                                "camera_zoom=1\n"
                                "wide_culling=true\n"
                                "hud_scale=0.600000024\n"
                                "hud_opacity=1\n"
                                "show_minimap=true\n"
                                "show_cockpit=true\n"
                                "field_of_view=60\n"
                                "hud_score=1\n"
                                "hud_map=2\n"
                                "minimap_size=1.14999998\n"
                                "minimap_opacity=0.850000024\n"
                                "minimap_brightness=1\n"
                                "show_counters=true\n"
                                "show_abilities=true\n"
                                "hud_within_16_9=false\n"
                                "stick_deadzone_left=0.0500000007\n"
                                "stick_deadzone_right=0.0500000007\n"
                                "aim_speed_x=200\n"
                                "aim_speed_y=120\n"
                                "aim_curve=2\n"
                                "aim_original=false\n"
                                "sticks_as_3ds=true\n"
                                "mouse_aim=true\n"
                                "mouse_sens=1\n"
                                "mouse_invert=false\n"
                                "panel_scale=1\n"
                                "fit_pause=true\n"
                                "menu_backdrop=0.75\n"
                                "control_hints=true\n"
                                "menu_scale=1.34000003\n"
                                "show_fps=false\n"
                                "bloom=0.75\n"
                                "hdr=false\n"
                                "hdr_peak=0\n"
                                "hdr_paper=0\n"
                                "fxaa=false\n"
                                "smooth_packs=false\n"
                                "brightness=1\n"
                                "contrast=1\n"
                                "saturation=1\n"
                                "stereo=0\n"
                                "stereo_depth=1\n"
                                "stereo_swap=false\n"
                                "unlock_galleries=true\n"
                                "unlock_amalgam_mode=true\n"
                                "unlock_hard_mode=true\n"
                                "amalgam_suit=false\n"
                                "infinite_energy=false\n"
                                "infinite_missiles=false\n"
                                "infinite_vyrn=false\n"
                                "freeze_mission_time=false\n"
                                "language=1\n"
                                "join_address=\n"
                                "online_mode=2\n"
                                "online_public=false\n"
                                "room_code=\n"
                                "amiibo=1023\n"
                                "discord_presence=true\n"
                                "full_cpu_speed=true\n"
                                "custom_video=false\n"
                                "custom_resolution=4\n"
                                "custom_aniso=1\n"
                                "custom_fsr=true\n"
                                "custom_frame_rate=60\n"
                                "custom_wide_culling=true\n"
                                "custom_power_saving=false\n"
                                "\n"
                                "[native]\n"
                                "filter = fsr\n"
                                "scale=3\n"
                                "\n"
                                "[native_controls]\n"
                                "pad_a = A\n"
                                "\n"
                                "[later]\n"
                                "x = 1\n"
                                "\n"
                                "\n";

TEST(Settings, AHandWrittenFileRoundTripsByteForByte) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/user/kd/settings.ini";
    write_all(path, kHandWritten);
    ASSERT_EQ(load_quietly(path), 0);
    Settings first = GetSettings();
    EXPECT_FALSE(first.widescreen);
    EXPECT_EQ(first.frame_rate, 90);
    // The file has hud_life=1 and then hud_life=3: the first one wins, the same rule the change
    // log uses for repeated keys.
    EXPECT_EQ(first.hud_life, 1);
    EXPECT_EQ(first.player_name, "  Ana Maria  ");
    CaptureStderr();
    ASSERT_EQ(settings_save(), 0);
    std::string log = GetCapturedStderr();
    EXPECT_EQ(read_all(path), kHandWrittenSaved);
    // The flat reader keeps trailing blanks of a value; the quoted name is unchanged.
    EXPECT_EQ(log.rfind("settings: changed: [General] widescreen false  -> false; [General] frame_rate 90 fps -> 90; "
                        "[General] ultrawide (new) -> false; ",
                        0),
              0u)
        << log;

    ASSERT_EQ(load_quietly(path), 0);
    std::string which;
    EXPECT_TRUE(same_record(GetSettings(), first, &which)) << which;
    CaptureStderr();
    // The first save brought the file into its own form, so this one must write identical bytes.
    // If it did not, the file would keep changing with each save, even without a setting being
    // touched.
    ASSERT_EQ(settings_save(), 0);
    log = GetCapturedStderr();
    EXPECT_EQ(read_all(path), kHandWrittenSaved);
    // No changes may be reported now. The test looks for that one phrase and does not ask for an
    // empty log.
    EXPECT_EQ(log.find("settings: changed:"), std::string::npos) << log;
}

TEST(Settings, ChangesAreLoggedInFileOrder) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/changes.ini";
    write_all(path, "[General]\nroom_code=SECRET\n");
    ASSERT_EQ(load_quietly(path), 0);
    CaptureStderr();
    // This save fills in the keys the file lacks. Without it the save below would report them all
    // as new and the two real changes would be lost in the list.
    settings_save();
    GetCapturedStderr();

    Settings s = GetSettings();
    s.frame_rate = 120;
    s.hdr = true;
    // SetSettings replaces the record in memory; the file stays as it is until settings_save()
    // compares and rewrites it.
    SetSettings(s);
    CaptureStderr();
    EXPECT_EQ(settings_save(), 0);
    EXPECT_EQ(GetCapturedStderr(), "settings: changed: [General] frame_rate 60 -> 120; [General] hdr false -> true\n");

    // show_minimap false was turned into a map place; the save writes it back true.
    write_all(path, "[General]\nshow_minimap=false\nhud_map=1\n");
    ASSERT_EQ(load_quietly(path), 0);
    CaptureStderr();
    settings_save();
    std::string log = GetCapturedStderr();
    // hud_map goes to 3 although the file asked for 1, as show_minimap=false takes precedence at
    // load. The save then makes that result permanent, and both lines are reported.
    EXPECT_NE(log.find("[General] show_minimap false -> true; [General] hud_map 1 -> 3"), std::string::npos) << log;
    std::string file = read_all(path);
    // The two keys are still neighbours because known keys are rewritten in place. The other 70
    // are added after them.
    EXPECT_NE(file.find("\nshow_minimap=true\nhud_map=3\n"), std::string::npos) << file;
}

TEST(Settings, ASaveThatCannotBeWrittenChangesNothing) {
    kdtest::TempTree tree;
    std::string path = tree.path() + "/blocked.ini";
    write_all(path, "[General]\nframe_rate=90\n");
    ASSERT_EQ(load_quietly(path), 0);
    // The new text goes to path + ".tmp" first. A folder of that name cannot be opened for
    // writing, and the file put inside it keeps the folder from being removed with a plain remove
    // or rmdir.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    write_all(path + ".tmp/x", "");
    CaptureStderr();
    // A failed write still returns 0 and shows as a message on stderr. The -1 seen earlier belongs
    // to a save without a path, so a caller cannot tell from the result whether the file was
    // written. No change is logged here, since the file did not change.
    EXPECT_EQ(settings_save(), 0);
    EXPECT_EQ(GetCapturedStderr(), "kd: could not write " + path + "\n");
    EXPECT_EQ(read_all(path), "[General]\nframe_rate=90\n");

    // The parent is a regular file: nothing at all is created.
    std::string under_file = tree.path() + "/blocked.ini/settings.ini";
    CaptureStderr();
    // blocked.ini is used as a folder in this path, so nothing can be found or made below it. The
    // load falls back to the defaults but remembers the path, and the save then fails on it.
    settings_load(under_file.c_str());
    EXPECT_EQ(settings_save(), 0);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("kd: could not write " + under_file + "\n"), std::string::npos);
    EXPECT_EQ(log.find("settings: changed:"), std::string::npos);
    EXPECT_EQ(read_all(path), "[General]\nframe_rate=90\n");
}

TEST(SettingsStore, CopiesAreNeverTorn) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++) {
            Settings s;
            // The tag grows by up to 39 characters and starts over, so the strings are sometimes
            // short enough to sit inside the string object and sometimes need heap memory. A copy
            // made without a lock could then mix old and new parts.
            std::string tag = "tag" + std::to_string(i) + std::string(size_t(i % 40), 'x');
            s.player_name = tag;
            s.join_address = tag;
            s.room_code = tag;
            SetSettings(s);
        }
        // Set after the last SetSettings, so the reader keeps running for as long as there are
        // writes to collide with.
        done = true;
    });
    int torn = 0, reads = 0;
    // The second condition covers a writer that finishes early: at least 1000 copies are checked
    // however the threads are scheduled.
    while (!done.load() || reads < 1000) {
        Settings c = GetSettings();
        // The writer gives all three texts the same tag, so any difference means that a copy was
        // taken in the middle of an update. Copies from before the first write pass too when the
        // store holds the defaults, where the three are empty.
        if (c.player_name != c.join_address || c.join_address != c.room_code)
            torn++;
        reads++;
    }
    // The thread uses done by reference, so it has to end before this function returns. Destroying
    // a std::thread that has not been joined would also end the program.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(SettingsStore, GettersOfCopiesAndOfPublishedValues) {
    Settings s;
    s.join_address = "0123456789";
    s.room_code = "ROOM42";
    s.stereo = 2;
    s.stereo_depth = 0.4f;
    s.stereo_swap = true;
    s.hdr = true;
    s.hdr_peak = 1000;
    s.hdr_paper = 200;
    SetSettings(s);

    char buf[4] = {'?', '?', '?', '?'};
    // The size includes the closing zero: 4 bytes hold "012" and the end. The buffer starts full
    // of question marks, so a missing zero would not go unnoticed.
    settings_join_address(buf, sizeof buf);
    EXPECT_STREQ(buf, "012");
    char untouched[2] = {'z', 'z'};
    // With size 0 there is no room even for the closing zero, so the buffer must not be touched.
    settings_join_address(untouched, 0);
    EXPECT_EQ(untouched[0], 'z');
    char room[32];
    settings_room_code(room, sizeof room);
    EXPECT_STREQ(room, "ROOM42");

    float c[4] = {9, 9, 9, 9};
    // False means that the colours are neutral, yet the array is filled all the same: the 9s must
    // be gone. A caller can therefore use the values without looking at the result.
    EXPECT_FALSE(settings_color(c));
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[1], 1.0f);
    EXPECT_EQ(c[2], 1.0f);
    EXPECT_EQ(c[3], 0.0f);
    float depth = 0, peak = 0, paper = 0;
    int swap = 0;
    // The result is the mode, and the depth and the swap flag come back through the pointers. The
    // depth can be compared exactly because it is the same float literal that was stored.
    EXPECT_EQ(settings_stereo(&depth, &swap), 2);
    EXPECT_EQ(depth, 0.4f);
    EXPECT_EQ(swap, 1);
    EXPECT_TRUE(settings_hdr(&peak, &paper));
    EXPECT_EQ(peak, 1000.0f);
    EXPECT_EQ(paper, 200.0f);

    s.contrast = 1.2f;
    s.bloom = 0.3f;
    s.fxaa = true;
    s.smooth_packs = true;
    SetSettings(s);
    // A contrast of 1.2 is no longer neutral, so the result turns true, and c[1] is the place
    // where the contrast is handed over.
    EXPECT_TRUE(settings_color(c));
    EXPECT_EQ(c[1], 1.2f);
    EXPECT_EQ(settings_bloom(), 0.3f);
    EXPECT_TRUE(settings_fxaa());
    EXPECT_TRUE(settings_smooth_packs());

    // The region is the same for every language, unknown ones included.
    for (int language : {1, 2, 5, 3, 0, -7}) {
        s.language = language;
        SetSettings(s);
        EXPECT_EQ(settings_language(), language);
        EXPECT_EQ(settings_region(), 1) << language;
    }
    s.online_mode = 1;
    s.online_public = true;
    SetSettings(s);
    EXPECT_EQ(settings_online_mode(), 1);
    EXPECT_TRUE(settings_online_public());
    // The index into this table is not the language code: entry 1 has code 2.
    EXPECT_EQ(settings_languages[1].code, 2);
    EXPECT_STREQ(settings_languages[2].name, "Espa\xC3\xB1ol");
}

TEST(SettingsStore, TheMutexGuardsTheLiveRecord) {
    Settings s;
    s.frame_rate = 144;
    SetSettings(s);
    {
        // settings_store_record() gives a reference to the shared record, not a copy, so the lock
        // has to cover the reading, the edit and the publishing. The inner block ends it before
        // GetSettings() is called, as one thread must not lock a std::mutex twice.
        std::lock_guard<std::mutex> hold(settings_store_mutex());
        EXPECT_EQ(settings_store_record().frame_rate, 144);
        settings_store_record().hud_map = 0;
        // The published atomics are separate from the record, so an edit made through the
        // reference does not reach them until this call. SetSettings needs no such step from its
        // caller.
        settings_publish(settings_store_record());
    }
    // hud_map is the third of the hud places, after hud_life and hud_score, which makes it hud[2].
    EXPECT_EQ(g_published_settings.hud[2].load(), 0);
    EXPECT_EQ(GetSettings().hud_map, 0);
}

} // namespace
