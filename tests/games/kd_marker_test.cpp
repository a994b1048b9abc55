// The minimap marker and the DNA scanner's map over a synthetic map object.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "games/first/kd_patches_marker.h"
#include "kernel/guest_memory.h"
#include "main/env_switch.h"
#include "tests/support/kd_bench.h"

using kdtest::KdBench;

namespace {

// The objects lie at fixed offsets from the bench's heap base, far enough apart that writing a
// field of one doesn't touch another.
constexpr uint32_t kH = kdtest::kKdHeap;
constexpr uint32_t kGame = kH + 0x10000, kA = kH + 0x20000, kB = kH + 0x21000, kC = kH + 0x22000;
constexpr uint32_t kMap = kH + 0x23000, kHolder = kH + 0x24000, kElement = kH + 0x25000;
// An address the readers cannot read through; the rows below put it in place of a pointer to break
// one link.
constexpr uint32_t kNowhere = 0x30000000;

// Address and instruction word pairs that SetUp plants so the readers accept the game's code;
// zeroing one makes a reader refuse, as AnotherVersionSaysSoOnceAndAnswersNothing does.
const std::vector<std::pair<uint32_t, uint32_t>> kMarkerWords = {
    {0x1A4D30, 0xE2800B05}, {0x1A4D34, 0xE2800FFF}, {0x1AE62C, 0xE5900550}, {0x507E24, 0xE5940280},
    {0x510554, 0xE5C4022A}, {0x510040, 0xE5C4022B}, {0x508010, 0xE5C4622A}, {0x50801C, 0xE5C4622B},
};

template <typename F> std::string stderr_of(F &&work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// The readers remember what they have logged and counted between calls, so that state and the
// switch overrides are cleared both before and after a test.
struct KdMarker : testing::Test {
    KdBench bench;
    void SetUp() override {
        env_switch_test_clear();
        kd_marker_test_reset();
        bench.words(kMarkerWords);
        world();
    }
    void TearDown() override {
        env_switch_test_clear();
        kd_marker_test_reset();
    }
    // Lays the pointer chain from the word at 0x76F314 down to the marker element. It can be
    // called again to undo damage, provided the damaged word is one it writes.
    void world() {
        KdBench &b = bench;
        b.put(0x76F314, kGame);
        b.put(kGame + 6140, kA);
        b.put(kA + 8, kB);
        b.put(kB + 1360, kC);
        b.put(kC + 8, kMap);
        b.put(kMap, 0x6E6120);
        b.put(kMap + 640, kHolder);
        b.put(kHolder + 8, kElement);
        b.put(kElement, 0x6E5FF8);
        b.putf(kElement + 16, 0.25f);
        b.putf(kElement + 20, 0.5f);
        b.putf(kElement + 28, 0.1f);
        b.putf(kElement + 32, 0.1f);
        // These flags are single bytes, so they are written through guest_base; bench.put would
        // overwrite the neighbouring bytes too.
        guest_base[kMap + 554] = 0;
        guest_base[kMap + 555] = 0;
    }
};

TEST_F(KdMarker, MarkerFromTheMapObject) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char *name;
        // Zero means the world is left whole; otherwise the address of the word to spoil, with the
        // value for a float or with kNowhere for a pointer.
        uint32_t at;
        float value;
        bool is_float;
        int32_t found;
    } rows[] = {
        {"the game's marker", 0, 0, false, 1},
        {"width 0", kElement + 28, 0, true, 0},
        {"width 1", kElement + 28, 1, true, 0},
        {"height 1", kElement + 32, 1, true, 0},
        {"x not a number", kElement + 16, nan, true, 0},
        {"x beyond 4", kElement + 16, 4.5f, true, 0},
        {"the game object", 0x76F314, 0, false, 0},
        {"step 2", kGame + 6140, 0, false, 0},
        {"step 3", kA + 8, 0, false, 0},
        {"step 4", kB + 1360, 0, false, 0},
        {"the map object", kC + 8, 0, false, 0},
        {"the map's class", kMap, 0, false, 0},
        {"the marker holder", kMap + 640, 0, false, 0},
        {"the marker element", kHolder + 8, 0, false, 0},
        {"the element's class", kElement, 0, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Repairs what the row before broke, so a row fails for its own reason.
        world();
        if (r.at && r.is_float)
            bench.putf(r.at, r.value);
        else if (r.at)
            bench.put(r.at, kNowhere);
        // The marker is never at -1 here, so a leftover -1 shows that a refused call did not write
        // x.
        float x = -1, y = -1;
        EXPECT_EQ(kd_minimap_marker(&x, &y), r.found);
        if (r.found) {
            // The numbers agree with the element's centre on a 320 by 240 area: (0.25 + 0.1 / 2) *
            // 320 = 96 and (0.5 + 0.1 / 2) * 240 = 132.
            EXPECT_FLOAT_EQ(x, 96);
            EXPECT_FLOAT_EQ(y, 132);
        } else {
            EXPECT_EQ(x, -1);
        }
    }
}

// Four calls give two lines: the repeated answer is silent, and breaking the holder's pointer
// changes the answer and brings the second line.
TEST_F(KdMarker, TraceLinesOnChange) {
    env_switch_test_override("TRV_KD_TRACE", "1");
    float x, y;
    std::string out = stderr_of([&] {
        kd_minimap_marker(&x, &y);
        kd_minimap_marker(&x, &y);
        bench.put(kHolder + 8, kNowhere);
        kd_minimap_marker(&x, &y);
        kd_minimap_marker(&x, &y);
    });
    EXPECT_EQ(out, "kd: minimap: the game's marker\nkd: minimap: no marker from the game\n");
}

TEST_F(KdMarker, AnotherVersionSaysSoOnceAndAnswersNothing) {
    // One spoiled word for the marker and one for the scanner's map; six calls then log two lines,
    // as the two readers keep separate once-only notices.
    bench.put(0x1A4D34, 0);
    bench.put(0x510554, 0);
    float x, y;
    std::string out = stderr_of([&] {
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(kd_minimap_marker(&x, &y), 0);
            EXPECT_EQ(kd_dna_scanner_map(), 0);
        }
    });
    EXPECT_EQ(out, "kd: minimap: not this game's version, the minimap follows the marker's color\n"
                   "kd: minimap: not this game's version, the DNA scanner's map is not shown over the view\n");
}

