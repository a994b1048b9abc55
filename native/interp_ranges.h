// Code that game mods changed runs on the interpreter instead of native code.
#pragma once

#include <cstddef>
#include <cstdint>

void native_interpret_mod_code(uint32_t code_start, const uint8_t *original, size_t original_len,
                               const uint8_t *changed, size_t changed_len);
