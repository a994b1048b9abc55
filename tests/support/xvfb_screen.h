// A private X server for one picture test: Xvfb with a screen of the asked
// size whose framebuffer it keeps as an XWD file in a folder of the test's
// own, so that parallel tests never cover each other's windows; the file is
// read back by a small XWD reader written from the format.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/picture.h"

namespace kdtest {

class XvfbScreen {
public:
    // Starts the server; ok() false (with why()) when it could not.
    XvfbScreen(int width, int height);
    ~XvfbScreen();
    XvfbScreen(const XvfbScreen &) = delete;
    XvfbScreen &operator=(const XvfbScreen &) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string &why() const { return why_; }
    // ":N".
    const std::string &display() const { return display_; }
    // The screen as it is now, RGBA rows top first; empty on a read failure.
    Picture read() const;

private:
    pid_t pid_ = -1;
    std::string dir_, display_, why_;
};

// The pixels of an XWD image (ZPixmap, 24 or 32 bits a pixel, either byte
// order), or an empty picture when the bytes are not one.
Picture read_xwd(const std::string &bytes);

} // namespace kdtest
