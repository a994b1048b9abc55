// The process roles and the game role's command line. Parsing is pure: it
// reports what to do through OptionSink and the returned record, and main
// applies it, so every row can be tested without starting anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class ProcessRole { Launcher, Direct, Game };

// args excludes argv[0].
ProcessRole choose_role(const std::vector<std::string> &args);

struct GameOptions {
    std::string dump_path;
    std::string module_path;
    std::string settings_path;
    int volume = 100;           // 0..100
    int scale = 2;              // window scale, 1..kScaleMax
    int requested_fps = 0;      // 0: take the setting
    bool texture_pack_given = false;
    int power_saving_option = -1; // -1: not given
    bool power_saving = false;
    bool input_off = false;
    bool audio_muted = false;
    bool set_default_save_dir = false; // TRV_SAVE_DIR is unset: put the default in
};

// The side effects of reading options, in the order they are met.
struct OptionSink {
    virtual ~OptionSink() = default;
    // 0 when presentation took the display option, non-zero when it refused it.
    virtual int apply_display_option(const std::string &key, const std::string &value) = 0;
    // What presentation accepts for a display key, for the rejection line;
    // empty for a key it does not know.
    virtual std::string accepted_display_values(const std::string &) { return {}; }
    virtual void load_texture_pack(const std::string &folder) = 0;
    virtual void set_preload_shaders(bool on) = 0;
};

// What the parse needs from outside, so tests can give it directly.
struct ParseInputs {
    std::optional<std::string> kd_dump;          // KD_DUMP, when set
    std::optional<std::string> settings_pairs;   // the TRV_SETTINGS file's text, when readable
    bool save_dir_set = false;                   // TRV_SAVE_DIR is set
    int cpu_count = 1;
    // The game-path file's text, or nullopt when it cannot be read.
    std::function<std::optional<std::string>()> read_game_path;
    std::function<bool(const std::string &)> file_exists;
};

struct ParseOutcome {
    int status = 0;          // 0 go on, 2 command-line error
    std::string error_line;  // the line for stderr, newline included
    bool usage = false;      // kUsageLine follows it
    GameOptions options;
};

ParseOutcome parse_game_command_line(const std::vector<std::string> &args, const ParseInputs &in,
                                     OptionSink &sink);

// The settings-pairs reader: a flat list of "key": value pairs in the manner of
// a one-level JSON object (not a JSON parser). Calls `pair` for each pair found,
// with the key cut to 31 and the value to 63 bytes.
void settings_pairs_read(const std::string &text,
                         const std::function<void(const std::string &, const std::string &)> &pair);

// At most this many bytes of the settings-pairs file are read.
constexpr size_t kSettingsPairsMaxBytes = 8191;

// Number forms of the options; none depends on the locale.
bool parse_positive_int(const std::string &text, int *out);
// A whole decimal integer (an optional minus, then digits and nothing else)
// from lo to hi; false, *out unchanged, for anything else.
bool parse_int_in(const std::string &text, int lo, int hi, int *out);

// The ranges of the command line's numbers.
constexpr int kVolumeMax = 100;
constexpr int kScaleMax = 16;   // 6400 pixels wide stacked: past every display
constexpr int kFpsMax = 1000;   // snapped down to 144 later

// The line after an unknown option: what can be typed instead.
extern const char kUsageLine[];
