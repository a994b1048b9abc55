// SHA-256 of whole files, as text: every download is checked against a
// published digest before it is used (build tools, the update, texture packs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The 64 lower-case hexadecimal digits of the file's SHA-256; empty when it
// cannot be opened for reading (so it never equals an expected digest).
// Memory use is one 1 MiB buffer whatever the file's size.
std::string sha256_file(const std::filesystem::path &path);
// The same, under the texture-pack download's name.
std::string sha256_file_hex(const std::filesystem::path &path);
// The compression function: one 64-byte block of sixteen big-endian words.
void sha256_block(uint32_t state[8], const uint8_t block[64]);
