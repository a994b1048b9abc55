/*
 * Finds system data files and reads whole files into heap buffers. A lookup tries the user's
 * folder first, then the program's, which SDL reports unless an override is set. That override is
 * the only shared state, and its lock is not held while files are opened.
 */
#include "services/sysdata.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "main/file_io.h"

namespace {

struct SysdataState {
    std::mutex lock;
    bool folder_overridden;
    char folder[4096];
};

// Leaked: a detached guest thread may still look a file up while exit() runs.
SysdataState &sysdata() {
    static SysdataState *s = new SysdataState{};
    return *s;
}

std::string program_folder() {
    SysdataState &s = sysdata();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // The returned string is built before the guard lets go, so a concurrent change cannot
        // tear it.
        if (s.folder_overridden)
            return s.folder;
    }
    char *base = SDL_GetBasePath();
    // SDL may return null; the second path is then relative to the working directory.
    std::string folder = base ? base : "";
    SDL_free(base);
    return folder;
}

bool readable(const char *path) {
    std::string nothing;
    return read_small_file(path, 0, false, &nothing) == FileRead::ok;
}

} // namespace

int sysdata_path(const char *name, char *out, size_t size) {
    std::snprintf(out, size, "user/sysdata/%s", name);
    if (readable(out))
        return 1;
    std::string folder = program_folder();
    // No separator is added because the folder already ends in one.
    std::snprintf(out, size, "%ssysdata/%s", folder.c_str(), name);
    return readable(out) ? 1 : 0;
}

uint8_t *read_whole_file(const char *path, uint64_t max_bytes, uint64_t *size, bool *too_large) {
    *size = 0;
    if (too_large)
        *too_large = false;
    std::string bytes;
    FileRead r = read_small_file(path, static_cast<size_t>(max_bytes), true, &bytes);
    if (r == FileRead::too_large && too_large)
        *too_large = true;
    // *size is still 0 on this and every other null return.
    if (r != FileRead::ok || bytes.empty())
        return nullptr;
    auto *data = static_cast<uint8_t *>(std::malloc(bytes.size()));
    if (!data)
        return nullptr;
    std::memcpy(data, bytes.data(), bytes.size());
    *size = bytes.size();
    return data;
}

void sysdata_test_set_program_folder(const char *folder) {
    SysdataState &s = sysdata();
    std::lock_guard<std::mutex> lock(s.lock);
    s.folder_overridden = folder != nullptr;
    std::snprintf(s.folder, sizeof s.folder, "%s", folder ? folder : "");
}
