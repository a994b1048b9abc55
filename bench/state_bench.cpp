// The guest's pause during a quick save (from the pause being reached to the
// resume) with 64 MiB of random heap and a random VRAM, against memcpy of
// the same bytes; the background writer's rate against zlib level 1 on the
// same payload; and a whole quick load of that file (read, inflate, checks
// and the restore). Aim: the pause at most 2x the memcpy plus a few ms.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_clock.h"
#include "kernel/memory_regions.h"
#include "kernel/save_state.h"
#include "kernel/save_state_testing.h"
#include "main/settings.h"

namespace {

constexpr uint32_t kHeap = 0x08000000;
constexpr uint32_t kHeapBytes = 64u << 20;
constexpr uint32_t kVram = 0x1F000000;
constexpr uint32_t kVramBytes = 6u << 20;

std::string g_root;
std::vector<uint8_t> g_payload; // the raw payload of the last save

void fill_random(uint32_t address, uint32_t length, uint32_t seed) {
    std::mt19937_64 rng(seed);
    for (uint32_t i = 0; i + 8 <= length; i += 8) {
        uint64_t v = rng();
        std::memcpy(guest_base + address + i, &v, 8);
    }
}

bool set_up() {
    if (!g_root.empty())
        return true;
    if (guest_memory_reserve() != 0)
        return false;
    kernel_clock_start();
    char folder[] = "/tmp/kordyn-state-bench.XXXXXX";
    if (!mkdtemp(folder))
        return false;
    g_root = folder;
    mkdir((g_root + "/kd").c_str(), 0755);
    settings_load((g_root + "/kd/settings.ini").c_str());
    kernel_region_add(kHeap, kHeapBytes, 3, 5);
    fill_random(kHeap, kHeapBytes, 1);
    fill_random(kVram, kVramBytes, 2);
    return true;
}

void clean_up() {
    std::string path = state_path();
    std::remove(path.c_str());
    rmdir((g_root + "/states").c_str());
    rmdir((g_root + "/kd").c_str());
    rmdir(g_root.c_str());
}

void read_payload() {
    FILE *f = std::fopen(state_path().c_str(), "rb");
    if (!f)
        return;
    std::vector<uint8_t> file;
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        file.insert(file.end(), buf, buf + n);
    std::fclose(f);
    uint64_t raw;
    uint32_t version;
    std::memcpy(&version, file.data() + 8, 4);
    std::memcpy(&raw, file.data() + 16, 8);
    // From version 2 on the header is followed by the payload's CRC-32.
    size_t head = version >= 2 ? 40 : 32;
    g_payload.resize(raw);
    uLongf got = raw;
    if (uncompress(g_payload.data(), &got, file.data() + head, file.size() - head) != Z_OK)
        g_payload.clear();
}

void BM_SavePause(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("no guest memory");
        return;
    }
    int64_t writer_ns = 0;
    for (auto _ : state) {
        state_quick_save();
        state_test_wait_writer();
        state.SetIterationTime(static_cast<double>(state_test_last_pause_ns()) / 1e9);
        writer_ns += state_test_last_writer_ns();
        while (state_take_status()) {
        }
    }
    read_payload();
    state.counters["payload_MiB"] = static_cast<double>(g_payload.size()) / 1048576.0;
    state.counters["writer_MBps"] =
        static_cast<double>(g_payload.size()) * static_cast<double>(state.iterations()) / (writer_ns / 1e9) / 1e6;
}

// A whole quick load of the last save's file, from the call to its status.
void BM_QuickLoad(benchmark::State &state) {
    if (!set_up() || g_payload.empty()) {
        state.SkipWithError("no saved state (run after the save)");
        return;
    }
    for (auto _ : state) {
        state_quick_load();
        const char *status = state_take_status();
        if (!status || std::strcmp(status, "Loaded") != 0) {
            state.SkipWithError(status ? status : "no status");
            return;
        }
    }
}

// The same bytes the pause copies, heap and VRAM.
void BM_MemcpySameBytes(benchmark::State &state) {
    if (!set_up()) {
        state.SkipWithError("no guest memory");
        return;
    }
    std::vector<uint8_t> out(uint64_t(kHeapBytes) + kVramBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), guest_base + kHeap, kHeapBytes);
        std::memcpy(out.data() + kHeapBytes, guest_base + kVram, kVramBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_Zlib1SamePayload(benchmark::State &state) {
    if (g_payload.empty()) {
        state.SkipWithError("no payload (run after the save)");
        return;
    }
    std::vector<uint8_t> out(compressBound(g_payload.size()));
    for (auto _ : state) {
        uLongf n = out.size();
        compress2(out.data(), &n, g_payload.data(), g_payload.size(), 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_payload.size()));
}

BENCHMARK(BM_SavePause)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Zlib1SamePayload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuickLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_root.empty())
        clean_up();
    return 0;
}
