// SDL's audio callback taking one 512-frame buffer from the ring (with the
// volume applied) beside a plain copy of the same 2048 bytes, its floor; and
// one DSP frame's 160 frames going into the ring.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "services/audio_out.h"
#include "services/audio_out_testing.h"

namespace {

void fill_frame(int16_t *samples) {
    for (int k = 0; k < 320; k++)
        samples[k] = static_cast<int16_t>(k * 211 - 30000);
}

void BM_AudioCallback512(benchmark::State &state) {
    audio_out_test_reset();
    audio_out_test_open_ring();
    dsp_set_volume(0.8f);
    int16_t frame[320];
    fill_frame(frame);
    std::vector<uint8_t> stream(2048);
    for (int i = 0; i < 20; i++)
        audio_output_frame(frame);
    AudioRing &ring = audio_out_test_ring();
    for (auto _ : state) {
        audio_callback(nullptr, stream.data(), 2048);
        benchmark::DoNotOptimize(stream.data());
        // The same 512 frames again, without an empty ring in between.
        ring.read_count.store(ring.read_count.load() - 512);
    }
    audio_out_test_reset();
}

void BM_CopyOf2048Bytes(benchmark::State &state) {
    std::vector<uint8_t> from(2048, 7), to(2048);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), 2048);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

void BM_AudioFrameIntoTheRing(benchmark::State &state) {
    audio_out_test_reset();
    audio_out_test_open_ring();
    int16_t frame[320];
    fill_frame(frame);
    for (auto _ : state) {
        audio_output_frame(frame);
        if (audio_ring_fill() > 16000)
            audio_ring_flush();
    }
    audio_out_test_reset();
}

BENCHMARK(BM_AudioCallback512);
BENCHMARK(BM_CopyOf2048Bytes);
BENCHMARK(BM_AudioFrameIntoTheRing);

} // namespace

BENCHMARK_MAIN();
