// The frame-rate patch: rewrites of the games' frame limiters in guest
// memory, each checked against the words this program version carries.
#include "main/frame_rate.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "main/fixed_text.h"
#include "main/game_start.h"
#include "video/video.h"

namespace {

using Row = FrameRateRow;

} // namespace

// Checked and written in this order; the first two carry the limit in ms.
const FrameRateRow kFirstRows[5] = {
    {0x156484, 0xE3500021}, // cmp r0, #33
    {0x15648C, 0xE2606021}, // rsb r6, r0, #33
    {0x49DFF8, 0xED9F8AA6}, // vldr s16, [pc, #0x298]
    {0x4E3BA4, 0xED9F8AD5}, // vldr s16, [pc, #0x354]
    {0x10C6B4, 0x1D940AD0}, // vldrne s0, [r4, #0x340]
};

// Guest threads run while these are written: one aligned 32-bit store each.
std::atomic_ref<uint32_t> guest_word(uint32_t address) {
    // The address is an offset from guest_base and must be a multiple of 4, as the atomic access
    // needs an aligned word.
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(guest_base + address));
}

namespace {

// The two compare and subtract words have a zero immediate, so a limit below 256 can be ORed into
// the low byte: kCmpR0 | 33 is 0xE3500021, the game's own word.
constexpr uint32_t kCmpR0 = 0xE3500000;
constexpr uint32_t kRsbR6R0 = 0xE2606000;
constexpr uint32_t kVmovS16S0 = 0xEEB08A40;
constexpr uint32_t kNop = 0xE1A00000; // mov r0, r0

constexpr uint32_t kSecondLimitA = 0x3D3320;
constexpr uint32_t kSecondLimitB = 0x3D3538;
constexpr float kSecondExpectedA = 30.0f;
constexpr float kSecondExpectedB = 16.0f;

enum class Fit { Unknown, No, Yes };

struct FrameRateState {
    std::mutex lock;
    // Stays true after the first match, because the patch then overwrites the very words the check
    // compares. A failed check is not remembered and runs again on the next call.
    bool verified; // the first game's five words were found
    // Decided once, for Yes and for No alike, since patched floats would no longer match the
    // expected ones.
    Fit fit;       // the second game's two floats
};
FrameRateState g_fr{{}, false, Fit::Unknown};

uint32_t load_word(uint32_t address) { return guest_word(address).load(std::memory_order_relaxed); }
void store_word(uint32_t address, uint32_t value) { guest_word(address).store(value, std::memory_order_relaxed); }
uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void does_not_fit(uint32_t address) {
    std::fprintf(stderr,
                 "native: the frame-rate patch does not fit this program (%08x): staying at 30 "
                 "FPS\n",
                 address);
}

const char *waits_suffix(bool power_saving) { return power_saving ? ", power-saving waits" : ""; }

// Compares all five words before writing any, so a mismatch leaves the guest code untouched. At 30
// it writes nothing until a check has passed; after that it puts the game's own words back.
int patch_first_game(int rate, bool power_saving) {
    bool above = rate > 30;
    if (above && !g_fr.verified) {
        for (const Row &row : kFirstRows) {
            if (load_word(row.address) != row.expected) {
                does_not_fit(row.address);
                return 30;
            }
        }
        g_fr.verified = true;
    }
    if (!above && !g_fr.verified)
        return 30;
    uint32_t d = frame_rate_first_game_limit(rate, power_saving);
    // At 60 FPS the limit is 16, so the compare becomes 0xE3500010. The third word makes s16 take
    // s0 instead of the loaded constant, and the last two loads become no-ops.
    uint32_t words[5] = {kCmpR0 | d, kRsbR6R0 | d, kVmovS16S0, kNop, kNop};
    for (int i = 0; i < 5; i++)
        store_word(kFirstRows[i].address, above ? words[i] : kFirstRows[i].expected);
    std::fprintf(stderr, "native: %d FPS (frame limit %u ms%s)\n", above ? rate : 30, d,
                 waits_suffix(power_saving));
    return above ? rate : 30;
}

int patch_second_game(int rate, bool power_saving) {
    if (g_fr.fit == Fit::Unknown) {
        g_fr.fit = load_word(kSecondLimitA) == float_bits(kSecondExpectedA) &&
                           load_word(kSecondLimitB) == float_bits(kSecondExpectedB)
                       ? Fit::Yes
                       : Fit::No;
    }
    if (g_fr.fit == Fit::No) {
        does_not_fit(kSecondLimitA);
        return 30;
    }
    bool above = rate > 30;
    float a = above ? frame_rate_second_game_limit(rate, power_saving) : kSecondExpectedA;
    // Above 30 both floats get the same limit; at 30 they return to their differing values, 30.0
    // and 16.0.
    float b = above ? a : kSecondExpectedB;
    store_word(kSecondLimitA, float_bits(a));
    store_word(kSecondLimitB, float_bits(b));
    // The FixedText temporary lives until the end of this full expression, so its text is still
    // valid inside fprintf.
    std::fprintf(stderr, "native: %d FPS (frame limit %s ms%s)\n", above ? rate : 30,
                 fixed_text(a, 1).s, waits_suffix(power_saving));
    return above ? rate : 30;
}

} // namespace

// Rounds down to an allowed rate: 100 gives 90, 45 gives 30 and 240 gives 144.
int snap_frame_rate(int rate) {
    if (rate >= 144)
        return 144;
    if (rate >= 120)
        return 120;
    if (rate >= 90)
        return 90;
    if (rate >= 60)
        return 60;
    return 30;
}

uint32_t frame_rate_first_game_limit(int rate, bool power_saving) {
    if (rate <= 30)
        return 33;
    uint32_t r = static_cast<uint32_t>(rate);
    uint32_t n = (r + 999) / r; // 1000 / rate, rounded up
    // For 60, (60 + 999) / 60 is 17, which gives 16 ms, or 15 with power saving; for 144, n is 7,
    // which gives 6 or 5.
    return power_saving ? n - 2 : n - 1;
}

float frame_rate_second_game_limit(int rate, bool power_saving) {
    // 60 gives about 15.7 ms, or 14.7 with power saving. The rate must not be 0; frame_rate_patch
    // ensures that by snapping first.
    return static_cast<float>(1000.0 / rate - (power_saving ? 2.0 : 1.0));
}

int frame_rate_patch(int rate) {
    rate = snap_frame_rate(rate);
    // Without guest memory there is nothing to check or write, so the rate in effect is 30.
    if (!guest_base)
        return 30;
    std::lock_guard<std::mutex> guard(g_fr.lock);
    bool power_saving = g_game_start.power_saving.load();
    return kd_first_game.load() ? patch_first_game(rate, power_saving)
                                : patch_second_game(rate, power_saving);
}

void set_frame_rate(int rate) {
    // The rate that took effect is published, not the one asked for: if the words do not fit,
    // GameStart and the video side both get 30.
    int in_effect = frame_rate_patch(snap_frame_rate(rate));
    g_game_start.frame_rate.store(in_effect);
    video_set_frame_rate(in_effect);
}

void set_power_saving(bool on) {
    // Must come before the patch below, which reads this flag from g_game_start to work out the
    // limit.
    g_game_start.power_saving.store(on);
    kernel_set_power_saving(on);
    g_game_start.frame_rate.store(frame_rate_patch(g_game_start.frame_rate.load()));
}

// The next patch compares guest memory again, so the expected words must be back in place by then.
void frame_rate_test_reset() {
    std::lock_guard<std::mutex> guard(g_fr.lock);
    g_fr.verified = false;
    g_fr.fit = Fit::Unknown;
}
