// The host output started by the DSP's first running frame: the WAV dump
// (checked byte by byte and by ffprobe), "--mute" with and without the dummy
// driver, a driver that does not start, and SDL's disk driver end to end.
#include <gtest/gtest.h>
#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsp_support.h"
#include "main/env_switch.h"
#include "services/audio_out.h"
#include "services/audio_out_testing.h"
#include "support/harness.h"

namespace {

using namespace kdtest::dspmem;

const Source kSrc{1, 0};

// An environment variable set for the test and put back afterwards.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // go stale once the variable is set again. A null value unsets the variable for the scope.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // A variable that did not exist before is unset here; setting it to an empty string would
    // leave it defined.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass string
    // literals.
    const char *name_;
    // An empty optional means the variable was not set, which is different from set to "".
    std::optional<std::string> old_;
};

class AudioOut : public kdtest::DspRun {
protected:
    void SetUp() override {
        DspRun::SetUp();
        // Several tests read SDL_WasInit or the device id to learn what a frame opened, so each
        // has to begin with SDL's audio subsystem down.
        ASSERT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    }
    // Output first, base fixture second, the reverse of SetUp. The disk test has already reset the
    // output by then, so a second reset has to be harmless.
    void TearDown() override {
        audio_out_test_reset();
        DspRun::TearDown();
    }
    // A looping stereo PCM16 tone on source 0 that is never 0 on either side,
    // left and right apart: a swap, a gap or a lost scale shows.
    void tone() {
        std::vector<int16_t> s;
        // Left runs from 1000 to 5000 and right from -4000 to -1000. 1000 frames are 20 whole
        // periods of 50, so the loop joins without a jump.
        for (int i = 0; i < 1000; i++) {
            const double w = std::sin(2 * M_PI * i / 50.0);
            s.push_back(static_cast<int16_t>(3000 + 2000 * w));
            s.push_back(static_cast<int16_t>(-2500 - 1500 * w));
        }
        // This runs one silent frame of its own, and that frame is also the one that starts the
        // output. Anything the start reads, such as environment variables and switches, must be
        // set before tone() is called.
        settled_gains(kSrc, 0, 1, 1, 0, 0);
        kSrc.enable(true);
        kSrc.format(2, 1);
        // The length 1000 counts stereo frames; the vector holds 2000 values.
        kSrc.buffer(0, pcm16_at(0x1000, s), 1000, 1, true);
    }
    kdtest::TempTree tree;
};

