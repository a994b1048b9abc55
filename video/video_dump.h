// The due-time lists of the frame's test dumps and the HDR dump's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A list of seconds "1,1.5" walked once per frame from the first frame that
// asks: each entry in turn, once its seconds have passed.
struct VideoDueList {
    int read = 0;
    double start = 0;
    std::vector<double> times;
    size_t taken = 0;
};

std::vector<double> video_read_times(const char *text);
// Reads text (null: an empty list) on the first call, whose now is time 0;
// true when the next entry is due, and it is counted. One entry a call.
bool video_due_step(VideoDueList *list, const char *text, double now);

struct VideoHdrLevels {
    uint32_t width = 0, height = 0;
    int bgra = 0;
    float paper = 0, peak = 0, knee = 0, desat = 0;
    int mode = 0;
};

std::string video_hdr_dump_text(const VideoHdrLevels &levels);
// Through "<path>.tmp": write, fsync, rename; false when any step fails.
bool video_write_file_replacing(const std::string &path, const void *data, size_t size);
// "hdr_dump_<number>_game.rgba", "..._ui.rgba" (width x height x 4 bytes each,
// game then interface in pixels) and "hdr_dump_<number>.txt" under folder;
// a file that cannot be written is skipped with a "video: failed" line each.
// The "video: HDR inputs written" line only when all three were written.
void video_hdr_dump_write(const std::string &folder, int number, const uint8_t *pixels,
                          const VideoHdrLevels &levels);
