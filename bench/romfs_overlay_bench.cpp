// The RomFS overlay's build at start for a large game (20,000 files in 2,000
// folders) with one mod of 500 files, beside a single read of the same
// metadata tables from the dump: the I/O floor of the walk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "dumpmaker.h"
#include "services/gamefile.h"
#include "services/mods.h"
#include "services/romfs_overlay.h"
#include "support/proc_status.h"
#include "services/romfs_overlay_internal.h"
#include "services/romfs_overlay_testing.h"

namespace {

// Measures building a RomFS overlay and reading through it, each beside plain reads of the dump.
// scene() writes the large dump, its mod and the settings into a temporary folder; read_overlay()
// adds a second, smaller dump and mod there and leaves its overlay installed for the read
// benchmarks. Both keep their result in statics, so the files are made outside the timed loops.
// The loaded mods and the installed overlay are shared by the whole process, which makes the order
// of the benchmarks matter, and main removes the folder at the end.
constexpr int kFolders = 2000, kFilesPerFolder = 10, kModFiles = 500;

struct Scene {
    std::string dump;
    dumpmaker::DumpLayout layout;
    uint64_t tables_at = 0, tables_size = 0; // from the dir hash table to the data
};

// Set as soon as the folder exists, even if the rest of scene() fails, so that main can still
// remove it. An empty path means no folder was made.
std::string &folder_made() {
    static std::string path;
    return path;
}

using kdtest::proc_status_kib;

// Starts the peak again at the current resident size (Linux 4.0 up).
void reset_peak() {
    // If this cannot be opened the old peak stays, and the growth reported later may include
    // earlier work.
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Builds the scene on the first call only. made is set before the work and ok after it, so a
// failed attempt is not repeated and later calls return null too.
const Scene *scene() {
    static Scene s;
    static bool made = false, ok = false;
    if (made)
        return ok ? &s : nullptr;
    made = true;
    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/kd_romfs_benchXXXXXX";
    if (!mkdtemp(folder))
        return nullptr;
    folder_made() = folder;
    dumpmaker::DumpRecipe r;
    r.romfs_files.clear();
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) {
            char path[64];
            std::snprintf(path, sizeof path, "/folder_%04d/file_%02d.bin", d, f);
            // Sizes run from 1 to 64 bytes: folder 9, file 2 gives 65 % 64 = 1, so 2 bytes.
            r.romfs_files.push_back({path, std::vector<uint8_t>(size_t(1 + (d * 7 + f) % 64), uint8_t(f))});
        }
    s.dump = std::string(folder) + "/game.3ds";
    std::string error;
    if (!dumpmaker::write_dump(r, s.dump, &error, &s.layout))
        return nullptr;
    const std::string user = std::string(folder) + "/user";
    dumpmaker::ModTree m;
    m.name = "big";
    // Each mod file gets a folder of its own, up to 499 * 4 = 1996. Odd i names file_03, which the
    // game has; even i names file_10 or above, past the game's last, file_09.
    for (int i = 0; i < kModFiles; ++i) {
        char path[64];
        // Half replace the game's files, half are new.
        std::snprintf(path, sizeof path, "romfs/folder_%04d/file_%02d.bin", i * 4, i % 2 ? 3 : 10 + i);
        m.files.push_back({path, {1, 2, 3}});
    }
    if (dumpmaker::write_mod(user, m, &error).empty())
        return nullptr;
    std::filesystem::create_directories(user + "/kd");
    FILE *f = std::fopen((user + "/kd/settings.ini").c_str(), "w");
    if (!f)
        return nullptr;
    std::fputs("[game_mods]\norder=big\n", f);
    std::fclose(f);
    // The path user/kd/.. resolves to user only because kd was created above. The roots and the
    // settings file must be in place before mods_load.
    mods_set_roots((user + "/kd/..").c_str(), (user + "/kd/settings.ini").c_str(), "");
    mods_load(true);

    GameFile *g = gamefile_open(s.dump.c_str());
    uint8_t head[0x28];
    if (!g || gamefile_read(g, s.layout.romfs_level3_offset, head, sizeof head) != 0)
        return nullptr;
    // Joins four bytes with the lowest first, whatever the host's byte order: 28 01 00 00 gives
    // 0x128.
    auto u32 = [&head](int at) {
        return uint32_t(head[at]) | uint32_t(head[at + 1]) << 8 | uint32_t(head[at + 2]) << 16 |
               uint32_t(head[at + 3]) << 24;
    };
    s.tables_at = s.layout.romfs_level3_offset + u32(0x04);
    // Both header offsets count from the start of level 3, so their difference is the size: tables
    // at 0x28 and data at 0x1000 give 0xFD8 bytes.
    s.tables_size = u32(0x24) - u32(0x04);
    gamefile_close(g);
    ok = true;
    return &s;
}

void BM_OverlayBuild(benchmark::State &state) {
    const Scene *s = scene();
    if (!s) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    long growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0); // free heap pages would hide the build's own
        reset_peak();
        // Taken after the trim and the peak reset, so the high-water mark read after the build can
        // be compared with it.
        const long before = proc_status_kib("VmRSS");
        state.ResumeTiming();
        // The line of each build would flood the output.
        std::fflush(stderr);
        // Points descriptor 2 at /dev/null for the build. The flush before keeps earlier text out
        // of /dev/null, and the one after sends the build's buffered text there before the real
        // stderr returns.
        const int saved = dup(2), null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        int result = romfs_overlay_build(s->dump.c_str(), s->layout.romfs_level3_offset, s->layout.romfs_level3_size);
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(null);
        if (result != 0)
            state.SkipWithError("build failed");
        state.PauseTiming();
        // Keeps the largest growth of all iterations, in KiB: 50,000 before and a peak of 58,192
        // give 8,192, reported as 8 MiB.
        growth = std::max(growth, proc_status_kib("VmHWM") - before);
        romfs_overlay_test_reset();
        // The timer must be running again here, because both the next PauseTiming and the end of
        // the loop stop it.
        state.ResumeTiming();
    }
    state.counters["peak_MiB_above_start"] = double(growth) / 1024.0;
}