TEST_F(KdMarker, DnaScannerMapFlagsAndTheTestSwitch) {
    // The byte at 555 gives the answer 2 and is followed live: clearing it brings back 0 on the
    // next call.
    guest_base[kMap + 555] = 1;
    EXPECT_EQ(kd_dna_scanner_map(), 2);
    guest_base[kMap + 555] = 0;
    EXPECT_EQ(kd_dna_scanner_map(), 0);

    // Starts the count afresh, so the two calls above cannot bring the switch on early.
    kd_marker_test_reset();
    env_switch_test_override("TRV_TEST_DNA_SCAN", "2");
    std::string out = stderr_of([&] {
        // With the switch at "2" the 120th counted call acts, so these 119 must stay at 0. The
        // broken calls between them would bring it on about halfway if they counted.
        for (int i = 1; i < 120; i++) {
            // A call that does not reach the map object is not counted.
            bench.put(kC + 8, kNowhere);
            EXPECT_EQ(kd_dna_scanner_map(), 0);
            bench.put(kC + 8, kMap);
            EXPECT_EQ(kd_dna_scanner_map(), 0) << i;
        }
    });
    EXPECT_EQ(out, "");
    out = stderr_of([&] { EXPECT_EQ(kd_dna_scanner_map(), 1); });
    EXPECT_EQ(out, "kd: minimap: the DNA scanner's map set going (TRV_TEST_DNA_SCAN)\n");
    // The switch writes into the map object itself: two words and a byte just after the marker
    // holder's pointer at 640.
    EXPECT_EQ(bench.getf(kMap + 644), 3.0f);
    EXPECT_EQ(bench.get(kMap + 648), 0x3EAAAAABu);
    EXPECT_EQ(guest_base[kMap + 652], 1);
    // Once only.
    guest_base[kMap + 554] = 0;
    // With byte 554 cleared the answer falls back to 0; a switch that acted again would answer 1
    // and log a second line.
    out = stderr_of([&] { EXPECT_EQ(kd_dna_scanner_map(), 0); });
    EXPECT_EQ(out, "");
}

} // namespace
