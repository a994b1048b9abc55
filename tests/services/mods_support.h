// A scratch user folder with the mod lists pointed at it, and the packs
// mods_load asks for recorded instead of loaded; both put back when the
// scene goes away.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dumpmaker.h"
#include "main/settings_support.h"
#include "services/mods.h"
#include "services/mods_testing.h"
#include "support/harness.h"

namespace mods_test {

struct ModsScene {
    kdtest::TempTree tree;

    ModsScene() {
        set_program_folder("");
        loaded_packs().clear();
        mods_test_set_load_pack(record_pack);
    }
    ~ModsScene() {
        mods_test_reset();
        loaded_packs().clear();
    }

    // The folders mods_load asked to load, in order.
    static std::vector<std::string> &loaded_packs() {
        static std::vector<std::string> folders;
        return folders;
    }
    static int record_pack(const char *folder) {
        loaded_packs().emplace_back(folder ? folder : "");
        return 0;
    }

    void set_program_folder(const std::string &folder) const {
        mods_set_roots((user() + "/kd/..").c_str(), settings().c_str(), folder.c_str());
    }

    std::string user() const { return tree.path() + "/user"; }
    std::string settings() const { return user() + "/kd/settings.ini"; }
    std::string mods_folder() const { return user() + "/mods/game/"; }
    std::string packs_folder() const { return user() + "/mods/textures/"; }

    std::string mod(const dumpmaker::ModTree &m) const {
        std::string error;
        std::string folder = dumpmaker::write_mod(user(), m, &error);
        EXPECT_FALSE(folder.empty()) << error;
        return folder;
    }
    std::string pack(const dumpmaker::PackTree &p, const std::string &folder = "") const {
        std::string error;
        std::string at = dumpmaker::write_pack(folder.empty() ? user() + "/mods/textures" : folder, p, &error);
        EXPECT_FALSE(at.empty()) << error;
        return at;
    }
    void write_settings(const std::string &text) const { settings_test::write_all(settings(), text); }
    std::string read_settings() const { return settings_test::read_all(settings()); }
};

// A mod whose root is its folder, holding one RomFS file.
inline dumpmaker::ModTree romfs_mod(const std::string &name, const std::string &inner = "") {
    dumpmaker::ModTree m;
    m.name = name;
    m.inner = inner;
    m.files.push_back({"romfs/a.bin", {1, 2, 3}});
    return m;
}

inline dumpmaker::ModTree mod(const std::string &name, std::vector<dumpmaker::ModFile> files) {
    dumpmaker::ModTree m;
    m.name = name;
    m.files = std::move(files);
    return m;
}

// Mods made, listed with the first first, and loaded as the start loads them.
inline void activate(ModsScene &scene, const std::vector<dumpmaker::ModTree> &mods) {
    std::string order;
    for (const dumpmaker::ModTree &m : mods) {
        scene.mod(m);
        order += (order.empty() ? "" : ", ") + m.name;
    }
    scene.write_settings("[game_mods]\norder=" + order + "\n");
    testing::internal::CaptureStderr();
    mods_load(true);
    (void)testing::internal::GetCapturedStderr();
}

inline dumpmaker::PackTree image_pack(const std::string &name, unsigned images,
                                      const std::string &image_folder = "") {
    dumpmaker::PackTree p;
    p.name = name;
    p.images = images;
    p.image_folder = image_folder;
    return p;
}

inline std::string names_of(const std::vector<ModListEntry> &list) {
    std::string s;
    for (const ModListEntry &e : list)
        s += (s.empty() ? "" : " ") + e.name;
    return s;
}

} // namespace mods_test
