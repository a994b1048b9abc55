// Picture comparison for the presentation tests: on a mismatch the actual,
// expected and difference pictures are written as PNGs for a person to open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kdtest {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba; // rows top first
    Picture() = default;
    Picture(int w, int h) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 0) {}
    uint8_t *at(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t *at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    void set(int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
        uint8_t *p = at(x, y);
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
};

// Pixels of two pictures of one size whose channels (alpha only when
// with_alpha) differ by more than tolerance: counted, the first one's place,
// and a picture with them magenta over the expected one darkened.
struct PictureDiff {
    long bad = 0;
    int first_x = -1, first_y = -1;
    Picture marked;
};
PictureDiff diff_pictures(const Picture &actual, const Picture &expected, int tolerance, bool with_alpha);

// Empty when every channel of every pixel (alpha only when with_alpha) is
// within tolerance; else a description, and the three PNGs are written under
// the build folder's "test-pictures/<name>-*.png".
std::string compare_pictures(const std::string &name, const Picture &actual, const Picture &expected,
                             int tolerance, bool with_alpha = false);

bool write_png(const std::string &path, const Picture &p);

} // namespace kdtest
