/*
 * Runs an Xvfb server as a child process for one object's lifetime and turns its framebuffer file
 * into a picture. The constructor makes a temporary folder, forks the server and waits on a pipe
 * for the display number. That number is stored last, so an empty display string marks every
 * failed start. Each read loads the file again from the folder and hands its bytes to the XWD
 * parser, which also works on its own. The destructor stops the server before it removes the file
 * and the folder.
 */
#include "support/xvfb_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kdtest {

namespace {

// The caller must have checked that four bytes exist at the offset. Going through uint8_t keeps
// bytes of 0x80 and above from being sign-extended into the higher bits.
uint32_t be32(const std::string &b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 | static_cast<uint8_t>(b[at + 3]);
}

// The channel of a pixel under a mask, to 8 bits.
uint8_t channel(uint32_t pixel, uint32_t mask) {
    // Without this the search for the lowest set bit below would never find one.
    if (mask == 0)
        return 0;
    int shift = 0;
    while (!(mask >> shift & 1))
        ++shift;
    uint32_t max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

} // namespace

Picture read_xwd(const std::string &b) {
    // The header: 25 big-endian words, then the window name, then the colours.
    if (b.size() < 100)
        return {};
    uint32_t header = be32(b, 0), version = be32(b, 4), format = be32(b, 8);
    uint32_t width = be32(b, 16), height = be32(b, 20), byte_order = be32(b, 28);
    uint32_t bpp = be32(b, 44), line = be32(b, 48);
    uint32_t rmask = be32(b, 56), gmask = be32(b, 60), bmask = be32(b, 64), ncolors = be32(b, 76);
    if (version != 7 || format != 2 || (bpp != 32 && bpp != 24) || width == 0 || height == 0 || width > 16384 ||
        height > 16384)
        return {};
    // Summed in 64 bits, so that large header fields cannot wrap round and pass the size check.
    uint64_t start = static_cast<uint64_t>(header) + static_cast<uint64_t>(ncolors) * 12;
    if (start + static_cast<uint64_t>(line) * height > b.size() || line < width * (bpp / 8))
        return {};
    Picture p(static_cast<int>(width), static_cast<int>(height));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t *q = reinterpret_cast<const uint8_t *>(b.data()) + start + static_cast<uint64_t>(y) * line +
                               x * (bpp / 8);
            uint32_t v = 0;
            // With 3 bytes a pixel, byte order 0 shifts them by 0, 8 and 16, and any other value
            // by 16, 8 and 0.
            for (uint32_t i = 0; i < bpp / 8; ++i)
                v |= static_cast<uint32_t>(q[i]) << (byte_order == 0 ? 8 * i : 8 * (bpp / 8 - 1 - i));
            p.set(static_cast<int>(x), static_cast<int>(y), channel(v, rmask), channel(v, gmask), channel(v, bmask));
        }
    return p;
}

XvfbScreen::XvfbScreen(int width, int height) {
    char tmpl[] = "/tmp/kdxvfb.XXXXXX";
    if (!mkdtemp(tmpl)) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = tmpl;
    int fds[2];
    if (pipe(fds) != 0) {
        why_ = "no pipe";
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-fbdir", dir_.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent must drop its write end, or a server that dies early would never show as end of
    // file on the pipe.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        why_ = "no fork";
        return;
    }
    std::string number;
    for (;;) {
        pollfd pf{fds[0], POLLIN, 0};
        // The ten seconds apply to each byte, not to the whole number.
        if (poll(&pf, 1, 10000) <= 0)
            break;
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        why_ = "Xvfb gave no display";
        return;
    }
    display_ = ":" + number;
}

XvfbScreen::~XvfbScreen() {
    if (pid_ > 0) {
        // Waiting after the signal reaps the child and makes sure that it has ended before its
        // file is unlinked.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
        std::string file = dir_ + "/Xvfb_screen0";
        unlink(file.c_str());
        rmdir(dir_.c_str());
    }
}

// A file that cannot be opened gives no bytes, which the parser's length check turns into an empty
// picture.
Picture XvfbScreen::read() const {
    std::ifstream in(dir_ + "/Xvfb_screen0", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return read_xwd(ss.str());
}

} // namespace kdtest
