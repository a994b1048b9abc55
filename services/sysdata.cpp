#include "services/sysdata.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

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
        if (s.folder_overridden)
            return s.folder;
    }
    char *base = SDL_GetBasePath();
    std::string folder = base ? base : "";
    SDL_free(base);
    return folder;
}

bool readable(const char *path) {
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

} // namespace

int sysdata_path(const char *name, char *out, size_t size) {
    std::snprintf(out, size, "user/sysdata/%s", name);
    if (readable(out))
        return 1;
    std::string folder = program_folder();
    std::snprintf(out, size, "%ssysdata/%s", folder.c_str(), name);
    return readable(out) ? 1 : 0;
}

uint8_t *read_whole_file(const char *path, uint64_t *size) {
    *size = 0;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    uint8_t *data = nullptr;
    long length = -1;
    if (std::fseek(f, 0, SEEK_END) == 0)
        length = std::ftell(f);
    if (length > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(length)));
        if (data && std::fread(data, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
            std::free(data);
            data = nullptr;
        }
    }
    std::fclose(f);
    if (data)
        *size = static_cast<uint64_t>(length);
    return data;
}

void sysdata_test_set_program_folder(const char *folder) {
    SysdataState &s = sysdata();
    std::lock_guard<std::mutex> lock(s.lock);
    s.folder_overridden = folder != nullptr;
    std::snprintf(s.folder, sizeof s.folder, "%s", folder ? folder : "");
}
