// Outside bytes through the settings-pairs reader and the game role's parse
// of them: cuts hold, keys and quoted values never carry a quote, and the
// parse keeps its values in range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/cmdline.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

struct Sink : OptionSink {
    std::vector<std::string> keys;
    int apply_display_option(const std::string &key, const std::string &value) override {
        check(key.size() <= 31 && value.size() <= 63);
        keys.push_back(key);
        return 0;
    }
    void load_texture_pack(const std::string &) override { check(false); }
    void set_preload_shaders(bool) override { check(false); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pairs = 0;
    settings_pairs_read(text, [&](const std::string &key, const std::string &value) {
        check(key.size() <= 31 && value.size() <= 63);
        check(key.find('"') == std::string::npos);
        check(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
        pairs++;
    });
    // Each pair takes at least its two quotes and a colon of the text.
    check(pairs <= kSettingsPairsMaxBytes / 3);

    ParseInputs in;
    in.kd_dump = std::string("dump.3ds");
    in.settings_pairs = text;
    Sink sink;
    ParseOutcome out = parse_game_command_line({"--play"}, in, sink);
    check(out.status == 0);
    check(out.options.scale > 0);
    check(sink.keys.size() <= pairs);
    return 0;
}
