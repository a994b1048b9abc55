/*
 * Picks the process role, and turns the game role's arguments into one ParseOutcome. Values are
 * layered by order alone: KD_DUMP and the settings pairs go in first, the arguments overwrite
 * them, and paths still not given are filled in last. Display options, the texture pack and shader
 * preloading go out through the sink as they are met, so a later bad argument does not take back
 * what the sink was already told. The first bad argument ends the parse with status 2.
 */
#include "main/cmdline.h"

#include <charconv>
#include <climits>
#include <cstring>

#include "main/text_number.h"

// A role word counts only when it stands alone: "--launcher --mute" gives Game, and
// parse_game_command_line refuses "--launcher" as unknown.
ProcessRole choose_role(const std::vector<std::string> &args) {
    if (args.empty() || (args.size() == 1 && args[0] == "--launcher"))
        return ProcessRole::Launcher;
    if (args.size() == 1 && args[0] == "--direct")
        return ProcessRole::Direct;
    return ProcessRole::Game;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string cut(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

} // namespace

bool parse_positive_int(const std::string &text, int *out) {
    if (text.empty())
        return false;
    long long v = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        // v is at most INT_MAX before each step, so the product fits a long long; "2147483648" is
        // refused at its last digit.
        v = v * 10 + (c - '0');
        if (v > INT_MAX)
            return false;
    }
    if (v <= 0)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_int_in(const std::string &text, int lo, int hi, int *out) {
    const char *begin = text.data(), *end = text.data() + text.size();
    long long v = 0;
    // from_chars takes no leading blank or plus and stops at the first character that does not
    // fit, so "50%" leaves ptr short of end. A number too large for long long comes back through
    // ec.
    auto [ptr, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || ptr != end || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

const char kUsageLine[] =
    "native: usage: kordyn --play --dump GAME.3ds --module MODULE.so [--settings FILE] "
    "[--texture-pack FOLDER] [--input=none] [--mute] [--volume=0..100] [--scale=1..16] [--fps=N] "
    "[--power-saving=on|off] [--preload-shaders=on|off] [--KEY=VALUE display options]; README.md lists them\n";

void settings_pairs_read(const std::string &input,
                         const std::function<void(const std::string &, const std::string &)> &pair) {
    std::string text = input.substr(0, std::min(input.size(), kSettingsPairsMaxBytes));
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);

    size_t pos = 0;
    // Each round moves pos past the key's closing quote and the colon, so the loop ends. A missing
    // quote or colon stops the reading, but the pairs before it have already been reported.
    while (pos < text.size()) {
        size_t key_open = text.find('"', pos);
        if (key_open == std::string::npos)
            return;
        size_t key_close = text.find('"', key_open + 1);
        if (key_close == std::string::npos)
            return;
        size_t colon = text.find(':', key_close + 1);
        if (colon == std::string::npos)
            return;
        size_t v = colon + 1;
        while (v < text.size() && std::strchr(" \t\r\n", text[v]) && text[v] != '\0')
            v++;
        std::string key = text.substr(key_open + 1, key_close - key_open - 1);
        std::string value;
        size_t next;
        if (v < text.size() && text[v] == '"') {
            size_t value_close = text.find('"', v + 1);
            if (value_close == std::string::npos)
                return;
            value = text.substr(v + 1, value_close - v - 1);
            next = value_close + 1;
        } else {
            // A bare word or number runs to the comma, brace or line end: after "scale": the text
            // 3, yields "3", and the search goes on at the comma.
            size_t end = text.find_first_of(",}\r\n", v);
            if (end == std::string::npos)
                end = text.size();
            value = text.substr(v, end - v);
            next = end;
        }
        pair(cut(key, 31), cut(value, 63));
        pos = next;
    }
}

ParseOutcome parse_game_command_line(const std::vector<std::string> &args, const ParseInputs &in,
                                     OptionSink &sink) {
    ParseOutcome out;
    GameOptions &o = out.options;
    bool dump_given = false, module_given = false, settings_given = false;

    if (in.kd_dump) {
        o.dump_path = *in.kd_dump;
        dump_given = true;
    }

    // Read before the arguments so that they win: scale 3 here and --scale=2 there leave 2. Values
    // that cannot be used are passed over without an error, and mute can only be turned on.
    if (in.settings_pairs) {
        settings_pairs_read(*in.settings_pairs, [&](const std::string &key, const std::string &value) {
            if (key == "scale") {
                int s;
                if (parse_positive_int(value, &s))
                    o.scale = s;
            } else if (key == "mute") {
                if (value == "true")
                    o.audio_muted = true;
            } else {
                (void)sink.apply_display_option(key, value);
            }
        });
    }

    auto fail = [&](const char *form, const std::string &arg) {
        out.status = 2;
        out.error_line = std::string(form) + arg + "\n";
        return out;
    };
    // A value of the wrong kind: the line says what the key takes.
    auto refuse = [&](const std::string &arg, const std::string &accepted) {
        out.status = 2;
        out.error_line = "native: unknown option or value " + arg + " (accepted: " + accepted + ")\n";
        return out;
    };
    // Only an unknown option asks for the usage line; a known key with a bad value gets its
    // accepted values instead.
    auto unknown = [&](const char *form, const std::string &arg) {
        fail(form, arg);
        out.usage = true;
        return out;
    };
    bool on = false;

    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // A path option in last place has no value and falls through to the unknown-option branch.
        // Otherwise the next argument is taken whatever it looks like: "--dump --mute" makes
        // "--mute" the path.
        bool has_next = i + 1 < args.size();
        if (a == "--play") {
        } else if (a == "--input=none") {
            o.input_off = true;
        } else if (a == "--mute") {
            o.audio_muted = true;
        } else if (a == "--dump" && has_next) {
            o.dump_path = args[++i];
            dump_given = true;
        } else if (a == "--module" && has_next) {
            o.module_path = args[++i];
            module_given = true;
        } else if (a == "--settings" && has_next) {
            o.settings_path = args[++i];
            settings_given = true;
        } else if (a == "--texture-pack" && has_next) {
            sink.load_texture_pack(args[++i]);
            o.texture_pack_given = true;
        } else if (starts_with(a, "--volume=")) {
            if (!parse_int_in(a.substr(9), 0, kVolumeMax, &o.volume))
                return refuse(a, "a whole number from 0 to 100");
        } else if (starts_with(a, "--scale=")) {
            if (!parse_int_in(a.substr(8), 1, kScaleMax, &o.scale))
                return refuse(a, "a whole number from 1 to 16");
        } else if (starts_with(a, "--fps=")) {
            if (!parse_int_in(a.substr(6), 0, kFpsMax, &o.requested_fps))
                return refuse(a, "a whole number from 0 (the settings' rate) to 1000");
        } else if (starts_with(a, "--preload-shaders=")) {
            if (!read_on_off(a.c_str() + 18, &on))
                return refuse(a, kOnOffWords);
            if (!on)
                sink.set_preload_shaders(false);
        } else if (starts_with(a, "--power-saving=")) {
            if (!read_on_off(a.c_str() + 15, &on))
                return refuse(a, kOnOffWords);
            o.power_saving_option = on ? 1 : 0;
        } else if (starts_with(a, "--") && a.find('=') != std::string::npos) {
            // This branch must stay below the named options, which also contain '='. The key is
            // cut to 31 bytes as in the settings pairs and its dashes become underscores:
            // "--some-key=a-b" asks for some_key, with the value a-b untouched.
            size_t eq = a.find('=');
            std::string key = cut(a.substr(2, eq - 2), 31);
            for (char &c : key)
                if (c == '-')
                    c = '_';
            if (sink.apply_display_option(key, a.substr(eq + 1)) != 0) {
                std::string accepted = sink.accepted_display_values(key);
                if (accepted.empty())
                    return unknown("native: unknown option or value ", a);
                return refuse(a, accepted);
            }
        } else {
            return unknown("native: unknown option ", a);
        }
    }

    // Without --power-saving the option is still -1, and the CPU count decides: 4 or fewer turns
    // power saving on, 5 or more leaves it off.
    o.power_saving = o.power_saving_option >= 0 ? o.power_saving_option == 1 : in.cpu_count <= 4;

    if (!dump_given) {
        // Needed only when neither KD_DUMP nor --dump gave a path. Just the first line within the
        // first 4095 bytes counts, so a file that starts with a line break is treated like one
        // that cannot be read.
        std::optional<std::string> text = in.read_game_path ? in.read_game_path() : std::nullopt;
        std::string first;
        if (text) {
            first = text->substr(0, std::min<size_t>(text->size(), 4095));
            size_t eol = first.find_first_of("\r\n");
            if (eol != std::string::npos)
                first.resize(eol);
        }
        if (first.empty()) {
            out.status = 2;
            out.error_line = "native: no dump (--dump <path>)\n";
            return out;
        }
        o.dump_path = first;
    }
    if (!module_given)
        o.module_path = "user/kd/recomp/libkd_aot.so";
    o.set_default_save_dir = !in.save_dir_set;
    if (!settings_given) {
        bool local = in.file_exists && in.file_exists("user/kd/settings.ini");
        o.settings_path = local ? "user/kd/settings.ini" : "../kd/settings.ini";
    }
    return out;
}
