// Inside the button icons: what the style and the name files share.
#pragma once

#include <cstdint>

// Codes 0..3 are the pad's face positions (south, east, west, north).
inline bool icons_is_face(int32_t code) { return code >= 0 && code <= 3; }

// The pad codes that confirm and go back in menus, by the Nintendo menu
// option and the slot A and B bindings; `nintendo` is the arrangement the
// caller judges by (the recorded pad, or the style alone).
int32_t icons_confirm_code(bool nintendo);
int32_t icons_back_code(bool nintendo, int32_t confirm);
