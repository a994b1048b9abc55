// Stand-in until the host audio output lands: a fixed-period frame clock and
// an output that only records what it is handed.
#include <cstddef>
#include <mutex>
#include <vector>

#include "kernel/kernel_clock.h"
#include "services/audio_out.h"
#include "services/audio_out_testing.h"
#include "services/dsp.h"

namespace {

constexpr size_t kFramesKept = 1024;

struct StubOutput {
    std::mutex lock;
    AudioOutRecord record;
};

// Leaked: the detached frame thread may still hand frames over during exit.
StubOutput &stub() {
    static StubOutput *s = new StubOutput;
    return *s;
}

} // namespace

void dsp_set_volume(float) {}
void dsp_wav_close() {}
uint32_t dsp_underruns() { return 0; }
void dsp_ring_stats() {}

void dsp_thread_main() {
    kernel_helper_thread_begin();
    const int64_t period = 1000000000ll * 160 / 32728;
    int64_t deadline = mono_now_ns();
    for (;;) {
        deadline += period;
        int64_t now = mono_now_ns();
        if (now < deadline)
            sleep_ns(deadline - now);
        else if (now - deadline > 250000000)
            deadline = now;
        dsp_frame();
    }
}

void audio_output_start() {
    std::lock_guard<std::mutex> lock(stub().lock);
    stub().record.starts++;
}

void audio_output_frame(const int16_t *samples) {
    std::lock_guard<std::mutex> lock(stub().lock);
    std::vector<std::vector<int16_t>> &frames = stub().record.frames;
    // The game runs on this stand-in too: keep the newest frames only.
    if (frames.size() >= kFramesKept)
        frames.erase(frames.begin(), frames.begin() + kFramesKept / 2);
    frames.emplace_back(samples, samples + 320);
}

void audio_ring_flush() {
    std::lock_guard<std::mutex> lock(stub().lock);
    stub().record.flushes++;
}

uint32_t audio_ring_fill() { return 0; }
uint32_t audio_ring_read_count() { return 0; }

AudioOutRecord audio_out_test_record() {
    std::lock_guard<std::mutex> lock(stub().lock);
    return stub().record;
}

void audio_out_test_clear() {
    std::lock_guard<std::mutex> lock(stub().lock);
    stub().record = AudioOutRecord{};
}
