/*
 * Rewrites one in-memory file on each call and returns its /proc path, so the contents last only
 * until the next call.
 */
#include "fuzz_file.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

const char *fuzz_file(const uint8_t *data, size_t size) {
    static int fd = -1;
    static char path[64];
    if (fd < 0) {
        fd = memfd_create("kordyn-fuzz", 0);
        if (fd < 0)
            std::abort();
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    // Truncating first keeps a longer previous input's tail out.
    if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != ssize_t(size)))
        std::abort();
    return path;
}
