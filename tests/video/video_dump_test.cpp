// The HDR dump's due-time walk and its files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "video/video_dump.h"

namespace {

struct DueRow {
    const char *text;
    std::vector<double> nows;
    std::vector<int> due;
};

TEST(VideoDump, DueListWalk) {
    const DueRow rows[] = {
        // "1,1": a dump at 1 s, the second one on the next frame.
        {"1,1", {0, 0.5, 1.0, 1.02, 1.04, 5}, {0, 0, 1, 1, 0, 0}},
        // Time 0 is the first frame that asks, not the clock's zero.
        {"1", {10, 10.9, 11.0, 12}, {0, 0, 1, 0}},
        {"0", {3, 3}, {1, 0}},
        // Entries out of order wait on the earlier one: one a frame at most.
        {"2,0.5", {0, 1, 2, 2.1}, {0, 0, 1, 1}},
        // Bad entries drop out of the list.
        {"x,,1", {0, 1}, {0, 1}},
        {"", {0, 100}, {0, 0}},
        {nullptr, {0, 100}, {0, 0}},
    };
    for (const DueRow &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(unset)");
        VideoDueList list;
        std::vector<int> got;
        for (double now : r.nows)
            got.push_back(video_due_step(&list, r.text, now) ? 1 : 0);
        EXPECT_EQ(got, r.due);
    }
}

TEST(VideoDump, LevelsText) {
    VideoHdrLevels l;
    l.width = 800;
    l.height = 480;
    l.bgra = 1;
    l.paper = 203.04f;
    l.peak = 1000;
    l.knee = 0.75f;
    l.desat = 0.5f;
    l.mode = 2;
    EXPECT_EQ(video_hdr_dump_text(l),
              "width 800\nheight 480\nbgra 1\npaper 203.0\npeak 1000.0\nknee 0.750\ndesat 0.500\nmode 2\n");
}

TEST(VideoDump, FilesWrittenWithoutTemporaries) {
    kdtest::TempTree tree;
    VideoHdrLevels l;
    l.width = 3;
    l.height = 2;
    l.paper = 200;
    l.peak = 1000;
    l.knee = 0.75f;
    l.desat = 0.5f;
    l.mode = 1;
    std::vector<uint8_t> pixels(2 * 3 * 2 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7 + 1);
    testing::internal::CaptureStderr();
    video_hdr_dump_write(tree.path(), 4, pixels.data(), l);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: HDR inputs written to hdr_dump_4_*\n");
    std::string game = tree.read_file("hdr_dump_4_game.rgba");
    std::string ui = tree.read_file("hdr_dump_4_ui.rgba");
    EXPECT_EQ(game, std::string(pixels.begin(), pixels.begin() + 24));
    EXPECT_EQ(ui, std::string(pixels.begin() + 24, pixels.end()));
    EXPECT_EQ(tree.read_file("hdr_dump_4.txt"),
              "width 3\nheight 2\nbgra 0\npaper 200.0\npeak 1000.0\nknee 0.750\ndesat 0.500\nmode 1\n");
    for (const char *f : {"hdr_dump_4_game.rgba.tmp", "hdr_dump_4_ui.rgba.tmp", "hdr_dump_4.txt.tmp"})
        EXPECT_FALSE(tree.exists(f)) << f;
}

// A file that cannot be written gets its own failure line, the others are
// still written, and the "written" line is not printed.
struct BlockedRow {
    const char *name;
    const char *folder;  // below the tree
    bool make_folder;
    const char *blocked; // made a folder, so that the temporary cannot open
    std::vector<const char *> failed, written;
};

TEST(VideoDump, UnwritableFilesReported) {
    const BlockedRow rows[] = {
        {"missing folder", "missing", false, nullptr,
         {"hdr_dump_0_game.rgba", "hdr_dump_0_ui.rgba", "hdr_dump_0.txt"}, {}},
        {"interface blocked", "out", true, "hdr_dump_0_ui.rgba.tmp", {"hdr_dump_0_ui.rgba"},
         {"hdr_dump_0_game.rgba", "hdr_dump_0.txt"}},
        {"levels blocked", "out", true, "hdr_dump_0.txt.tmp", {"hdr_dump_0.txt"},
         {"hdr_dump_0_game.rgba", "hdr_dump_0_ui.rgba"}},
    };
    for (const BlockedRow &r : rows) {
        SCOPED_TRACE(r.name);
        kdtest::TempTree tree;
        std::string folder = tree.path() + "/" + r.folder;
        if (r.make_folder) {
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        }
        if (r.blocked) {
            ASSERT_EQ(mkdir((folder + "/" + r.blocked).c_str(), 0755), 0);
        }
        VideoHdrLevels l;
        l.width = 1;
        l.height = 1;
        std::vector<uint8_t> pixels(8, 9);
        if (!r.make_folder) {
            EXPECT_FALSE(video_write_file_replacing(folder + "/x.rgba", pixels.data(), pixels.size()));
        }
        testing::internal::CaptureStderr();
        video_hdr_dump_write(folder, 0, pixels.data(), l);
        std::string err = testing::internal::GetCapturedStderr();
        std::string want;
        for (const char *f : r.failed)
            want += "video: failed to write the HDR input " + folder + "/" + f + "\n";
        EXPECT_EQ(err, want);
        for (const char *f : r.written)
            EXPECT_TRUE(tree.exists(std::string(r.folder) + "/" + f)) << f;
        for (const char *f : r.failed)
            EXPECT_FALSE(tree.exists(std::string(r.folder) + "/" + f)) << f;
        if (!r.make_folder) {
            EXPECT_FALSE(tree.exists(r.folder));
        }
    }
}

} // namespace
