// PNG files for the user: texture dumps and screenshots. Encoded whole in
// memory, then written to "<path>.part", flushed to disk and renamed, so a
// file at the path is never half-written. Callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// RGBA8 rows top first (with `flip`, the buffer's first row becomes the
// file's last). False when the size does not fit the pixels or the file
// could not be encoded or written; no .part file is left then.
bool png_encode_to_file(const std::string &path, const std::vector<uint8_t> &pixels, uint32_t width,
                        uint32_t height, bool flip);
// Makes the parent folders (their errors show as a failed write), then
// writes width x height x 4 bytes of RGBA8 rows, unflipped.
bool png_write_rgba_file(const std::string &path, const uint8_t *pixels, uint32_t width, uint32_t height);
