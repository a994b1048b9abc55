/*
 * Serves test output in two ways: it walks a list of due times frame by frame, and it writes the
 * files of an HDR dump. The caller keeps one VideoDueList between frames; its first step parses
 * the text and fixes time 0, and later steps only compare and count. A dump turns its levels into
 * text, then sends three parts through one replacing writer, which reports success only after the
 * rename.
 */
#include "video/video_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "main/ini.h"

std::vector<double> video_read_times(const char *text) {
    std::vector<double> out;
    std::string item;
    for (const char *p = text;; ++p) {
        // The closing null ends the last item just as a comma does. An empty or refused item takes
        // no place, so "1,,2" gives two entries.
        if (*p == ',' || *p == '\0') {
            double v = 0;
            if (!item.empty() && ini_parse_number(item.c_str(), &v))
                out.push_back(v);
            item.clear();
            if (*p == '\0')
                break;
        } else {
            item.push_back(*p);
        }
    }
    return out;
}

bool video_due_step(VideoDueList *list, const char *text, double now) {
    if (!list->read) {
        list->read = 1;
        list->start = now;
        if (text)
            list->times = video_read_times(text);
    }
    // Entries keep their text order: in "3,1" the 1 waits behind the 3 and comes due on the call
    // after it.
    if (list->taken >= list->times.size() || now - list->start < list->times[list->taken])
        return false;
    ++list->taken;
    return true;
}

std::string video_hdr_dump_text(const VideoHdrLevels &l) {
    char text[256];
    std::snprintf(text, sizeof text, "width %u\nheight %u\nbgra %d\npaper %.1f\npeak %.1f\nknee %.3f\ndesat %.3f\nmode %d\n",
                  l.width, l.height, l.bgra, static_cast<double>(l.paper), static_cast<double>(l.peak),
                  static_cast<double>(l.knee), static_cast<double>(l.desat), l.mode);
    return text;
}

bool video_write_file_replacing(const std::string &path, const void *data, size_t size) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = size;
    bool ok = true;
    while (ok && left > 0) {
        // A write may take only part of the data, so the loop goes on from the rest; a result of 0
        // counts as failure, or it could spin.
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ok = false;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());
    return false;
}

void video_hdr_dump_write(const std::string &folder, int number, const uint8_t *pixels,
                          const VideoHdrLevels &levels) {
    std::string base = folder.empty() ? std::string() : folder + "/";
    base += "hdr_dump_" + std::to_string(number);
    // Widened before multiplying: 1920 x 1080 gives 8294400 bytes an image, and pixels must hold
    // two.
    size_t bytes = static_cast<size_t>(levels.width) * levels.height * 4;
    std::string text = video_hdr_dump_text(levels);
    struct Part {
        std::string path;
        const void *data;
        size_t size;
    };
    const Part parts[] = {{base + "_game.rgba", pixels, bytes},
                          {base + "_ui.rgba", pixels + bytes, bytes},
                          {base + ".txt", text.data(), text.size()}};
    bool all = true;
    for (const Part &p : parts) {
        if (!video_write_file_replacing(p.path, p.data, p.size)) {
            std::fprintf(stderr, "video: failed to write the HDR input %s\n", p.path.c_str());
            all = false;
        }
    }
    if (all)
        std::fprintf(stderr, "video: HDR inputs written to hdr_dump_%d_*\n", number);
}
