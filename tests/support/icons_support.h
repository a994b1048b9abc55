// The button-icon tests' fixture: the binding tables, the game selection and
// the icon state words a test changes are put back after it (the generation
// only grows, so it is left where the test took it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "main/game_start.h"
#include "services/input_bindings.h"
#include "textures/icons.h"

namespace kdtest {

struct IconWordsFixture : testing::Test {
    int32_t keys[18], pads[18];
    int first_game = 0;
    int32_t style = 0, menus_layout = 0, icons_layout = 0, nintendo_menus = 0;
    uint32_t icon_map = 0, menu_icon_map = 0, icon_symbols = 0, menu_symbols = 0, face_keys = 0, shoulder_keys = 0,
             dpad_keys = 0;

    void SetUp() override {
        std::memcpy(keys, input_key_bindings(), sizeof keys);
        std::memcpy(pads, input_pad_bindings(), sizeof pads);
        first_game = kd_first_game.load();
        IconState &s = icons_state();
        style = s.style.load();
        menus_layout = s.menus_layout.load();
        icons_layout = s.icons_layout.load();
        nintendo_menus = s.nintendo_menus.load();
        icon_map = s.icon_map.load();
        menu_icon_map = s.menu_icon_map.load();
        icon_symbols = s.icon_symbols.load();
        menu_symbols = s.menu_symbols.load();
        face_keys = s.face_keys.load();
        shoulder_keys = s.shoulder_keys.load();
        dpad_keys = s.dpad_keys.load();
        // Nothing bound and nothing to draw until a test says so.
        for (int i = 0; i < 18; ++i)
            input_key_bindings()[i] = input_pad_bindings()[i] = -1;
        words(kIconIdentityMap, 0, 0, 0, 0);
        s.menu_icon_map.store(kIconIdentityMap);
        s.menu_symbols.store(0);
    }

    void TearDown() override {
        std::memcpy(input_key_bindings(), keys, sizeof keys);
        std::memcpy(input_pad_bindings(), pads, sizeof pads);
        kd_first_game.store(first_game);
        IconState &s = icons_state();
        s.style.store(style);
        s.menus_layout.store(menus_layout);
        s.icons_layout.store(icons_layout);
        s.nintendo_menus.store(nintendo_menus);
        s.icon_map.store(icon_map);
        s.menu_icon_map.store(menu_icon_map);
        s.icon_symbols.store(icon_symbols);
        s.menu_symbols.store(menu_symbols);
        s.face_keys.store(face_keys);
        s.shoulder_keys.store(shoulder_keys);
        s.dpad_keys.store(dpad_keys);
    }

    // The words the sheets are patched with (kinds 1 and 2; kind 3 reads the
    // menu map and symbols).
    static void words(uint32_t map, uint32_t symbols, uint32_t faces, uint32_t shoulders, uint32_t dpad) {
        IconState &s = icons_state();
        s.icon_map.store(map);
        s.icon_symbols.store(symbols);
        s.face_keys.store(faces);
        s.shoulder_keys.store(shoulders);
        s.dpad_keys.store(dpad);
    }

    // Style and layout as in play, where the icons show the real bindings.
    static void in_play(int32_t style) {
        icons_state().style.store(style);
        icons_state().icons_layout.store(0);
        icons_state().menus_layout.store(0);
        icons_state().nintendo_menus.store(0);
    }
};

// Four key-letter bytes as one word, byte 0 first.
constexpr uint32_t letters(char a, char b = 0, char c = 0, char d = 0) {
    return static_cast<uint8_t>(a) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

} // namespace kdtest