std::vector<uint8_t> bytes_of(const std::string &path) {
    const std::string text = kdtest::read_whole_file(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Little-endian read. The top byte is widened to unsigned before its shift, since a byte of 0x80
// or more shifted by 24 would not fit in an int. The caller makes sure that at + 3 is inside the
// vector.
uint32_t u32_at(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(AudioOut, OneFrameMakesAFinishedDumpOf640Bytes) {
    const std::string path = tree.path() + "/one.wav";
    env_switch_test_override("TRV_DSP_WAV", path.c_str());
    // One DSP frame is 160 stereo samples of 16 bits: 160 * 2 * 2 = 640 bytes after the 44 of the
    // header.
    const std::vector<int16_t> f = frame();
    dsp_wav_close();
    const std::vector<uint8_t> b = bytes_of(path);
    ASSERT_EQ(b.size(), 44u + 640u);
    const uint8_t header[44] = {'R', 'I', 'F', 'F', 0xA4, 0x02, 0, 0,    'W', 'A', 'V', 'E', 'f', 'm', 't',
                                ' ', 16,  0,   0,   0,    1,    0, 2,    0,   0xD8, 0x7F, 0, 0, 0x60, 0xFF,
                                0x01, 0,  4,   0,   16,   0,    'd', 'a', 't', 'a', 0x80, 0x02, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 44), std::vector<uint8_t>(header, header + 44));
    // The RIFF size leaves out the first 8 bytes of the file: 684 - 8 = 676.
    EXPECT_EQ(u32_at(b, 4), 676u);
    EXPECT_EQ(u32_at(b, 40), 640u);
    EXPECT_EQ(std::memcmp(b.data() + 44, f.data(), 640), 0);

    // The second close finds no file; later frames are not written.
    frame();
    dsp_wav_close();
    EXPECT_EQ(bytes_of(path), b);
}

TEST_F(AudioOut, FfprobeReadsTheDump) {
    const std::string path = tree.path() + "/tone.wav";
    env_switch_test_override("TRV_DSP_WAV", path.c_str());
    tone();
    for (int i = 0; i < 24; i++)
        frame();
    dsp_wav_close();
    // With noprint_wrappers ffprobe prints bare key=value lines. The newline that ends each search
    // text below keeps a longer value with the same beginning from matching.
    kdtest::RunResult r = kdtest::run_process(
        "/usr/bin/ffprobe",
        {"-v", "error", "-count_packets", "-show_entries",
         "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts", "-of", "default=noprint_wrappers=1",
         path},
        {{"PATH", "/usr/bin:/bin"}}, tree.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("codec_name=pcm_s16le\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sample_rate=32728\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("channels=2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bits_per_sample=16\n"), std::string::npos) << r.out;
    // 25 frames: the one that settled the gains and the 24 of the tone.
    EXPECT_NE(r.out.find("duration_ts=4000\n"), std::string::npos) << r.out;
}

TEST_F(AudioOut, AWavPathThatCannotBeOpenedIsSkipped) {
    env_switch_test_override("TRV_DSP_WAV", (tree.path() + "/no/such/folder/x.wav").c_str());
    const std::string err = kdtest::stderr_of([&] {
        frame();
        frame();
        dsp_wav_close();
    });
    // The failed open prints nothing, and both frames are still recorded below: the dump is an
    // extra that must not disturb the output.
    EXPECT_EQ(err, "");
    EXPECT_FALSE(tree.exists("no/such/folder/x.wav"));
    EXPECT_EQ(audio_out_test_record().frames.size(), 2u);
}

TEST_F(AudioOut, MutedOpensNoDeviceAndPrintsNoRingLine) {
    // No test sets muted; those that want a real device clear g_game_start.audio_muted. The dummy
    // driver is named because it would open on any machine, so a device opened in spite of the
    // mute would show in the checks below.
    ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
    const std::string err = kdtest::stderr_of([&] {
        frame();
        frame();
        dsp_ring_stats();
    });
    EXPECT_EQ(err, "");
    // Started means that the start step has run, not that a device exists.
    EXPECT_TRUE(audio_out_test_started());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    EXPECT_EQ(audio_out_test_device(), 0u);
    EXPECT_EQ(audio_ring_fill(), 0u);
}

TEST_F(AudioOut, MutedWithTheDummyTestOpensTheDummyDriver) {
    ScopedEnv driver("SDL_AUDIODRIVER", "disk"); // overwritten by the switch
    env_switch_test_override("TRV_DSP_DUMMY_TEST", "1");
    const std::string err = kdtest::stderr_of([&] {
        frame();
        dsp_ring_stats();
    });
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
    EXPECT_NE(audio_out_test_device(), 0u);
    const std::string opened = "trv: audio output opened (32728 Hz, 2 channels, 512-frame buffer; SDL's dummy driver) on ";
    ASSERT_EQ(err.compare(0, opened.size(), opened), 0) << err;
    const std::vector<std::string> lines = kdtest::lines_of(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    // The fill and the underrun count are left open, as they depend on when the device's own
    // thread calls back. The dropped count is fixed: one frame of 160 cannot overflow a ring of
    // 16384.
    EXPECT_EQ(lines[1].rfind("trv: audio ring fill ", 0), 0u) << err;
    EXPECT_NE(lines[1].find(" frames, underruns "), std::string::npos) << err;
    EXPECT_NE(lines[1].find(", dropped 0"), std::string::npos) << err;
}

TEST_F(AudioOut, ADriverThatCannotStartLeavesTheGameSilent) {
    g_game_start.audio_muted = false;
    ScopedEnv driver("SDL_AUDIODRIVER", "no-such-driver");
    const std::string err = kdtest::stderr_of([&] {
        // Three frames but one message: a failed start is not tried again on the next frame.
        for (int i = 0; i < 3; i++)
            frame();
        dsp_ring_stats();
    });
    EXPECT_EQ(kdtest::count_of(err, "dsp: SDL audio: "), 1) << err;
    EXPECT_EQ(kdtest::lines_of(err).size(), 1u) << err;
    EXPECT_EQ(audio_out_test_device(), 0u);
    EXPECT_EQ(audio_ring_fill(), 0u);
    EXPECT_EQ(audio_out_test_record().frames.size(), 3u);
}

TEST_F(AudioOut, NoSoundCardIsOneLine) {
    g_game_start.audio_muted = false;
    // The driver itself can fail to start, or it can start and find no device to open, so two
    // messages are accepted. Where a device does open there is nothing to test and the case is
    // skipped.
    ScopedEnv driver("SDL_AUDIODRIVER", "alsa");
    const std::string err = kdtest::stderr_of([&] { frame(); });
    if (audio_out_test_device() != 0)
        GTEST_SKIP() << "this machine has a sound card: " << err;
    EXPECT_EQ(kdtest::lines_of(err).size(), 1u) << err;
    EXPECT_TRUE(err.rfind("dsp: SDL_OpenAudioDevice: ", 0) == 0 || err.rfind("dsp: SDL audio: ", 0) == 0) << err;
    frame();
    EXPECT_EQ(audio_ring_fill(), 0u);
}

TEST_F(AudioOut, TheDiskDriverWritesTheFramesScaledByTheVolume) {
    g_game_start.audio_muted = false;
    const std::string raw = tree.path() + "/disk.raw";
    // SDL's disk driver writes what the callback delivers to the named file, and a delay of 0
    // takes away the real-time pacing.
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv file("SDL_DISKAUDIOFILE", raw.c_str());
    ScopedEnv delay("SDL_DISKAUDIODELAY", "0");
    // 0.75 is exact in binary, so the products computed below in double are exact before the
    // truncation.
    dsp_set_volume(0.75f);
    std::string err = kdtest::stderr_of([&] { tone(); });
    ASSERT_NE(audio_out_test_device(), 0u) << err;
    EXPECT_NE(err.find("SDL's disk driver"), std::string::npos) << err;
    for (int i = 0; i < 40; i++)
        frame();
    // The device takes what it can: all of it, or all but a tail below 1600.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The device may outrun the pushes, underrun and wait for 1600 frames again. A shorter tail
    // then never plays, so an empty ring is not the only end. The ten seconds only stop a hang.
    while (std::chrono::steady_clock::now() < until &&
           !(audio_ring_fill() == 0 || (audio_ring_fill() < 1600 && audio_out_test_ring().started.load() == 0)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read before the reset, which starts the counters afresh.
    const uint32_t played = audio_ring_read_count();
    audio_out_test_reset(); // closes the device and its file
    ASSERT_GE(played, 1600u);

    std::vector<int16_t> expected;
    // The record is read after the reset and has to survive it. Frames with 0 on both sides are
    // left out here and from the file, because underruns and waiting put silence between the
    // played frames at places that vary from run to run.
    for (const std::vector<int16_t> &f : audio_out_test_record().frames)
        for (size_t k = 0; k < f.size(); k += 2)
            if (f[k] != 0 || f[k + 1] != 0) {
                expected.push_back(static_cast<int16_t>(std::trunc(f[k] * 0.75)));
                expected.push_back(static_cast<int16_t>(std::trunc(f[k + 1] * 0.75)));
            }
    const std::vector<uint8_t> b = bytes_of(raw);
    ASSERT_EQ(b.size() % 4, 0u);
    std::vector<int16_t> heard;
    for (size_t at = 0; at < b.size(); at += 4) {
        int16_t lr[2];
        std::memcpy(lr, b.data() + at, 4);
        if (lr[0] != 0 || lr[1] != 0) {
            heard.push_back(lr[0]);
            heard.push_back(lr[1]);
        }
    }
    // The silence of the settled-gains frame is not in either.
    ASSERT_GE(heard.size(), 2u * (played - 160));
    // A tail may have stayed in the ring, so the file is compared as a prefix of what was
    // expected.
    ASSERT_LE(heard.size(), expected.size());
    for (size_t i = 0; i < heard.size(); i++)
        ASSERT_EQ(heard[i], expected[i]) << "sample " << i;
    ASSERT_GT(expected.size(), 0u);
    // The tone begins at sin 0, so its first left sample is 3000 and has to be heard as 2250. This
    // ties the comparison to a known value.
    EXPECT_EQ(expected[0], static_cast<int16_t>(std::trunc(3000 * 0.75)));
}

} // namespace
