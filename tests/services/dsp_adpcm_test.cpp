// DSP-ADPCM: the decode against ffmpeg's adpcm_thp decoder (through its GENH
// demuxer) on random frames, hand-worked vectors for the rounding, and the
// history kept across buffers and restored after a re-decode.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dsp_support.h"
#include "support/harness.h"

namespace {

using namespace kdtest::dspmem;
using kdtest::DspRun;

const Source kSrc{1, 0};

struct AdpcmStream {
    std::vector<int16_t> coefs;
    std::vector<uint8_t> bytes; // whole 8-byte frames
};

// Coefficients that are multiples of 2048 (either sign), where ffmpeg's
// rounding and the DSP's agree.
AdpcmStream random_stream(uint32_t seed, int frames) {
    std::mt19937 rng(seed);
    AdpcmStream s;
    for (int i = 0; i < 16; i++)
        s.coefs.push_back(static_cast<int16_t>((static_cast<int>(rng() % 5) - 2) * 2048));
    s.coefs[0] = 2048; // predictor 0 follows the history, the others vary
    s.coefs[1] = -2048;
    for (int f = 0; f < frames; f++) {
        s.bytes.push_back(static_cast<uint8_t>((rng() % 8) << 4 | rng() % 13));
        for (int i = 0; i < 7; i++)
            s.bytes.push_back(static_cast<uint8_t>(rng()));
    }
    return s;
}

void put_le32(std::string &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<char>(v >> (8 * i)); // GENH's words are little-endian
}

// ffmpeg's decode of the stream: GENH, codec 12, one channel, interleave 8,
// the coefficients big-endian at 0x40.
std::vector<int16_t> ffmpeg_decode(const AdpcmStream &s, const kdtest::TempTree &tree) {
    const uint32_t frames = static_cast<uint32_t>(s.bytes.size() / 8);
    std::string file(0x100, '\0');
    file.replace(0, 4, "GENH");
    const uint32_t words[] = {1, 8, 32728, 0, frames * 14, 12, 0x100, 0x100, 0x40, 0x40, 0, 0, 0};
    for (size_t i = 0; i < sizeof words / 4; i++)
        put_le32(file, 4 + 4 * i, words[i]);
    for (int i = 0; i < 16; i++) {
        file[0x40 + 2 * i] = static_cast<char>(static_cast<uint16_t>(s.coefs[i]) >> 8);
        file[0x41 + 2 * i] = static_cast<char>(s.coefs[i] & 0xFF);
    }
    file.append(reinterpret_cast<const char *>(s.bytes.data()), s.bytes.size());
    const std::string in = tree.write_file("stream.genh", file);
    const std::string out = tree.path() + "/stream.raw";
    kdtest::RunResult r = kdtest::run_process(
        "/usr/bin/ffmpeg",
        {"-nostdin", "-v", "error", "-y", "-f", "genh", "-i", in, "-f", "s16le", "-acodec", "pcm_s16le", out},
        {{"PATH", "/usr/bin:/bin"}}, tree.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string raw = tree.read_file("stream.raw");
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> cached(uint32_t n) {
    const DspAdpcmCache &c = dsp_state().cache[0];
    EXPECT_GE(c.decoded, n);
    return std::vector<int16_t>(c.samples, c.samples + std::min(n, c.decoded));
}

TEST_F(DspRun, AdpcmDecodesAsFfmpegDoesAcrossFramesAndBuffers) {
    kdtest::TempTree tree;
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        SetUp();
        const int frames = 24; // two buffers of 12 frames, 168 samples each
        AdpcmStream s = random_stream(seed, frames);
        std::vector<int16_t> expect = ffmpeg_decode(s, tree);
        ASSERT_EQ(expect.size(), static_cast<size_t>(frames * 14));

        std::memcpy(g(kFcramGuest + 0x10000), s.bytes.data(), s.bytes.size());
        settled_gains(kSrc, 0, 1, 1, 0, 0);
        kSrc.enable(true);
        kSrc.format(1, 2);
        kSrc.coefs(s.coefs.data());
        // The second buffer's history is not valid: it goes on from the first's.
        kSrc.buffer(0, kFcramPhysical + 0x10000, 168, 1, false, true, 0, 0);
        kSrc.buffer(1, kFcramPhysical + 0x10000 + 96, 168, 2, false, false, 1111, 2222);
        std::vector<int16_t> out = frame();
        EXPECT_EQ(cached(168), std::vector<int16_t>(expect.begin(), expect.begin() + 168));
        for (int i = 1; i < 160; i++)
            ASSERT_EQ(out[2 * i], expect[i - 1]) << i;
        frame(); // buffer 2 starts at sample 8 of this frame
        EXPECT_EQ(dsp_state().voice[0].current_id, 2);
        EXPECT_EQ(cached(168), std::vector<int16_t>(expect.begin() + 168, expect.end()));
    }
}

// One frame's first sample from a given history, on voice 0 directly.
int first_sample(const int16_t coefs[16], uint8_t header, uint8_t nibbles, int32_t yn1, int32_t yn2,
                 int32_t *second = nullptr) {
    const uint8_t frame[8] = {header, nibbles, 0, 0, 0, 0, 0, 0};
    std::memcpy(g(kFcramGuest + 0x20000), frame, 8);
    DspVoice &v = dsp_state().voice[0];
    dsp_voice_reset(v);
    std::memcpy(v.coefs, coefs, 32);
    v.current = DspBuffer{14, 0, kFcramGuest + 0x20000, 1, 0, 1, 0, kDspAdpcm, 1, 1, 0, 0};
    v.start_history[0] = yn1;
    v.start_history[1] = yn2;
    dsp_adpcm_decode(v);
    if (second)
        *second = dsp_state().cache[0].samples[1];
    return dsp_state().cache[0].samples[0];
}

TEST_F(DspRun, AdpcmRoundsByAdding1024BeforeTheShift) {
    struct Row {
        const char *name;
        int16_t coef1, coef2; // of the header's predictor
        uint8_t header, nibbles;
        int32_t yn1, yn2;
        int expect;
    } const rows[] = {
        {"half of 1 rounds up", 1024, 0, 0x00, 0x00, 1, 0, 1},
        {"3000 x 1000", 3000, 0, 0x00, 0x00, 1000, 0, 1465},
        {"-3000 x 1000 rounds towards minus", -3000, 0, 0x00, 0x00, 1000, 0, -1465},
        {"nibble -1 at scale 0", 0, 0, 0x00, 0xF0, 0, 0, -1},
        {"nibble 7 at scale 12", 0, 0, 0x0C, 0x70, 0, 0, 28672},
        {"nibble 7 at scale 13 clamps", 0, 0, 0x0D, 0x70, 0, 0, 32767},
        {"nibble -8 at scale 13 clamps", 0, 0, 0x0D, 0x80, 0, 0, -32768},
        {"predictor 1 takes coefficients 2 and 3", 0, 2048, 0x10, 0x00, 5, -300, -300},
        {"coef2 on yn2", 0, 1500, 0x10, 0x00, 0, 777, 569},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int16_t coefs[16] = {};
        const int at = (row.header >> 4) * 2;
        if (at)
            coefs[0] = 30000; // would show if predictor 0 were used
        coefs[at] = row.coef1;
        coefs[at + 1] = row.coef2;
        EXPECT_EQ(first_sample(coefs, row.header, row.nibbles, row.yn1, row.yn2), row.expect);
    }
    // The second sample takes the first as yn1: (1024 + 2048 x 1465) >> 11 = 1465.
    const int16_t follow[16] = {2048, 0};
    int32_t second = 0;
    EXPECT_EQ(first_sample(follow, 0x00, 0x00, 1465, 0, &second), 1465);
    EXPECT_EQ(second, 1465);
}

TEST_F(DspRun, AdpcmReDecodeRestoresTheRunningHistory) {
    // 2 frames, 28 samples, of steady steps from predictor 0 = (1.0, 0).
    const uint8_t bytes[16] = {0x04, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                               0x04, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    std::memcpy(g(kFcramGuest + 0x30000), bytes, 16);
    DspVoice &v = dsp_state().voice[0];
    const int16_t coefs[16] = {2048, 0};
    std::memcpy(v.coefs, coefs, 32);
    v.current = DspBuffer{28, 0, kFcramGuest + 0x30000, 1, 0, 1, 0, kDspAdpcm, 1, 1, 0, 0};
    v.start_history[0] = 100;
    v.start_history[1] = 50;
    dsp_adpcm_decode(v);
    // Each nibble 1 at scale 4 adds 16, each nibble 2 adds 32 (the +1024 is
    // lost in the shift): 100 + 14 x 16 = 324, then 324 + 14 x 32 = 772.
    EXPECT_EQ(dsp_state().cache[0].samples[13], 324);
    EXPECT_EQ(v.history[0], 772);
    EXPECT_EQ(v.history[1], 740);

    // The game shortens the buffer: the next fetch decodes it again from the
    // start history, and the running history stays what it was.
    v.current.length = 14;
    int32_t out[2];
    dsp_sample_at(v, 13, out);
    EXPECT_EQ(out[0], 324);
    EXPECT_EQ(out[1], 324);
    EXPECT_EQ(dsp_state().cache[0].decoded, 14u);
    EXPECT_EQ(v.history[0], 772);
    EXPECT_EQ(v.history[1], 740);
    dsp_sample_at(v, 14, out); // past the new length
    EXPECT_EQ(out[0], 0);
}

TEST_F(DspRun, AdpcmLeapReportWithTheCheckSwitch) {
    env_switch_test_override("TRV_DSP_ADPCM_CHECK", "1");
    // Nibble 7 then -8 at scale 12 from a zero history: 28672 then -32768.
    const uint8_t bytes[8] = {0x0C, 0x78, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(g(kFcramGuest + 0x40000), bytes, 8);
    DspVoice &v = dsp_state().voice[0];
    v.current = DspBuffer{14, 0, kFcramGuest + 0x40000, 1, 0, 1, 0, kDspAdpcm, 1, 1, 0, 0};
    std::string err = kdtest::stderr_of([&] { dsp_adpcm_decode(v); });
    EXPECT_EQ(err, "dsp: src 0 buffer 14040000 (len 14) frame 0 of 1: header 0c (predictor 0 scale 12) coef 0,0, "
                   "history in 0; 3 leaps; bytes 0c 78 00 00 00 00 00 00\n");
}

} // namespace