void BM_TablesRead(benchmark::State &state) {
    const Scene *s = scene();
    if (!s) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    std::vector<uint8_t> tables(s->tables_size);
    for (auto _ : state) {
        // The open and close are timed as well, since the build is also given only a path.
        GameFile *g = gamefile_open(s->dump.c_str());
        if (!g || gamefile_read(g, s->tables_at, tables.data(), tables.size()) != 0)
            state.SkipWithError("read failed");
        gamefile_close(g);
        benchmark::DoNotOptimize(tables.data());
    }
    state.counters["tables_MiB"] = double(s->tables_size) / (1 << 20);
}

// Reads through an installed overlay beside gamefile_read of the same game
// bytes: a 4 MiB game file, 200 files of 20 bytes (32-byte slots), and two
// 1 MiB mod files.
struct ReadScene {
    std::string dump;
    uint64_t level3 = 0;
    // Image offsets count from the start of the overlay's image, game offsets from the start of
    // level 3. Zero means not found, which works because the image starts with metadata, not file
    // data.
    uint64_t big_image = 0, big_game = 0;     // the 4 MiB file in the image and in level 3
    uint64_t small_image = 0, small_game = 0; // the first small file
    uint64_t m1 = 0, m2 = 0;                  // the mod files in the image
    GameFile *file = nullptr;                 // for the gamefile_read side
};

ReadScene &read_scene() {
    static ReadScene s;
    return s;
}

// Returns the installed overlay, or null on failure, and points out at the shared scene in either
// case. An overlay that was built but has since been reset is built again; a failed attempt is not
// retried.
ModdedRomFS *read_overlay(const ReadScene *&out) {
    ReadScene &s = read_scene();
    static bool made = false, ok = false;
    out = &s;
    if (made && ok && romfs_overlay_installed())
        return romfs_overlay_installed();
    if (made && !ok)
        return nullptr;
    made = true;
    // When a filter runs only the read benchmarks, no folder exists yet. scene() then makes it,
    // along with user/kd and the mod roots that the steps below rely on.
    if (folder_made().empty() && !scene())
        return nullptr;
    dumpmaker::DumpRecipe r;
    r.romfs_files = {{"/big.bin", std::vector<uint8_t>(4 << 20, 0x5A)}};
    for (int i = 0; i < 200; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, "/small/s%03d", i);
        r.romfs_files.push_back({path, std::vector<uint8_t>(20, uint8_t(i))});
    }
    s.dump = folder_made() + "/reads.3ds";
    std::string error;
    dumpmaker::DumpLayout layout;
    if (!dumpmaker::write_dump(r, s.dump, &error, &layout))
        return nullptr;
    const std::string user = folder_made() + "/user";
    dumpmaker::ModTree m;
    m.name = "reads";
    m.files = {{"romfs/m1.bin", std::vector<uint8_t>(1 << 20, 1)}, {"romfs/m2.bin", std::vector<uint8_t>(1 << 20, 2)}};
    if (dumpmaker::write_mod(user, m, &error).empty())
        return nullptr;
    // Mode "w" replaces the settings that scene() wrote, so the order now names this mod, and
    // mods_load has to run again before the build.
    FILE *f = std::fopen((user + "/kd/settings.ini").c_str(), "w");
    if (!f)
        return nullptr;
    std::fputs("[game_mods]\norder=reads\n", f);
    std::fclose(f);
    mods_load(true);
    std::fflush(stderr);
    if (romfs_overlay_build(s.dump.c_str(), layout.romfs_level3_offset, layout.romfs_level3_size) != 0)
        return nullptr;
    ModdedRomFS *o = romfs_overlay_installed();
    s.level3 = layout.romfs_level3_offset;
    for (const auto &[offset, node] : o->data_map) {
        // data_map offsets count from the end of the metadata, so its size is added: 0x2000 of
        // metadata and offset 0x100 give 0x2100.
        const uint64_t at = o->metadata.size() + offset;
        if (node->path == "/big.bin") {
            s.big_image = at;
            s.big_game = node->game_data_offset;
        } else if (node->path == "/small/s000") {
            s.small_image = at;
            s.small_game = node->game_data_offset;
        } else if (node->path == "/m1.bin") {
            s.m1 = at;
        } else if (node->path == "/m2.bin") {
            s.m2 = at;
        }
    }
    s.file = gamefile_open(s.dump.c_str());
    ok = s.file && s.big_image && s.small_image && s.m1 && s.m2;
    return ok ? o : nullptr;
}

