// The host audio output: the WAV dump of the DSP's frames and the SDL audio
// device that plays them from the ring.
#include <SDL.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "main/env_switch.h"
#include "main/game_start.h"
#include "services/audio_out.h"
#include "services/audio_out_internal.h"
#include "services/audio_out_testing.h"
#include "services/dsp_internal.h"

namespace {

// Takes each finished DSP frame to two places: a WAV file, when one is asked for, and the ring
// that SDL's callback drains on its own thread. audio_output_start opens both once,
// audio_output_frame feeds them, and dsp_wav_close fills in the file's sizes at the end. The state
// sits in g_out: the file and the start flags belong to the DSP lock, while the callback touches
// just the ring and the atomic volume and so never waits for the DSP.
EnvSwitch s_wav{"TRV_DSP_WAV"};
EnvSwitch s_dummy_test{"TRV_DSP_DUMMY_TEST"};

constexpr int kDeviceBufferFrames = 512;
constexpr uint32_t kFrameBytes = 4;
// A WAV file's sizes are u32: the dump stops growing where they would wrap.
constexpr uint32_t kWavMaxFrames = (0xFFFFFFFFu - 36) / kFrameBytes;

struct AudioOut {
    AudioRing ring;
    std::atomic<uint32_t> device; // SDL's id; 0: not open
    std::atomic<uint32_t> ring_open; // the device is open, or a test opened the ring
    std::atomic<float> volume{1.0f};
    // Under the DSP lock.
    bool started;
    bool sdl_audio;
    bool close_registered;
    std::FILE *wav;
    uint32_t wav_frames;
    void (*tap)(const int16_t *samples); // tests only
};

// Never destroyed: SDL's audio thread and the detached frame clock thread run
// on while exit() does.
constinit AudioOut g_out{};
// A member with a real destructor fails the build here, since exit would then destroy g_out under
// the threads still using it.
static_assert(std::is_trivially_destructible_v<AudioOut>);

// Writes the low byte first, as WAV wants, whatever the host's byte order.
void put32(uint8_t *at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void open_wav(AudioOut &o) {
    const char *path = env_switch_text(s_wav);
    if (!path || !*path)
        return;
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return;
    // The two size fields, at offsets 4 and 40, stay zero until dsp_wav_close knows the length.
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, 2);
    put32(h + 24, kDspSampleRate);
    put32(h + 28, kDspSampleRate * kFrameBytes);
    put16(h + 32, kFrameBytes);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    std::fwrite(h, 1, sizeof h, f);
    o.wav = f;
    o.wav_frames = 0;
    // The flag outlives audio_out_test_reset, so a process that starts the output again still
    // registers the exit handler once.
    if (!o.close_registered) {
        o.close_registered = true;
        std::atexit(dsp_wav_close);
    }
}

// Device names come from the sound system; keep control bytes off the terminal.
void printable(char *text) {
    for (char *c = text; *c; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            *c = '?';
}

extern "C" void alsa_quiet(const char *, int, const char *, int, const char *, ...) {}

// On a machine without a sound card ALSA's library prints a screenful of its
// own lines before SDL gives up; SDL's error says it in one.
void quiet_alsa() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this has to
    // follow SDL's audio start. The dlclose below gives back just this reference.
    void *alsa = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!alsa)
        return;
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
        set(alsa_quiet);
    dlclose(alsa);
}

void open_device(AudioOut &o) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "dsp: SDL audio: %s\n", SDL_GetError());
        return;
    }
    // Set before the device is tried: even if the open fails, the subsystem is up and
    // audio_out_test_reset has to quit it.
    o.sdl_audio = true;
    quiet_alsa();
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(kDspSampleRate);
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = kDeviceBufferFrames;
    want.callback = audio_callback;
    SDL_AudioSpec have{};
    // The last argument allows no changes, so SDL converts to whatever the hardware wants and the
    // callback can rely on 16-bit stereo at the DSP's rate.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) {
        std::fprintf(stderr, "dsp: SDL_OpenAudioDevice: %s\n", SDL_GetError());
        return;
    }
    o.device.store(id);
    o.ring_open.store(1);
    // SDL opens a device paused, so the callback starts only now, with the id and ring_open
    // already stored. It plays silence until the ring reaches its start fill.
    SDL_PauseAudioDevice(id, 0);

    const char *driver = SDL_GetCurrentAudioDriver();
    char *name = nullptr;
    SDL_AudioSpec own{};
    // Asks for the hardware's own format, which may differ from the one in have. SDL allocates the
    // name, hence the SDL_free below; on failure the line is printed without these details.
    const bool known = SDL_GetDefaultAudioInfo(&name, &own, 0) == 0;
    if (name)
        printable(name);
    char device_part[80] = "";
    if (known)
        std::snprintf(device_part, sizeof device_part, " (the device: %d Hz, %d channels)", own.freq, own.channels);
    std::fprintf(stderr, "trv: audio output opened (%d Hz, %d channels, %d-frame buffer; SDL's %s driver) on %s%s\n",
                 have.freq, have.channels, have.samples, driver ? driver : "?",
                 name ? name : "the system's default output", device_part);
    SDL_free(name);
}

} // namespace

float dsp_set_volume(float volume) {
    // A NaN becomes 0, not a NaN in every sample.
    const float v = volume > 1.0f ? 1.0f : volume > 0.0f ? volume : 0.0f;
    g_out.volume.store(v, std::memory_order_relaxed);
    return v;
}

uint32_t dsp_underruns() { return g_out.ring.underruns.load(std::memory_order_relaxed); }

