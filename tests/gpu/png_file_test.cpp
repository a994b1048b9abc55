// The PNG writer, read back by the test tree's own PNG reader (Python's zlib
// and struct) and checked by pngcheck.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/harness.h"
#include "textures/png_file.h"

namespace {

// Each test writes one small RGBA picture into a temporary tree of its own, has a separate Python
// process decode the file to raw bytes, and compares those with the input exactly. The failing
// cases check that the writer returns false and leaves neither the target nor its .part file
// behind.
const std::string kReader = std::string("python3 ") + KORDYN_SOURCE_DIR + "/tests/support/png_to_rgb.py --rgba ";

// True only on exit status 0, so a tool that is not installed counts as a failure; its output is
// thrown away.
bool run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A failed decode gives an empty vector, which cannot equal the 24 bytes expected.
std::vector<uint8_t> read_back(const std::string &png, const std::string &raw) {
    if (!run(kReader + png + " " + raw))
        return {};
    std::ifstream in(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// 3 x 2, every byte different, so a swapped channel, row or column shows.
std::vector<uint8_t> pixels() {
    std::vector<uint8_t> p(3 * 2 * 4);
    // The last value, 23 * 11 + 3 = 256, wraps to 0, which no other byte holds.
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(i * 11 + 3);
    return p;
}

TEST(PngFile, WritesRowsTopFirstOrFlipped) {
    kdtest::TempTree tree;
    std::vector<uint8_t> p = pixels();
    std::string path = tree.path() + "/a.png";
    ASSERT_TRUE(png_encode_to_file(path, p, 3, 2, false));
    EXPECT_TRUE(run("pngcheck -q " + path));
    EXPECT_EQ(read_back(path, tree.path() + "/a.raw"), p);
    EXPECT_FALSE(tree.exists("a.png.part"));

    ASSERT_TRUE(png_encode_to_file(path, p, 3, 2, true));
    // A row is 3 * 4 = 12 bytes, so flipping puts bytes 12 to 23 before bytes 0 to 11.
    std::vector<uint8_t> flipped(p.begin() + 12, p.end());
    flipped.insert(flipped.end(), p.begin(), p.begin() + 12);
    EXPECT_EQ(read_back(path, tree.path() + "/b.raw"), flipped);
}

TEST(PngFile, TheRgbaWriterMakesItsFolders) {
    kdtest::TempTree tree;
    std::vector<uint8_t> p = pixels();
    std::string path = tree.path() + "/shots/top/one.png";
    ASSERT_TRUE(png_write_rgba_file(path, p.data(), 3, 2));
    EXPECT_TRUE(run("pngcheck -q " + path));
    EXPECT_EQ(read_back(path, tree.path() + "/one.raw"), p);
}

TEST(PngFile, FailuresLeaveNoFile) {
    kdtest::TempTree tree;
    std::vector<uint8_t> p = pixels();
    // The picture has 24 bytes while 3 x 3 needs 36; the huge size's pixel count, 2^60, would wrap
    // to 0 in 32 bits.
    struct Row {
        const char *name;
        std::string path;
        uint32_t width, height;
    } rows[] = {
        {"no such folder", tree.path() + "/missing/x.png", 3, 2},
        {"fewer bytes than the size", tree.path() + "/short.png", 3, 3},
        {"zero size", tree.path() + "/zero.png", 0, 2},
        {"huge size", tree.path() + "/huge.png", 0x40000000u, 0x40000000u},
    };
    for (const Row &r : rows) {
        EXPECT_FALSE(png_encode_to_file(r.path, p, r.width, r.height, false)) << r.name;
        EXPECT_FALSE(std::ifstream(r.path).good()) << r.name;
        EXPECT_FALSE(std::ifstream(r.path + ".part").good()) << r.name;
    }
    // A folder in the way of the rename: the old entry stays, the .part goes.
    tree.write_file("taken.png/keep", "x");
    EXPECT_FALSE(png_write_rgba_file(tree.path() + "/taken.png", p.data(), 3, 2));
    EXPECT_TRUE(tree.exists("taken.png/keep"));
    EXPECT_FALSE(tree.exists("taken.png.part"));
}

} // namespace
