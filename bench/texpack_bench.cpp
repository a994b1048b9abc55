// Texture packs: CityHash64 over 1 MiB and 16 KiB buffers beside memcpy of
// the same buffers (GB/s), and a 2048 x 2048 pack PNG loaded through the
// workers' path beside a bare libpng simplified-API read of the same file.
// Run with --benchmark_repetitions=N for medians.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "main/file_io.h"
#include "textures/texpack.h"
#include "textures/texpack_hash.h"
#include "textures/texpack_internal.h"
#include "textures/texpack_testing.h"

namespace {

// Measures hashing and texture pack loading, each beside a plain baseline. The bytes come from a
// generator with a fixed seed, so the hash and memcpy runs get the same data for the same size.
// The two PNG benchmarks share one temporary pack, built on first use, which also resets the
// texture code and starts it on that folder. The worker benchmark then drives the shared texpack
// state under its lock, while the libpng one needs only the path of the file.
std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> b(n);
    uint32_t x = 12345;
    for (uint8_t &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

void BM_CityHash64(benchmark::State &state) {
    std::vector<uint8_t> b = buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(CityHash64(b.data(), b.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CityHash64)->Arg(16 << 10)->Arg(1 << 20);

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> b = buffer(static_cast<size_t>(state.range(0))), to(b.size());
    for (auto _ : state) {
        std::memcpy(to.data(), b.data(), b.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as seen, so the memcpy cannot be dropped as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(16 << 10)->Arg(1 << 20);

// Must equal the hash field in the file name that Pack writes, 0000000000005EED, as the worker
// benchmark requests the texture by this key.
constexpr uint64_t kHash = 0x5EED;

// One 2048 x 2048 pack made once for the process.
struct Pack {
    std::string root, folder, file;
    ~Pack() { std::filesystem::remove_all(root); }
    Pack() {
        char templ[] = "/tmp/kordyn-texpack-bench-XXXXXX";
        root = mkdtemp(templ) ? templ : "/tmp";
        dumpmaker::PackImage f;
        f.name = "tex1_2048x2048_0000000000005EED_0.png";
        f.png.width = f.png.height = 2048;
        f.png.rgba.resize(size_t{2048} * 2048 * 4);
        for (size_t i = 0; i < f.png.rgba.size(); i++)
            f.png.rgba[i] = static_cast<uint8_t>((i * 7) ^ (i >> 13));
        dumpmaker::PackTree t;
        t.name = "bench";
        t.files = {f};
        std::string error;
        folder = dumpmaker::write_pack(root, t, &error);
        // The two are joined without a separator, so the folder must already end in one.
        file = folder + f.name;
        texpack_test_reset();
        std::fprintf(stderr, "bench: ");
        texpack_load_pack(folder.c_str());
        texpack_startup();
    }
};
// Built on the first call and kept until exit. Both callers call it before their timing loop, so
// making the PNG is not measured.
Pack &pack() {
    static Pack p;
    return p;
}

// The workers' path: read, decode with the row flip, store; evicted again
// (under the lock) before the next round.
void BM_PackLoadThroughWorker(benchmark::State &state) {
    pack();
    TexpackState &s = texpack_state();
    for (auto _ : state) {
        {
            // The block ends before the wait for idle, so the lock is free while the workers run.
            std::lock_guard<std::mutex> hold(s.lock);
            PackTexture &t = s.textures[kHash];
            t.state = 0;
            // Swapping with an empty vector gives the memory back, where clear() would keep the
            // capacity and spare later rounds the allocation.
            std::vector<uint8_t>().swap(t.pixels);
            texpack_request_load(s, kHash);
        }
        texpack_test_wait_idle();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2048 * 2048);
}
// The work happens on other threads, so the calling thread's CPU time would miss it; wall time is
// used instead.
BENCHMARK(BM_PackLoadThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLibpngRead(benchmark::State &state) {
    const std::string file = pack().file;
    for (auto _ : state) {
        std::vector<uint8_t> bytes;
        read_file_bytes(file.c_str(), UINT64_MAX, true, &bytes);
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
        // Set after the header is read, because that call fills in the file's own format; this
        // asks libpng to convert to 8-bit RGBA.
        image.format = PNG_FORMAT_RGBA;
        std::vector<uint8_t> px(size_t{image.width} * image.height * 4);
        // A negative stride stores the bottom row first, the same flip as the workers' path. For a
        // width of 2048 it is -8192.
        png_image_finish_read(&image, nullptr, px.data(), -static_cast<png_int_32>(image.width * 4), nullptr);
        benchmark::DoNotOptimize(px.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2048 * 2048);
}
BENCHMARK(BM_BareLibpngRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
