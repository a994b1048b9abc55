// RomFS overlay scenes: a game dump from the dump maker, the overlay built
// over it, its image assembled independently and read back by the level-3
// lister of tests/support. Shared by the builder's and the reads' tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "services/mods.h"
#include "services/mods_support.h"
#include "services/romfs_overlay_internal.h"
#include "services/romfs_overlay_testing.h"
#include "support/harness.h"

namespace romfs_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline std::string hex(const Bytes &b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

// The lister's flat output: key -> value text (quotes taken off).
inline std::map<std::string, std::string> list_level3(const std::string &path) {
    auto run = kdtest::run_process("/usr/bin/python3",
                                   {std::string(KORDYN_SOURCE_DIR) + "/tests/support/read_dump.py", path, "--as",
                                    "level3"},
                                   {{"PATH", "/usr/bin:/bin"}}, "/");
    std::map<std::string, std::string> out;
    EXPECT_EQ(run.status, 0) << run.err;
    size_t at = 0;
    while ((at = run.out.find('"', at)) != std::string::npos) {
        size_t key_end = run.out.find("\": ", at + 1);
        if (key_end == std::string::npos)
            break;
        std::string key = run.out.substr(at + 1, key_end - at - 1);
        size_t v = key_end + 3, end = run.out.find('\n', v);
        std::string value = run.out.substr(v, end - v);
        if (!value.empty() && value.back() == ',')
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        out[key] = value;
        at = end;
    }
    return out;
}

// The overlay's image as the game will see it: the metadata, then each
// file's bytes from where its source says.
inline Bytes flat_image(const ModdedRomFS &o, const Bytes &level3) {
    Bytes image = o.metadata;
    image.resize(o.metadata.size() + o.data_length, 0);
    for (const auto &[offset, f] : o.data_map) {
        Bytes b;
        if (f->source == RomfsFileSource::Game && f->game_data_offset <= level3.size() &&
            level3.size() - f->game_data_offset >= f->size)
            b.assign(level3.begin() + long(f->game_data_offset), level3.begin() + long(f->game_data_offset + f->size));
        else if (f->source == RomfsFileSource::ModFile)
            mods_read_file(f->host_path, b);
        else if (f->source == RomfsFileSource::Patched)
            b = f->patched;
        std::copy(b.begin(), b.begin() + long(std::min<uint64_t>(b.size(), f->size)),
                  image.begin() + long(o.metadata.size() + offset));
    }
    return image;
}

struct GameDump {
    std::string path;
    dumpmaker::DumpLayout layout;
    Bytes level3;
};

inline GameDump write_game(const mods_test::ModsScene &scene, const std::vector<dumpmaker::RomfsFile> &files,
                            const std::vector<std::string> &dirs,
                            dumpmaker::RomfsBreak broken = dumpmaker::RomfsBreak::none) {
    GameDump g;
    dumpmaker::DumpRecipe r;
    r.romfs_files = files;
    r.romfs_dirs = dirs;
    r.romfs_break = broken;
    g.path = scene.tree.path() + "/game.3ds";
    std::string error;
    EXPECT_TRUE(dumpmaker::write_dump(r, g.path, &error, &g.layout)) << error;
    g.level3 = dumpmaker::romfs_level3(files, dirs, broken);
    return g;
}

// The overlay and the read trace's table go with the scene.
struct OverlayScene : mods_test::ModsScene {
    OverlayScene() { romfs_trace_test_reset(); }
    ~OverlayScene() {
        romfs_overlay_test_reset();
        romfs_trace_test_reset();
    }
};

inline void write_bytes(const std::string &path, const Bytes &b) {
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(f && std::fwrite(b.data(), 1, b.size(), f) == b.size()) << path;
    if (f)
        std::fclose(f);
}

} // namespace romfs_test
