// What tests may reach of the renderer choice and its stored settings.
#pragma once

// The choice is made again at the next pica_vk_select_renderer; the settings
// go back to their defaults.
void pica_vk_test_reset();
int pica_vk_resolution_factor();
int pica_vk_aniso_level();
int pica_vk_preload();
// Makes the Vulkan 1.1 mode flag read as `on`.
void pica_vk_test_set_vulkan11_mode(int on);