void BM_OverlayRead(benchmark::State &state) {
    const ReadScene *s;
    ModdedRomFS *o = read_overlay(s);
    if (!o) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    std::vector<uint8_t> buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(romfs_overlay_read(*o, s->big_image, buffer.size(), buffer.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Calls read_overlay only for the dump and offsets it prepares; the read itself goes straight to
// the file, at the same game bytes as BM_OverlayRead.
void BM_GamefileRead(benchmark::State &state) {
    const ReadScene *s;
    if (!read_overlay(s)) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    std::vector<uint8_t> buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(gamefile_read(s->file, s->level3 + s->big_game, buffer.data(), buffer.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// 4 KiB over about 128 small files.
void BM_OverlayReadSmallFiles(benchmark::State &state) {
    const ReadScene *s;
    ModdedRomFS *o = read_overlay(s);
    if (!o) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(romfs_overlay_read(*o, s->small_image, buffer.size(), buffer.data()));
}

// One contiguous read from the first small file on. The 200 slots of 32 bytes make 6,400 bytes,
// more than the 4,096 read.
void BM_GamefileReadSmallFiles(benchmark::State &state) {
    const ReadScene *s;
    if (!read_overlay(s)) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    std::vector<uint8_t> buffer(4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(gamefile_read(s->file, s->level3 + s->small_game, buffer.data(), buffer.size()));
}

// 4 KiB reads of mod files: one file (its handle stays open) or two in turn
// (each switch opens the other).
void BM_ModFileReads(benchmark::State &state) {
    const ReadScene *s;
    ModdedRomFS *o = read_overlay(s);
    if (!o) {
        state.SkipWithError("cannot make the scene");
        return;
    }
    const bool alternate = state.range(0) != 0;
    std::vector<uint8_t> buffer(4096);
    uint64_t i = 0;
    for (auto _ : state) {
        // Walks the 256 blocks of a 1 MiB file and wraps, so no read crosses the file's end. In
        // turn mode odd i reads the second file: i = 3 reads m2 + 12288.
        const uint64_t at = (alternate && (i & 1) ? s->m2 : s->m1) + (i * 4096) % (1 << 20);
        benchmark::DoNotOptimize(romfs_overlay_read(*o, at, buffer.size(), buffer.data()));
        ++i;
    }
    state.SetLabel(alternate ? "two files in turn" : "one file");
}

// Benchmarks run in the order registered here. The builds come first, while the 500-file mod is
// still the one loaded; read_overlay later swaps it for its own.
BENCHMARK(BM_OverlayBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TablesRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_GamefileRead)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_OverlayReadSmallFiles);
BENCHMARK(BM_GamefileReadSmallFiles);
BENCHMARK(BM_ModFileReads)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The overlay and the dump's handle are released before their files are deleted.
    romfs_overlay_test_reset();
    gamefile_close(read_scene().file);
    if (!folder_made().empty()) {
        std::error_code ec;
        // With an error_code a failed removal is ignored instead of thrown.
        std::filesystem::remove_all(folder_made(), ec);
    }
    return 0;
}
