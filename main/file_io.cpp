#include "main/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

size_t write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}

FileRead read_small_file(const char *path, size_t max_bytes, bool whole, std::string *out) {
    out->clear();
    if (!path || !path[0])
        return FileRead::cannot_open;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return FileRead::cannot_open;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FileRead::not_regular;
    }
    if (whole && static_cast<unsigned long long>(st.st_size) > max_bytes) {
        close(fd);
        return FileRead::too_large;
    }
    // /proc and /sys files say 0 bytes: read until the end either way.
    FileRead result = FileRead::ok;
    char block[16384];
    while (out->size() < max_bytes) {
        size_t want = max_bytes - out->size();
        ssize_t n = read(fd, block, want < sizeof block ? want : sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result = FileRead::read_error;
            break;
        }
        if (n == 0)
            break;
        out->append(block, static_cast<size_t>(n));
    }
    // A file that grew past the limit while it was read.
    if (result == FileRead::ok && whole && out->size() == max_bytes) {
        char extra;
        ssize_t n;
        do
            n = read(fd, &extra, 1);
        while (n < 0 && errno == EINTR);
        if (n > 0)
            result = FileRead::too_large;
    }
    close(fd);
    if (result != FileRead::ok)
        out->clear();
    return result;
}

void sync_folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}
