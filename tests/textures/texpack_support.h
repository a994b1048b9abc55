// A scratch folder of texture packs with the pack state cleared before and
// after, and the helpers the pack tests share.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "main/env_switch.h"
#include "main/game_start.h"
#include "support/harness.h"
#include "support/shell_run.h"
#include "textures/texpack.h"
#include "textures/texpack_internal.h"
#include "textures/texpack_testing.h"

namespace texpack_test {

// The hash is padded to 16 uppercase hex digits and the format is plain decimal, so pack_name(16,
// 16, 0xAB, 0) gives tex1_16x16_00000000000000AB_0.png. snprintf keeps at most 95 characters, so a
// caller's tail has to be short.
inline std::string pack_name(uint32_t w, uint32_t h, uint64_t hash, uint32_t format, const char *tail = ".png") {
    char name[96];
    std::snprintf(name, sizeof name, "tex1_%ux%u_%016" PRIX64 "_%u%s", w, h, hash, format, tail);
    return name;
}

// The bytes (i x 7 + 3) & 0xFF, whose CityHash 1.1 values are published.
inline std::vector<uint8_t> pattern_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return b;
}

// An asymmetric picture: a gradient with a bright block near the top left.
inline std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t seed = 0) {
    // Widening w first makes the whole product size_t, so large sizes do not wrap at 32 bits.
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint8_t *p = &px[(size_t{y} * w + x) * 4];
            // At 64x64 the block covers x 0 to 20 and y 0 to 15. It touches one corner only, so a
            // flipped or mirrored copy compares unequal.
            bool block = x < w / 3 && y < h / 4;
            p[0] = static_cast<uint8_t>(block ? 250 : x * 255 / (w ? w : 1));
            p[1] = static_cast<uint8_t>(block ? 20 : y * 255 / (h ? h : 1));
            // The seed shifts blue in every pixel, so two pictures of one size differ everywhere
            // unless their seeds are equal modulo 256.
            p[2] = static_cast<uint8_t>((x * 7 + y * 3 + seed) & 0xFF);
            // Outside the block alpha runs from 128 to 255, so no pixel is fully transparent.
            p[3] = static_cast<uint8_t>(block ? 255 : 128 + ((x + y) & 127));
        }
    return px;
}

// The size given here is the picture's own and need not match the one in the name: the thread test
// names 16x16 and supplies 64x64.
inline dumpmaker::PackImage png_entry(const std::string &name, uint32_t w, uint32_t h, uint32_t seed = 0) {
    dumpmaker::PackImage f;
    f.name = name;
    f.png.width = w;
    f.png.height = h;
    f.png.rgba = picture(w, h, seed);
    return f;
}

// The text becomes the file's bytes unchanged, which lets a test put something other than a
// picture in a pack.
inline dumpmaker::PackImage raw_entry(const std::string &name, const std::string &text) {
    dumpmaker::PackImage f;
    f.name = name;
    f.raw = std::vector<uint8_t>(text.begin(), text.end());
    return f;
}

// Reads a PNG with PIL as RGBA8 rows, top first; empty when PIL fails.
inline std::vector<uint8_t> pil_rgba(const std::string &png, uint32_t *w, uint32_t *h) {
    std::string out_path = png + ".rgba";
    std::string out;
    // Python prints only the size and puts the pixels in a side file. Both paths stand in single
    // quotes, so neither may contain one.
    int rc = kdtest::run_shell("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGBA'); "
                               "open(sys.argv[2], 'wb').write(im.tobytes()); print(im.size[0], im.size[1])\" '" +
                                   png + "' '" + out_path + "'",
                               &out);
    // w and h may already be set when a later step fails, so callers judge success by the returned
    // vector.
    if (rc != 0 || std::sscanf(out.c_str(), "%u %u", w, h) != 2)
        return {};
    FILE *f = std::fopen(out_path.c_str(), "rb");
    if (!f)
        return {};
    std::vector<uint8_t> px(size_t{*w} * *h * 4);
    size_t got = std::fread(px.data(), 1, px.size(), f);
    std::fclose(f);
    std::remove(out_path.c_str());
    // A short read returns nothing rather than a picture padded with zeros.
    return got == px.size() ? px : std::vector<uint8_t>{};
}

// Row y lands at h - 1 - y, so with three rows 0 and 2 swap and 1 stays. px must hold at least w *
// h * 4 bytes.
inline std::vector<uint8_t> flip_rows(const std::vector<uint8_t> &px, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(px.size());
    for (uint32_t y = 0; y < h; y++)
        std::copy(px.begin() + size_t{y} * w * 4, px.begin() + size_t{y + 1} * w * 4,
                  out.begin() + size_t{h - 1 - y} * w * 4);
    return out;
}

struct TexpackScene : testing::Test {
    kdtest::TempTree tree;

    int first_game = 0;

    // As the first game with dumping off by default, so that the start-up
    // dumps nothing unless a test asks.
    void SetUp() override {
        env_switch_test_clear();
        texpack_test_reset();
        // A fixed count makes the number of workers independent of the machine; the thread test
        // relies on it to expect four.
        texpack_test_set_hardware_threads(16);
        // The old value is kept so that TearDown can put it back for tests outside this fixture.
        first_game = kd_first_game.exchange(1);
    }
    void TearDown() override {
        texpack_test_reset();
        texpack_test_set_hardware_threads(0);
        env_switch_test_clear();
        kd_first_game.store(first_game);
    }

    std::string packs() const { return tree.path() + "/packs"; }

    // A failed write is recorded but does not stop the test; the caller then gets an empty path.
    std::string pack(const dumpmaker::PackTree &p) const {
        std::string error;
        std::string folder = dumpmaker::write_pack(packs(), p, &error);
        EXPECT_FALSE(folder.empty()) << error;
        return folder;
    }

    // Loads the folder; what it printed.
    static std::string load(const std::string &folder, int want = 0) {
        // GoogleTest allows one stderr capture at a time, so load and start must not be called
        // inside another.
        testing::internal::CaptureStderr();
        int rc = texpack_load_pack(folder.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, want) << folder;
        return err;
    }

    static std::string start() {
        testing::internal::CaptureStderr();
        texpack_startup();
        return testing::internal::GetCapturedStderr();
    }

    // Asks for the texture's load and waits for the workers.
    static void request_load(uint64_t hash) {
        TexpackState &s = texpack_state();
        {
            // The inner block drops the lock before the wait, since a worker that needs it could
            // not finish while this thread held it.
            std::lock_guard<std::mutex> hold(s.lock);
            texpack_request_load(s, hash);
        }
        texpack_test_wait_idle();
    }

    // Returns a copy taken under the lock, so the caller can read it while the map changes. An
    // unknown hash gives a default PackTexture, which state_of tells apart.
    static PackTexture texture(uint64_t hash) {
        TexpackState &s = texpack_state();
        std::lock_guard<std::mutex> hold(s.lock);
        auto at = s.textures.find(hash);
        return at == s.textures.end() ? PackTexture{} : at->second;
    }
};

} // namespace texpack_test

namespace texpack_test {
// 99 stands for a hash that is not in the map, so an absent texture is not mistaken for one in
// state 0.
inline uint32_t state_of(uint64_t hash) {
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto at = s.textures.find(hash);
    return at == s.textures.end() ? 99u : at->second.state;
}
} // namespace texpack_test