void dsp_ring_stats() {
    if (g_out.device.load() == 0)
        return;
    std::fprintf(stderr, "trv: audio ring fill %u frames, underruns %u, dropped %u\n", audio_ring_count(g_out.ring),
                 dsp_underruns(), g_out.ring.dropped.load(std::memory_order_relaxed));
}

void dsp_wav_close() {
    // The detached frame clock thread may be appending a frame right now.
    std::lock_guard<std::mutex> lock(dsp_state().lock);
    AudioOut &o = g_out;
    if (!o.wav)
        return;
    uint8_t size[4];
    // The RIFF size counts all that follows its own field: the data plus 36 of the 44 header
    // bytes. One frame of 160 samples gives 640 bytes of data and a RIFF size of 676.
    put32(size, o.wav_frames * kFrameBytes + 36);
    std::fseek(o.wav, 4, SEEK_SET);
    std::fwrite(size, 1, 4, o.wav);
    put32(size, o.wav_frames * kFrameBytes);
    std::fseek(o.wav, 40, SEEK_SET);
    std::fwrite(size, 1, 4, o.wav);
    std::fflush(o.wav);
    // fflush hands stdio's buffer to the kernel and fsync then waits for the disk, in that order,
    // or the last bytes would miss the sync.
    fsync(fileno(o.wav));
    std::fclose(o.wav);
    // The null makes a later call, such as the one from atexit, return early, and stops
    // audio_output_frame from writing to a closed file.
    o.wav = nullptr;
}

bool audio_device_open() { return g_out.ring_open.load(std::memory_order_relaxed) != 0; }

void audio_output_start() {
    AudioOut &o = g_out;
    if (o.started)
        return;
    // Set before anything is opened, so a device that fails to open is not tried again on each
    // frame.
    o.started = true;
    open_wav(o);
    // Muting skips the device but not the dump, which is already open. With the test switch set,
    // SDL's dummy driver runs the callback without sound; the variable must be in place before
    // SDL's audio starts.
    if (g_game_start.audio_muted) {
        if (!env_switch_set(s_dummy_test))
            return;
        SDL_setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    open_device(o);
}

void audio_output_frame(const int16_t *samples) {
    AudioOut &o = g_out;
    if (o.tap)
        o.tap(samples);
    // Subtracting on the constant side keeps the check itself from wrapping. The limit of
    // 1073741814 frames is about nine hours of sound.
    if (o.wav && o.wav_frames <= kWavMaxFrames - kDspFrameSamples) {
        const size_t written = std::fwrite(samples, 1, kDspFrameSamples * kFrameBytes, o.wav);
        // Counts what was really written, so after a short write the sizes in the header don't
        // claim a full frame.
        o.wav_frames += static_cast<uint32_t>(written / kFrameBytes);
    }
    // Without a consumer the ring would fill up and then count each further frame as dropped.
    if (audio_device_open())
        audio_ring_push(o.ring, samples, kDspFrameSamples);
}

void audio_ring_flush() {
    const SDL_AudioDeviceID id = g_out.device.load();
    // The read count is the callback's: it must not run while it is moved.
    if (id)
        SDL_LockAudioDevice(id);
    audio_ring_empty(g_out.ring);
    if (id)
        SDL_UnlockAudioDevice(id);
}

uint32_t audio_ring_fill() { return audio_ring_count(g_out.ring); }
uint32_t audio_ring_read_count() { return g_out.ring.read_count.load(std::memory_order_acquire); }

void audio_callback(void *, uint8_t *stream, int len) {
    if (len <= 0)
        return;
    const uint32_t frames = static_cast<uint32_t>(len) / kFrameBytes;
    audio_ring_pull(g_out.ring, reinterpret_cast<int16_t *>(stream), frames,
                    g_out.volume.load(std::memory_order_relaxed));
    // Bytes past the last whole frame are silenced: a len of 10 gives 2 frames and 2 zeroed bytes.
    std::memset(stream + frames * kFrameBytes, 0, static_cast<uint32_t>(len) % kFrameBytes);
}

void audio_out_test_reset() {
    std::lock_guard<std::mutex> lock(dsp_state().lock);
    AudioOut &o = g_out;
    // The device closes first, so no callback is running when the ring's counts are cleared below.
    // Holding the DSP lock meanwhile cannot deadlock, as the callback takes no lock.
    const SDL_AudioDeviceID id = o.device.exchange(0);
    if (id)
        SDL_CloseAudioDevice(id);
    if (o.sdl_audio)
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    o.sdl_audio = false;
    if (o.wav)
        std::fclose(o.wav);
    o.wav = nullptr;
    o.wav_frames = 0;
    o.started = false;
    o.tap = nullptr;
    o.ring_open.store(0);
    o.volume.store(1.0f);
    o.ring.write_count.store(0);
    o.ring.read_count.store(0);
    o.ring.started.store(0);
    o.ring.underruns.store(0);
    o.ring.dropped.store(0);
}

void audio_out_test_open_ring() { g_out.ring_open.store(1); }
void audio_out_test_set_tap(void (*tap)(const int16_t *samples)) {
    std::lock_guard<std::mutex> lock(dsp_state().lock);
    g_out.tap = tap;
}
bool audio_out_test_started() {
    std::lock_guard<std::mutex> lock(dsp_state().lock);
    return g_out.started;
}
AudioRing &audio_out_test_ring() { return g_out.ring; }
uint32_t audio_out_test_device() { return g_out.device.load(); }
