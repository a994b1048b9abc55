// Game mods that replace the ExHeader and the code, and patch the code, at
// start on the main thread, before the code reaches guest memory.
#include "services/code_mods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "services/mods.h"
#include "services/patch_apply.h"

namespace {

// The start's code image: a code that grows past it would not fit the guest
// layout the ExHeader checks gave.
constexpr uint64_t kCodeAreaLimit = uint64_t(32) << 20;
constexpr size_t kExHeaderMinimum = 512;

struct PatchFile {
    std::string path;
    bool bps;
};

const PatchFile kPatchRows[] = {
    {"exefs/code.ips", false},
    {"exefs/code.bps", true},
    {"code.ips", false},
    {"code.bps", true},
};

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int does_not_fit(const std::string &path) {
    std::fprintf(stderr, "kd: %s does not fit the game's code\n", path.c_str());
    return -1;
}

// 1 with the area and the new size set, 0 when no mod has a code.bin, -1
// after its line.
int replace_code(const std::vector<std::string> &mods, uint32_t code_size, uint32_t limit,
                 std::vector<uint8_t> &area, uint64_t &new_size) {
    for (const std::string &root : mods) {
        for (const char *name : {"exefs/code.bin", "code.bin"}) {
            std::string path = root + name;
            struct stat st;
            // Refused before it is read: it brings its own size.
            const uint64_t room = limit > code_size ? limit - code_size : 0;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) + room > kCodeAreaLimit)
                return does_not_fit(path);
            std::vector<uint8_t> bytes;
            if (mods_read_file(path, bytes) != FileRead::ok)
                continue;
            if (bytes.size() + room > kCodeAreaLimit)
                return does_not_fit(path);
            std::fprintf(stderr, "kd: code.bin from %s (%zu bytes)\n", root.c_str(), bytes.size());
            new_size = bytes.size();
            bytes.resize(bytes.size() + room, 0);
            area = std::move(bytes);
            return 1;
        }
    }
    return 0;
}

int apply_code(uint8_t **code, uint32_t *size, uint32_t limit) {
    const std::vector<std::string> &mods = mods_active_list();
    if (mods.empty())
        return 0;
    std::vector<uint8_t> area(*code, *code + limit);
    uint64_t new_size = *size;
    const int replaced = replace_code(mods, *size, limit, area, new_size);
    if (replaced < 0)
        return -1;

    std::vector<PatchFile> patches;
    for (auto it = mods.rbegin(); it != mods.rend(); ++it)
        for (const PatchFile &row : kPatchRows)
            if (exists(*it + row.path)) {
                patches.push_back({*it + row.path, row.bps});
                break;
            }
    std::stable_partition(patches.begin(), patches.end(), [](const PatchFile &p) { return p.bps; });
    size_t applied = 0;
    for (const PatchFile &p : patches) {
        std::vector<uint8_t> bytes;
        const FileRead read = mods_read_file(p.path, bytes);
        // Not a file at all (its own line said so): the start goes on
        // without it, as without a mod that has no patch.
        if (read == FileRead::not_regular)
            continue;
        if (read != FileRead::ok)
            return does_not_fit(p.path);
        const bool fits = p.bps ? patch_apply_bps(bytes, area) : patch_apply_ips(bytes, area);
        if (!fits || area.size() > kCodeAreaLimit)
            return does_not_fit(p.path);
        std::fprintf(stderr, "kd: code patched by %s\n", p.path.c_str());
        applied++;
    }
    if (applied > 0)
        new_size = area.size();
    if (applied == 0 && replaced == 0)
        return 0;

    auto *block = static_cast<uint8_t *>(std::malloc(area.empty() ? 1 : area.size()));
    if (!block)
        return -1;
    if (!area.empty())
        std::memcpy(block, area.data(), area.size());
    std::free(*code);
    *code = block;
    *size = uint32_t(new_size);
    return 1;
}

} // namespace

int mods_exheader_override(uint8_t *exheader, size_t n) {
    for (const std::string &root : mods_active_list()) {
        std::vector<uint8_t> bytes;
        // Only the first n bytes are ever used: a larger file is not read on.
        if (mods_read_file(root + "exheader.bin", bytes, n, false) != FileRead::ok || bytes.size() < kExHeaderMinimum)
            continue;
        std::memcpy(exheader, bytes.data(), std::min(n, bytes.size()));
        std::fprintf(stderr, "kd: exheader from %s\n", root.c_str());
        return 1;
    }
    return 0;
}

int mods_apply_code(uint8_t **code, uint32_t *size, uint32_t limit) {
    try {
        return apply_code(code, size, limit);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
