/*
 * Compares two RGBA pictures pixel by pixel and turns a mismatch into one line of text and three
 * PNGs. compare_pictures settles the sizes first, lets diff_pictures count and mark the bad
 * pixels, and touches the disk only when that count is not zero. No state is kept between calls.
 */
#include "support/picture.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kdtest {

bool write_png(const std::string &path, const Picture &p) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back to this setjmp, so a failure in a later png call
    // also ends in this cleanup. The null tests come first because png_jmpbuf needs a live struct.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, p.width, p.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < p.height; ++y)
        png_write_row(png, const_cast<png_bytep>(p.at(0, y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so its result decides success.
    return std::fclose(f) == 0;
}

// Both pictures must have the same size: the loops run over actual's and index expected with the
// same x and y.
PictureDiff diff_pictures(const Picture &actual, const Picture &expected, int tolerance, bool with_alpha) {
    PictureDiff d;
    d.marked = Picture(actual.width, actual.height);
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x) {
            const uint8_t *a = actual.at(x, y), *e = expected.at(x, y);
            int worst = 0;
            for (int c = 0; c < (with_alpha ? 4 : 3); ++c)
                worst = std::max(worst, std::abs(a[c] - e[c]));
            // A difference equal to the tolerance still passes: with tolerance 2, 100 against 102
            // agrees and 103 does not.
            if (worst > tolerance) {
                if (d.bad++ == 0)
                    d.first_x = x, d.first_y = y;
                d.marked.set(x, y, 255, 0, 255);
            } else {
                d.marked.set(x, y, e[0] / 4, e[1] / 4, e[2] / 4);
            }
        }
    return d;
}

std::string compare_pictures(const std::string &name, const Picture &actual, const Picture &expected,
                             int tolerance, bool with_alpha) {
    if (actual.width != expected.width || actual.height != expected.height)
        return name + ": size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) +
               ", expected " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
    PictureDiff d = diff_pictures(actual, expected, tolerance, with_alpha);
    long bad = d.bad;
    int first_x = d.first_x, first_y = d.first_y;
    const Picture &diff = d.marked;
    if (bad == 0)
        return {};
    std::string dir = std::string(KORDYN_BUILD_DIR) + "/test-pictures";
    std::filesystem::create_directories(dir);
    write_png(dir + "/" + name + "-actual.png", actual);
    write_png(dir + "/" + name + "-expected.png", expected);
    write_png(dir + "/" + name + "-difference.png", diff);
    // At least one pixel is bad here, so first_x and first_y are no longer -1.
    const uint8_t *a = actual.at(first_x, first_y), *e = expected.at(first_x, first_y);
    char line[256];
    // A long name is cut to fit the buffer; the folder is appended afterwards and stays whole.
    std::snprintf(line, sizeof line, "%s: %ld pixels differ; first at (%d, %d): %d %d %d %d, expected %d %d %d %d",
                  name.c_str(), bad, first_x, first_y, a[0], a[1], a[2], a[3], e[0], e[1], e[2], e[3]);
    return std::string(line) + "; pictures in " + dir;
}

} // namespace kdtest
