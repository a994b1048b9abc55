/*
 * Reads files up to a byte limit, writes whole buffers and syncs folders, on plain POSIX
 * descriptors. Both public readers share one template, which opens through open_regular_file,
 * fills the container in a loop and clears it again on failure. A descriptor from
 * open_regular_file belongs to the caller, who must close it; the template does so on each path
 * after a successful open.
 */
#include "main/file_io.h"

#include <cerrno>
#include <new>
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
        // A short count tells the caller of the failure; there is no other error result.
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}

int open_regular_file(const char *path, uint64_t *size, FileRead *why) {
    if (!path || !path[0]) {
        *why = FileRead::cannot_open;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = FileRead::cannot_open;
        return -1;
    }
    struct stat st {};
    // Checked on the open descriptor rather than the path, so the file that was checked is the
    // file that gets read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = FileRead::not_regular;
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    *why = FileRead::ok;
    return fd;
}

namespace {

// True when the descriptor has at least one more byte: a file that grew
// past the limit while it was read.
bool has_more(int fd) {
    char extra;
    ssize_t n;
    do
        n = read(fd, &extra, 1);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

// One body for both readers: the size fstat gave in one read, then on in
// pieces, since /proc and /sys files say 0 bytes and a file may grow.
template <typename Bytes>
FileRead read_regular(const char *path, uint64_t max_bytes, bool whole, Bytes *out) {
    constexpr size_t kPiece = 16384;
    out->clear();
    uint64_t size = 0;
    FileRead why;
    int fd = open_regular_file(path, &size, &why);
    if (fd < 0)
        return why;
    if (whole && size > max_bytes) {
        close(fd);
        return FileRead::too_large;
    }
    FileRead result = FileRead::ok;
    size_t done = 0;
    try {
        out->resize(static_cast<size_t>(size < max_bytes ? size : max_bytes));
        for (;;) {
            // The buffer is full but the end has not been seen, so it grows. With a stated size of
            // 100 and a limit of 4095, 100 bytes are read, the buffer grows by 3995, the next read
            // returns 0 and the final resize cuts it back to 100. A stated size of 0 starts here
            // at once.
            if (done == out->size()) {
                if (done >= max_bytes)
                    break;
                const uint64_t left = max_bytes - done;
                out->resize(done + static_cast<size_t>(left < kPiece ? left : kPiece));
            }
            ssize_t n = read(fd, out->data() + done, out->size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result = FileRead::read_error;
                break;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
    } catch (const std::bad_alloc &) {
        // Running out of memory counts as too large; control goes on below, so the descriptor is
        // still closed.
        result = FileRead::too_large;
    }
    out->resize(done);
    // A file that grew past the limit while it was read.
    if (result == FileRead::ok && whole && done == max_bytes && has_more(fd))
        result = FileRead::too_large;
    close(fd);
    if (result != FileRead::ok)
        out->clear();
    return result;
}

} // namespace

FileRead read_small_file(const char *path, size_t max_bytes, bool whole, std::string *out) {
    return read_regular(path, max_bytes, whole, out);
}

FileRead read_file_bytes(const char *path, uint64_t max_bytes, bool whole, std::vector<uint8_t> *out) {
    return read_regular(path, max_bytes, whole, out);
}

void sync_folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}
