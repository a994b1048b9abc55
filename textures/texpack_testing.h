// Tests only: the folders the texture-pack stand-in was asked to load.
#pragma once

#include <string>
#include <vector>

// In the order of the calls since the last reset.
std::vector<std::string> texpack_test_loaded_folders();
void texpack_test_reset();
