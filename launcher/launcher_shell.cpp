// Fixed shell commands through the launcher's child starter.
#include "launcher/launcher_shell.h"

#include <cerrno>
#include <unistd.h>

#include "launcher/launcher_child.h"

namespace {
// A dialog answers with one path; more than this is not a path.
constexpr size_t kMaxOutput = 1 << 20;
} // namespace

int launcher_shell_status(const char *command) {
    ChildProcess child;
    if (!launcher_spawn({"/bin/sh", "-c", command}, "", false, "", true, &child))
        return -1;
    int status = launcher_wait_child(child.pid);
    launcher_reap_child(&child);
    return status < 0 ? -1 : status;
}

std::string launcher_shell_output(const char *command) {
    ChildProcess child;
    if (!launcher_spawn({"/bin/sh", "-c", command}, "", true, "", true, &child))
        return std::string();
    std::string out;
    char piece[4095];
    for (;;) {
        ssize_t got = ::read(child.out_fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Read on past the cap so that the dialog is never left blocked.
        if (out.size() < kMaxOutput)
            out.append(piece, static_cast<size_t>(got));
    }
    launcher_reap_child(&child);
    return out;
}
