// The whole-texture decode on the GPU worker pool: which textures go to the
// pool, seen in the pool's own job generation, and that the pool's image is
// the one-thread image, texel for texel. The pool's size is fixed for a
// process, so each size runs in a child.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/pica/gpu_pool.h"
#include "gpu/pica/pica_texture.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"

namespace {

constexpr uint32_t kTex = 0x14400000; // FCRAM
constexpr uint32_t kSentinel = 0xDEADBEEFu;
constexpr size_t kGuard = 16; // words past the image that nothing may write

struct Row {
    uint32_t format, width, height;
    bool pool; // decoded by the pool when it has more than one thread
};

// 16384 texels and up with sides that are multiples of 8 go to the pool;
// tile rows that no slice count divides, one tile column, one tile row.
std::vector<Row> rows() {
    std::vector<Row> out;
    const struct {
        uint32_t width, height;
        bool pool;
    } sizes[] = {{128, 128, true}, {120, 128, false}, {256, 256, true}, {256, 64, true},  {64, 256, true},
                 {200, 96, true},  {96, 200, true},   {136, 248, true}, {16, 1024, true}, {2040, 8, false},
                 {8, 256, false},  {256, 8, false},   {64, 255, false}};
    for (uint32_t format = 0; format < kPicaTexFormatCount; ++format)
        for (const auto &s : sizes)
            out.push_back({format, s.width, s.height, s.pool});
    // The per-texel path, whatever the size.
    out.push_back({3, 130, 130, false});
    out.push_back({14, 128, 128, false});
    out.push_back({15, 256, 256, false});
    return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// The one-thread image: the tile decoder as slice 0 of 1, or the per-texel
// fetch where the tile decoder does not apply.
std::vector<PicaTexel> one_thread(const Row &row) {
    std::vector<PicaTexel> out(size_t(row.width) * row.height);
    if (row.width % 8 == 0 && row.height % 8 == 0 && row.format < kPicaTexFormatCount) {
        pica_decode_tiles(guest_base + kTex, row.format, row.width, row.height, out.data(), 0, 1);
        return out;
    }
    for (uint32_t r = 0; r < row.height; ++r)
        for (uint32_t c = 0; c < row.width; ++c)
            out[size_t(r) * row.width + c] = pica_texel_fetch(kTex, row.format, row.width, c, row.height - 1 - r);
    return out;
}

std::string describe(const Row &row) {
    return "format " + std::to_string(row.format) + " " + std::to_string(row.width) + "x" +
           std::to_string(row.height);
}

// An empty text when every row went where it should and matched.
std::string decode_rows(int threads) {
    uint32_t seed = 7;
    for (const Row &row : rows()) {
        uint64_t padded = pica_texture_bytes(row.format, (row.width + 7) & ~7u, (row.height + 7) & ~7u);
        std::vector<uint8_t> bytes = random_bytes(padded ? padded : 64, seed++);
        std::memcpy(guest_base + kTex, bytes.data(), bytes.size());
        std::vector<PicaTexel> want = one_thread(row);
        std::vector<PicaTexel> got(want.size() + kGuard, kSentinel);
        uint32_t before = gpu_pool_generation();
        pica_texture_decode(kTex, row.format, row.width, row.height, got.data());
        uint32_t jobs = gpu_pool_generation() - before;
        uint32_t want_jobs = row.pool && threads > 1 ? 1 : 0;
        if (jobs != want_jobs)
            return describe(row) + ": " + std::to_string(jobs) + " pool jobs, expected " +
                   std::to_string(want_jobs);
        for (size_t i = 0; i < want.size(); ++i)
            if (got[i] != want[i]) {
                char text[96];
                std::snprintf(text, sizeof text, ": row %zu column %zu is %08x, one thread gives %08x",
                              i / row.width, i % row.width, got[i], want[i]);
                return describe(row) + text;
            }
        for (size_t i = want.size(); i < got.size(); ++i)
            if (got[i] != kSentinel)
                return describe(row) + ": a texel written past the image";
    }
    return "";
}

[[noreturn]] void pool_child(const char *value, int want) {
    env_switch_test_override("TRV_GPU_THREADS", value);
    std::string problem;
    if (guest_memory_reserve() != 0)
        problem = "no guest memory";
    else if (gpu_pool_threads() != want)
        problem = "pool of " + std::to_string(gpu_pool_threads());
    else
        problem = decode_rows(want);
    std::fprintf(stderr, "%s\n", problem.empty() ? "decodes ok" : problem.c_str());
    std::fflush(stderr);
    std::_Exit(problem.empty() ? 0 : 1);
}

TEST(PicaTexturePool, LargeTexturesGoToThePoolWithTheOneThreadImage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *value;
        int want;
    } pools[] = {{"1", 1}, {"2", 2}, {"3", 3}, {"8", 8}};
    for (const auto &p : pools) {
        SCOPED_TRACE(std::string("TRV_GPU_THREADS=") + p.value);
        EXPECT_EXIT(pool_child(p.value, p.want), testing::ExitedWithCode(0), "decodes ok");
    }
}

} // namespace
