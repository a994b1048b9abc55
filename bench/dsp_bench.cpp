// One DSP audio frame with 24 busy voices (PCM16 stereo, PCM8 mono and
// DSP-ADPCM; rates 0.5 to 2.0; gains on all three buses, ramping every frame)
// beside an all-idle frame, against the frame's budget of 160/32728 s on one
// core. The "pct_of_budget" counter is the share of that budget one frame takes.
//
// With "--frames N" it runs N busy frames and exits, for an instruction count:
//   valgrind --tool=callgrind --toggle-collect=dsp_frame build/bench/bench_dsp --frames 1000
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "kernel/guest_memory.h"
#include "services/dsp.h"
#include "services/dsp_testing.h"

namespace {

constexpr uint32_t kSamples = 0x14100000; // FCRAM
constexpr uint32_t kLength = 32768;       // samples per looping buffer
constexpr double kBudget = 160.0 / 32728.0; // seconds per frame

void fill_samples() {
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kLength * 4; i++)
        guest_base[kSamples + i] = static_cast<uint8_t>(rng());
}

// Running, with no game event (no pacing) and either 24 busy voices or none.
void scene(bool busy) {
    dsp_test_reset(nullptr);
    DspState &s = dsp_state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.running = 1;
    s.output_started = true;
    s.aux_volume[0] = 0.5f;
    s.aux_volume[1] = 0.25f;
    if (!busy)
        return;
    for (int i = 0; i < kDspVoices; i++) {
        DspVoice &v = s.voice[i];
        v.enabled = 1;
        v.rate = 0.5f + 1.5f * static_cast<float>(i) / (kDspVoices - 1);
        DspBuffer b{};
        b.length = kLength;
        b.address = kSamples;
        b.id = 1;
        b.looping = 1;
        b.from_queue = 1;
        b.adpcm_valid = 1;
        switch (i % 3) {
        case 0: b.format = kDspPcm16; b.channels = 2; break;
        case 1: b.format = kDspPcm8; b.channels = 1; break;
        default: b.format = kDspAdpcm; b.channels = 1; break;
        }
        for (int c = 0; c < 16; c++)
            v.coefs[c] = static_cast<int16_t>(c % 2 ? -900 : 1700);
        dsp_queue_buffer(v, b);
        for (int bus = 0; bus < 3; bus++)
            for (int c = 0; c < 4; c++)
                v.gain[bus][c] = 0.1f * static_cast<float>(1 + c + bus);
    }
}

// Every bus ramps towards new gains in every frame.
void ramps_on() {
    for (DspVoice &v : dsp_state().voice)
        for (int bus = 0; bus < 3; bus++) {
            v.ramping[bus] = 1;
            v.gain_prev[bus][0] = 0.05f;
        }
}

void run_frames(benchmark::State &state, bool busy) {
    if (guest_memory_reserve() != 0) {
        state.SkipWithError("no guest space");
        return;
    }
    fill_samples();
    scene(busy);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (busy)
            ramps_on();
        dsp_frame();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["pct_of_budget"] = seconds / static_cast<double>(state.iterations()) / kBudget * 100.0;
}

void BM_DspFrame24Voices(benchmark::State &state) { run_frames(state, true); }
void BM_DspFrameIdle(benchmark::State &state) { run_frames(state, false); }

// The budget itself, as the row the others are read against.
void BM_FrameBudget(benchmark::State &state) {
    for (auto _ : state)
        state.SetIterationTime(kBudget);
    state.counters["pct_of_budget"] = 100.0;
}

} // namespace

BENCHMARK(BM_DspFrame24Voices);
BENCHMARK(BM_DspFrameIdle);
BENCHMARK(BM_FrameBudget)->UseManualTime()->Iterations(100);

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) {
        if (guest_memory_reserve() != 0)
            return 1;
        fill_samples();
        scene(true);
        const long frames = std::strtol(argv[2], nullptr, 10);
        for (long i = 0; i < frames; i++) {
            ramps_on();
            dsp_frame();
        }
        std::printf("%ld busy frames\n", frames);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
