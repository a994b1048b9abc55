/*
 * Checks how arguments, settings pairs and surroundings become a process role, a set of game
 * options or an error. The parser gets its surroundings through ParseInputs, filled here with
 * fixed values and small lambdas, and passes display options, texture packs and shader preloading
 * to an OptionSink, which RecordingSink replaces to note the calls. The table feeds its rows
 * through run and compares status, error line and usage flag, then the options if the status is 0.
 * The later tests cover where paths come from, power saving, the order of calls to the sink, and
 * the limits of the settings pairs reader.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "main/cmdline.h"

namespace {

// Records what the parse asked of presentation and the texture packs;
// display keys are accepted as presentation's stand-in accepts them.
struct RecordingSink : OptionSink {
    // Calls in the order they arrive, refused ones included, so tests can check both the order and
    // the exact spelling of keys.
    std::vector<std::pair<std::string, std::string>> display;
    std::vector<std::string> packs;
    // -1 means the parse never called set_preload_shaders; after a call it is 0 or 1.
    int preload = -1;
    std::vector<std::string> known = {"layout", "filter", "window_aspect", "renderer", "vsync"};

    // A known key refuses the value "bad" and names "good" as what it takes.
    int apply_display_option(const std::string &key, const std::string &value) override {
        // Noted before the key is looked at, so an unknown or refused key still shows up in the
        // record.
        display.emplace_back(key, value);
        for (const auto &k : known)
            if (k == key)
                return value == "bad" ? 1 : 0;
        // An unknown key fails with the same 1 as a bad value; accepted_display_values is what
        // tells the two apart.
        return 1;
    }
    std::string accepted_display_values(const std::string &key) override {
        for (const auto &k : known)
            if (k == key)
                return "good";
        // An empty answer marks the key as unknown. The error then lists no accepted values and
        // the usage line follows, as in the --mute=1 row; --vsync=bad gets the list and no usage.
        return {};
    }
    void load_texture_pack(const std::string &folder) override { packs.push_back(folder); }
    void set_preload_shaders(bool on) override { preload = on ? 1 : 0; }
};

// One row of the table: the arguments, the surroundings, then the expected result.
struct Case {
    const char *name;
    std::vector<std::string> args;
    // No value means KD_DUMP is not set, which differs from set but empty: the empty string still
    // counts as a dump path.
    std::optional<std::string> kd_dump;
    std::optional<std::string> pairs;
    std::optional<std::string> game_path;
    int cpus;
    int status;
    const char *error_line;
    // Compared only when status is 0, so rows that expect an error carry zeros here.
    int volume, scale, fps;
    bool muted;
    bool usage = false; // the usage line follows the error
};

ParseOutcome run(const Case &c, RecordingSink &sink) {
    ParseInputs in;
    in.kd_dump = c.kd_dump;
    in.settings_pairs = c.pairs;
    in.cpu_count = c.cpus;
    // Both lambdas serve only the parse call below. The first refers to the row, which outlives
    // it; the second says that no file exists, so no row finds a settings file.
    in.read_game_path = [&] { return c.game_path; };
    in.file_exists = [](const std::string &) { return false; };
    return parse_game_command_line(c.args, in, sink);
}

// --play decides wherever it stands, even next to --direct or --launcher. Without it --direct
// gives the direct role, and no arguments at all give the launcher.
TEST(CommandLine, RolesFromTheArguments) {
    EXPECT_EQ(choose_role({}), ProcessRole::Launcher);
    EXPECT_EQ(choose_role({"--launcher"}), ProcessRole::Launcher);
    EXPECT_EQ(choose_role({"--direct"}), ProcessRole::Direct);
    EXPECT_EQ(choose_role({"--play", "--launcher"}), ProcessRole::Game);
    EXPECT_EQ(choose_role({"--direct", "--play"}), ProcessRole::Game);
    EXPECT_EQ(choose_role({"--play"}), ProcessRole::Game);
}

// An option that lacks its value is reported as unknown, with the usage line. A known option with
// a bad value names what it accepts and shows no usage. Numbers must be whole and in range from
// the first character to the last: 3x, a blank before the 3, 59.94 and 1e30 are all refused. Scale
// runs from 1 to 16, volume from 0 to 100 and fps from 0 to 1000.
TEST(CommandLine, TableOfArgumentsAndInputs) {
    const std::string D = "--dump";
    // With nothing given, volume is 100, scale 2, fps 0 and sound is on. The settings pairs are
    // more lenient than the command line: a scale of 3x in them is ignored and leaves 2, where
    // --scale=3x is an error. With scale 3 in the pairs and --scale=4 on the line, 4 wins. Only
    // the first line of the game path text counts, so an empty first line means no dump even if a
    // path follows it.
    const Case cases[] = {
        {"plain start", {"--play", D, "g.3ds"}, {}, {}, {}, 8, 0, "", 100, 2, 0, false},
        {"launcher after play", {"--play", "--launcher"}, {}, {}, {}, 8, 2,
         "native: unknown option --launcher\n", 0, 0, 0, false, true},
        {"dump without value", {"--play", D}, {}, {}, {}, 8, 2, "native: unknown option --dump\n",
         0, 0, 0, false, true},
        {"module without value", {D, "g", "--module"}, {}, {}, {}, 8, 2,
         "native: unknown option --module\n", 0, 0, 0, false, true},
        {"settings without value", {D, "g", "--settings"}, {}, {}, {}, 8, 2,
         "native: unknown option --settings\n", 0, 0, 0, false, true},
        {"texture pack without value", {D, "g", "--texture-pack"}, {}, {}, {}, 8, 2,
         "native: unknown option --texture-pack\n", 0, 0, 0, false, true},
        {"volume top", {D, "g", "--volume=100"}, {}, {}, {}, 8, 0, "", 100, 2, 0, false},
        {"volume zero", {D, "g", "--volume=0"}, {}, {}, {}, 8, 0, "", 0, 2, 0, false},
        {"volume over", {D, "g", "--volume=150"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --volume=150 (accepted: a whole number from 0 to 100)\n", 0, 0, 0,
         false},
        {"volume negative", {D, "g", "--volume=-5"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --volume=-5 (accepted: a whole number from 0 to 100)\n", 0, 0, 0,
         false},
        {"volume no number", {D, "g", "--volume=x"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --volume=x (accepted: a whole number from 0 to 100)\n", 0, 0, 0,
         false},
        {"volume empty", {D, "g", "--volume="}, {}, {}, {}, 8, 2,
         "native: unknown option or value --volume= (accepted: a whole number from 0 to 100)\n", 0, 0, 0,
         false},
        {"volume past i64", {D, "g", "--volume=-99999999999999999999999"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --volume=-99999999999999999999999 (accepted: a whole number from 0 to "
         "100)\n",
         0, 0, 0, false},
        {"scale zero", {D, "g", "--scale=0"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --scale=0 (accepted: a whole number from 1 to 16)\n", 0, 0, 0, false},
        {"scale no number", {D, "g", "--scale=abc"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --scale=abc (accepted: a whole number from 1 to 16)\n", 0, 0, 0, false},
        {"scale trailing text", {D, "g", "--scale=3x"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --scale=3x (accepted: a whole number from 1 to 16)\n", 0, 0, 0, false},
        {"scale leading blank", {D, "g", "--scale= 3"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --scale= 3 (accepted: a whole number from 1 to 16)\n", 0, 0, 0, false},
        {"scale past i32", {D, "g", "--scale=2147483648"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --scale=2147483648 (accepted: a whole number from 1 to 16)\n", 0, 0, 0,
         false},
        {"scale ok", {D, "g", "--scale=3"}, {}, {}, {}, 8, 0, "", 100, 3, 0, false},
        {"scale top", {D, "g", "--scale=16"}, {}, {}, {}, 8, 0, "", 100, 16, 0, false},
        {"fps given", {D, "g", "--fps=45"}, {}, {}, {}, 8, 0, "", 100, 2, 45, false},
        {"fps zero takes the setting", {D, "g", "--fps=0"}, {}, {}, {}, 8, 0, "", 100, 2, 0, false},
        {"fps overflow", {D, "g", "--fps=1e30"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --fps=1e30 (accepted: a whole number from 0 (the settings' rate) to "
         "1000)\n",
         0, 0, 0, false},
        {"fps no number", {D, "g", "--fps=abc"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --fps=abc (accepted: a whole number from 0 (the settings' rate) to "
         "1000)\n",
         0, 0, 0, false},
        {"fps fraction", {D, "g", "--fps=59.94"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --fps=59.94 (accepted: a whole number from 0 (the settings' rate) to "
         "1000)\n",
         0, 0, 0, false},
        {"power saving word", {D, "g", "--power-saving=maybe"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --power-saving=maybe (accepted: on/off, yes/no, true/false or 1/0)\n", 0,
         0, 0, false},
        {"preload word", {D, "g", "--preload-shaders=never"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --preload-shaders=never (accepted: on/off, yes/no, true/false or 1/0)\n",
         0, 0, 0, false},
        {"display value refused", {D, "g", "--vsync=bad"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --vsync=bad (accepted: good)\n", 0, 0, 0, false},
        {"display value taken", {D, "g", "--vsync=yes"}, {}, {}, {}, 8, 0, "", 100, 2, 0, false},
        {"mute with a value is a display option", {D, "g", "--mute=1"}, {}, {}, {}, 8, 2,
         "native: unknown option or value --mute=1\n", 0, 0, 0, false, true},
        {"bare unknown", {D, "g", "-x"}, {}, {}, {}, 8, 2, "native: unknown option -x\n", 0, 0, 0,
         false, true},
        {"help", {"--help"}, {}, {}, {}, 8, 2, "native: unknown option --help\n", 0, 0, 0, false, true},
        {"version", {D, "g", "--version"}, {}, {}, {}, 8, 2, "native: unknown option --version\n", 0, 0, 0,
         false, true},
        {"double dash without equals", {D, "g", "--fullscreen"}, {}, {}, {}, 8, 2,
         "native: unknown option --fullscreen\n", 0, 0, 0, false, true},
        {"file scale, line scale wins", {D, "g", "--scale=4"}, {}, R"({"scale": 3})", {}, 8, 0, "",
         100, 4, 0, false},
        {"file scale and mute", {D, "g"}, {}, R"({"scale": "3", "mute": "true"})", {}, 8, 0, "",
         100, 3, 0, true},
        {"file mute must be exactly true", {D, "g"}, {}, R"({"mute": "TRUE"})", {}, 8, 0, "", 100,
         2, 0, false},
        {"file scale not a number", {D, "g"}, {}, R"({"scale": "3x"})", {}, 8, 0, "", 100, 2, 0,
         false},
        {"KD_DUMP empty still counts", {"--play"}, std::string(""), {}, {}, 8, 0, "", 100, 2, 0,
         false},
        {"game path first line", {"--play"}, {}, {}, std::string("a.3ds\r\nb.3ds\n"), 8, 0, "",
         100, 2, 0, false},
        {"game path missing", {"--play"}, {}, {}, {}, 8, 2, "native: no dump (--dump <path>)\n", 0,
         0, 0, false},
        {"game path empty first line", {"--play"}, {}, {}, std::string("\nb.3ds\n"), 8, 2,
         "native: no dump (--dump <path>)\n", 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink for each row, so no call from an earlier row is left in it.
        RecordingSink sink;
        ParseOutcome out = run(c, sink);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.error_line, c.error_line);
        EXPECT_EQ(out.usage, c.usage);
        // The options of a failed parse are not looked at.
        if (c.status != 0)
            continue;
        EXPECT_EQ(out.options.volume, c.volume);
        EXPECT_EQ(out.options.scale, c.scale);
        EXPECT_EQ(out.options.requested_fps, c.fps);
        EXPECT_EQ(out.options.audio_muted, c.muted);
    }
}

TEST(CommandLine, PathsAndDefaults) {
    RecordingSink sink;
    ParseInputs in;
    in.cpu_count = 8;
    in.kd_dump = "from-env.3ds";
    // Only this one settings file exists, so the parse picks it when no --settings is given.
    in.file_exists = [](const std::string &p) { return p == "user/kd/settings.ini"; };
    ParseOutcome out = parse_game_command_line({"--play"}, in, sink);
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.options.dump_path, "from-env.3ds");
    EXPECT_EQ(out.options.module_path, "user/kd/recomp/libkd_aot.so");
    EXPECT_EQ(out.options.settings_path, "user/kd/settings.ini");
    // No save folder has been set, so the parse asks for the default one; with save_dir_set true
    // below it does not.
    EXPECT_TRUE(out.options.set_default_save_dir);

    // The inputs are reused from here on, so KD_DUMP is still from-env.3ds while the files are
    // gone.
    in.file_exists = [](const std::string &) { return false; };
    in.save_dir_set = true;
    out = parse_game_command_line({"--dump", "cli.3ds", "--module", "m.so", "--settings", "s.ini"},
                                  in, sink);
    EXPECT_EQ(out.options.dump_path, "cli.3ds"); // the command line beats KD_DUMP
    EXPECT_EQ(out.options.module_path, "m.so");
    EXPECT_EQ(out.options.settings_path, "s.ini");
    EXPECT_FALSE(out.options.set_default_save_dir);

    // With no --settings and no file in the user folder, the path falls back to the one beside it.
    out = parse_game_command_line({"--play"}, in, sink);
    EXPECT_EQ(out.options.settings_path, "../kd/settings.ini");

    // Fresh inputs without KD_DUMP, so the dump comes from the game path text, with its line end
    // cut off.
    ParseInputs from_file;
    from_file.read_game_path = [] { return std::optional<std::string>("games/x.cci\n"); };
    out = parse_game_command_line({"--play"}, from_file, sink);
    EXPECT_EQ(out.options.dump_path, "games/x.cci");
}

// Without the option the processor count decides: 4 turns power saving on and 5 does not. A given
// word wins over the count both ways, on with 16 processors and off with 1.
TEST(CommandLine, PowerSavingFollowsOptionOrProcessorCount) {
    struct Row {
        std::vector<std::string> args;
        int cpus;
        bool on;
    } rows[] = {
        {{}, 4, true},
        {{}, 5, false},
        {{"--power-saving=on"}, 16, true},
        {{"--power-saving=1"}, 16, true},
        {{"--power-saving=yes"}, 2, true},
        {{"--power-saving=true"}, 2, true},
        {{"--power-saving=off"}, 2, false},
        {{"--power-saving=no"}, 16, false},
        {{"--power-saving=0"}, 1, false},
    };
    for (const Row &r : rows) {
        RecordingSink sink;
        ParseInputs in;
        // A dump has to come from somewhere or the status would be 2; KD_DUMP supplies it, so the
        // rows need no path.
        in.kd_dump = "g";
        in.cpu_count = r.cpus;
        ParseOutcome out = parse_game_command_line(r.args, in, sink);
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out.options.power_saving, r.on) << r.cpus;
    }
}

TEST(CommandLine, DisplayOptionsAndTexturePacksReachTheirOwners) {
    RecordingSink sink;
    ParseInputs in;
    in.kd_dump = "g";
    // Scale is taken by the parse itself and never reaches the sink, which leaves two display
    // calls from the pairs. The unquoted 2 arrives as text.
    in.settings_pairs = R"({"filter": "fsr", "window-aspect": 2, "scale": 3})";
    // Forty letters, so the key must be cut. It stands last because it fails the parse, after the
    // options before it have reached the sink.
    std::string long_key = "--" + std::string(40, 'k') + "=v";
    ParseOutcome out = parse_game_command_line(
        {"--window-aspect=16:9", "--texture-pack", "p1", "--texture-pack", "p2",
         "--preload-shaders=off", long_key},
        in, sink);
    EXPECT_EQ(out.status, 2);
    // The error quotes the argument in full, although the sink was asked about the cut key.
    EXPECT_EQ(out.error_line, "native: unknown option or value " + long_key + "\n");
    // File pairs go unchanged (no dash conversion); the command line turns dashes
    // into underscores and cuts keys at 31 characters.
    ASSERT_EQ(sink.display.size(), 4u);
    // The pairs arrive ahead of the command line, so a display option on the line is applied after
    // the same one in the settings.
    EXPECT_EQ(sink.display[0], (std::pair<std::string, std::string>{"filter", "fsr"}));
    EXPECT_EQ(sink.display[1], (std::pair<std::string, std::string>{"window-aspect", "2"}));
    EXPECT_EQ(sink.display[2], (std::pair<std::string, std::string>{"window_aspect", "16:9"}));
    EXPECT_EQ(sink.display[3].first, std::string(31, 'k'));
    EXPECT_EQ(sink.packs, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(sink.preload, 0);
    EXPECT_TRUE(out.usage); // the 31 k's are no key presentation knows

    RecordingSink on_sink;
    out = parse_game_command_line({"--preload-shaders=on"}, in, on_sink);
    // The settings pairs still hold window-aspect, a key the sink refuses. The status of 0 shows
    // that a refused pair does not fail the start, unlike a refused argument.
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(on_sink.preload, -1); // preloading is on unless turned off
    out = parse_game_command_line({"--preload-shaders=no"}, in, on_sink);
    EXPECT_EQ(on_sink.preload, 0);
}

TEST(SettingsPairs, CutsAndStops) {
    std::vector<std::pair<std::string, std::string>> got;
    // Adds to the list and never empties it, so got is cleared before each reading below.
    auto collect = [&](const std::string &k, const std::string &v) { got.emplace_back(k, v); };

    // A key keeps at most 31 characters and a value at most 63; longer ones are cut and still
    // handed on.
    settings_pairs_read("{\"" + std::string(40, 'a') + "\": \"" + std::string(80, 'b') + "\"}",
                        collect);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.size(), 31u);
    EXPECT_EQ(got[0].second.size(), 63u);

    got.clear();
    // Pairs are handed on as they are read, so the one before the broken value has already arrived
    // and is kept.
    settings_pairs_read(R"({"a": 1, "b": "unterminated)", collect);
    ASSERT_EQ(got.size(), 1u); // an unterminated value stops the reading
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"a", "1"}));

    got.clear();
    settings_pairs_read(R"({"a": 1, "b)", collect);
    EXPECT_EQ(got.size(), 1u); // so does an unterminated key

    got.clear();
    settings_pairs_read(R"({"a" 1, "b": 2})", collect);
    // No colon after "a": the first colon after its closing quote belongs to "b".
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "a");

    got.clear();
    // Joined from pieces because a raw string literal cannot spell the NUL, and a single literal
    // holding one would be cut there when made into a std::string.
    std::string with_nul = std::string(R"({"a": 1)") + '\0' + R"(, "b": 2})";
    settings_pairs_read(with_nul, collect);
    EXPECT_EQ(got.size(), 1u); // the text ends at the first NUL

    got.clear();
    // The brace and 8190 blanks fill exactly 8191 bytes, so the quote that opens the key is the
    // first byte left unread.
    std::string big = "{" + std::string(8190, ' ') + R"("k": "v"})";
    settings_pairs_read(big, collect);
    EXPECT_TRUE(got.empty()); // the pair lies past the 8191 bytes that are read

    got.clear();
    // Line ends, tabs and blanks before a bare value are skipped, and the carriage return after
    // the 7 ends it.
    settings_pairs_read("{\"a\":\r\n\t 7\r\n}", collect);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, "7");
}

} // namespace
