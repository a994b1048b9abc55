// The texture-pack list on a large user folder (300 packs, 30,000 images)
// beside a bare recursive readdir walk that counts the same files. The
// overlay builds the list afresh on its scan thread; nothing is cached.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <string>

#include "dumpmaker.h"
#include "services/mods.h"

namespace {

// Both benchmarks read one pack tree on disk: the first to run has setup build it, the other finds
// it ready, and main deletes it after the run. Each pass checks its result against the constants,
// 300 packs for the list and 300 * 50 * 2 = 30,000 images for the walk.
constexpr int kPacks = 300;
constexpr unsigned kImagesPerFolder = 50; // in the pack and in its "hd/"

std::string &tree() {
    static std::string path;
    return path;
}

// The path is stored in tree() only as the last step, so a non-empty tree() means the whole tree
// was written and the mod roots are set.
bool setup() {
    if (!tree().empty())
        return true;
    char folder[] = "/tmp/kd_mods_benchXXXXXX";
    // mkdtemp replaces the X's in place, so folder must be a writable array and holds the real
    // path from here on.
    if (!mkdtemp(folder))
        return false;
    std::string user = std::string(folder) + "/user";
    std::string packs = user + "/mods/textures";
    for (int i = 0; i < kPacks; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "pack_%03d", i);
        dumpmaker::PackTree p;
        p.name = name;
        p.images = kImagesPerFolder;
        std::string error;
        if (dumpmaker::write_pack(packs, p, &error).empty())
            return false;
        // A second write puts 50 more images in a subfolder such as "pack_000/hd". The list must
        // still report 300 entries, so these subfolders must not count as packs.
        p.name = std::string(name) + "/hd";
        if (dumpmaker::write_pack(packs, p, &error).empty())
            return false;
    }
    // The root passed below is "user/kd/..", which the system resolves only if kd exists.
    std::filesystem::create_directories(user + "/kd");
    mods_set_roots((user + "/kd/..").c_str(), (user + "/kd/settings.ini").c_str(), "");
    tree() = folder;
    return true;
}

size_t bare_walk(const std::string &folder) {
    DIR *d = opendir(folder.c_str());
    if (!d)
        return 0;
    size_t count = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // The type comes from the directory entry itself, which spares a stat per file. Symbolic
        // links match neither branch and are not counted.
        if (e->d_type == DT_DIR) {
            count += bare_walk(folder + "/" + e->d_name);
        } else if (e->d_type == DT_REG) {
            size_t n = std::strlen(e->d_name);
            // The length test keeps the pointer inside the name for short names; the result adds 0
            // or 1.
            count += n > 4 && std::strcmp(e->d_name + n - 4, ".png") == 0;
        }
    }
    closedir(d);
    return count;
}

void BM_PackList(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("cannot write the pack tree");
        return;
    }
    for (auto _ : state) {
        std::vector<ModListEntry> list = mods_pack_list();
        if (list.size() != kPacks)
            state.SkipWithError("wrong pack count");
        benchmark::DoNotOptimize(list.data());
    }
}

void BM_BareWalk(benchmark::State &state) {
    if (!setup()) {
        state.SkipWithError("cannot write the pack tree");
        return;
    }
    for (auto _ : state) {
        size_t n = bare_walk(tree() + "/user/mods/textures");
        if (n != size_t(kPacks) * kImagesPerFolder * 2)
            state.SkipWithError("wrong file count");
        benchmark::DoNotOptimize(n);
    }
}

BENCHMARK(BM_PackList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!tree().empty()) {
        // With an error code, a failed removal does not throw.
        std::error_code ec;
        std::filesystem::remove_all(tree(), ec);
    }
    return 0;
}
