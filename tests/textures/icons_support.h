// What the button-icon tests share: the icon record, the bindings and the
// switches back to their start for each test, with the first game running
// (no menus' keys) unless a test says otherwise, and stderr captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/input_bindings.h"
#include "services/input_testing.h"
#include "textures/icons.h"

namespace kdtest {

struct IconsFixture : testing::Test {
    int saved_game = 0;
    bool capturing = false;

    void SetUp() override {
        saved_game = kd_first_game.load();
        kd_first_game.store(1);
        env_switch_test_clear();
        // Whatever the shell running the tests has set.
        env_switch_test_override("KD_BUTTON_ICONS", nullptr);
        env_switch_test_override("TRV_KD_TRACE", nullptr);
        input_bindings_test_reset();
        icons_test_reset();
        testing::internal::CaptureStderr();
        capturing = true;
    }
    void TearDown() override {
        if (capturing)
            testing::internal::GetCapturedStderr();
        icons_test_reset();
        input_bindings_test_reset();
        env_switch_test_clear();
        kd_first_game.store(saved_game);
    }
    // What was written since the last call.
    std::string log() {
        std::string out = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return out;
    }
    // A fresh start inside a table's loop.
    void fresh() {
        TearDown();
        SetUp();
    }
    static void pads(int32_t a, int32_t b, int32_t x, int32_t y) {
        const int32_t codes[4] = {a, b, x, y};
        for (int i = 0; i < 4; ++i)
            input_word_set(input_pad_bindings()[i], codes[i]);
    }
    static void pad(int32_t slot, int32_t code) { input_word_set(input_pad_bindings()[slot], code); }
    static void key(int32_t slot, int32_t code) { input_word_set(input_key_bindings()[slot], code); }
};

} // namespace kdtest
