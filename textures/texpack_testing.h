// Tests only: the folders the texture-pack stand-in was asked to load.
#pragma once

#include <string>
#include <vector>

// In the order of the calls since the last reset.
std::vector<std::string> texpack_test_loaded_folders();
void texpack_test_reset();

// The button-icon stand-in: its answers and the style picks in order
// ("icons_pick_style 1 <type>").
struct IconsAnswers {
    int menus_layout = 0;
    int overlay_style = 0;
    int remap_style = 1;
};
void icons_test_set(const IconsAnswers &answers);
std::vector<std::string> icons_test_calls();
void icons_test_reset();
