// The first game's extras at start: the rewrite rows written for the extras
// switched on, then the hooks for Hard Mode from the start, the larger
// package heap and the floor-contact minimum at high frame rates. Each patch
// first checks that the game's code is the code it was made for.
#include "games/first/kd_patches_extras.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "games/first/kd_guest.h"
#include "games/first/kd_patches.h"
#include "games/first/kd_patches_draw_lists.h"
#include "main/env_switch.h"
#include "main/frame_rate.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "native/hooks.h"
#include "native/interp_ranges.h"
#include "services/mods.h"

// The checked word rewrites, one row per instruction. A row applies while any of its bits is on,
// so the row with bits 0x42 serves two extras at once. Neighbouring addresses such as 0x3F8D40 and
// 0x3F8D44 carry the same bits, and kd_apply_extras writes such rows together or not at all.
const KdRewrite kKdRewrites[kKdRewriteRows] = {
    {0x02, 0x003F8D40, 0xE59D0088, 0xE3A00001}, {0x02, 0x003F8D44, 0xEBF7D3B1, 0xE5C30000},
    {0x01, 0x003F8E10, 0xE59D0088, 0xE3A00001}, {0x01, 0x003F8E14, 0xEBF7D37D, 0xE5C30000},
    {0x01, 0x003F8E38, 0xE59D0088, 0xE3A00001}, {0x01, 0x003F8E3C, 0xEBF7D373, 0xE5C30000},
    {0x01, 0x003F8E60, 0xE59D0088, 0xE3A00001}, {0x01, 0x003F8E64, 0xEBF7D369, 0xE5C30000},
    {0x02, 0x004D828C, 0xE5D0006C, 0xE3A00001}, {0x02, 0x004DD3F4, 0xE5D0006C, 0xE3A00001},
    {0x02, 0x004E2134, 0xE5D1106C, 0xE3A01001}, {0x42, 0x004E3430, 0xE5D00068, 0xE3A00001},
    {0x40, 0x004E30C8, 0xE92D41F0, 0xEA0000C4}, {0x01, 0x00492504, 0xE58D4000, 0xE3A00001},
    {0x01, 0x00492508, 0xEBF56DC0, 0xE5C30000}, {0x01, 0x00495BC8, 0xE58D4000, 0xE3A00001},
    {0x01, 0x00495BCC, 0xEBF5600F, 0xE5C30000}, {0x01, 0x00495D54, 0xE58D4000, 0xE3A00001},
    {0x01, 0x00495D58, 0xEBF55FAC, 0xE5C30000}, {0x04, 0x0010D438, 0xE5D01059, 0xE3A01001},
    {0x04, 0x002707A0, 0xE5D01059, 0xE3A01001}, {0x04, 0x00143EF8, 0xE7D00006, 0xE3A00001},
    {0x04, 0x00404080, 0xE5D01059, 0xE3A01001}, {0x04, 0x003A83D4, 0xE5D00059, 0xE3A00001},
    {0x04, 0x00250448, 0xE5D00059, 0xE3A00001}, {0x04, 0x00453468, 0xE5D00059, 0xE3A00001},
    {0x04, 0x00473544, 0xE5D00059, 0xE3A00001},
};

namespace {

// Also the address of a 0x04 row in kKdRewrites, which expects a word with top byte 0xE5 there. A
// top byte of 0xEB, a bl, marks the randomizer's code instead.
constexpr uint32_t kRandomizerProbe = 0x404080;

constexpr uint32_t kHardModeMenu = 0x4E40A0;
constexpr uint32_t kHardModeChoice = 0x1913C0;
constexpr uint32_t kHardModeUnlock = 0x4C1570;
struct CallSite {
    uint32_t site, target;
};
// The choice and unlock hooks know their callers by return address, which is the site plus 4: the
// call at 0x4DDDEC returns to 0x4DDDF0. A site changed here needs the matching change in those
// hooks.
constexpr CallSite kHardModeCalls[] = {
    {0x4E346C, kHardModeMenu},   {0x4DD4D0, kHardModeMenu},   {0x4DF37C, kHardModeChoice},
    {0x4DDDEC, kHardModeChoice}, {0x4DF2D8, kHardModeChoice}, {0x4E36F8, kHardModeUnlock},
    {0x4E3550, kHardModeUnlock}, {0x4E3894, kHardModeUnlock},
};
// Address of the word that kd_hook_hard_mode_choice loads into r1; the word's content is passed,
// not this address.
constexpr uint32_t kLockedChoice = 0x707AD4;

constexpr uint32_t kPackageHeap = 0x51BB14;
constexpr uint32_t kHeapSizeWord = 0x704B18;
// 56 MB and 64 MB. The difference is the 8 MB of kHeapMore, so the size word and the hook's shift
// have to change together.
constexpr uint32_t kHeapSize = 0x03800000, kHeapSizeMore = 0x04000000;
constexpr uint32_t kHeapMore = 0x800000;
// Return addresses of the two kHeapCalls sites, each 4 past its bl.
constexpr uint32_t kHeapFirstCaller = 0x51BC14, kHeapSecondCaller = 0x51BC34;
constexpr KdCodeWord kHeapCode[] = {
    {kHeapSizeWord, kHeapSize}, {0x108EC8, 0xE5940018}, {0x51BC00, 0xE2855505}, {0x51BBD0, 0xE2407507}};
constexpr CallSite kHeapCalls[] = {{0x51BC10, kPackageHeap}, {0x51BC30, kPackageHeap}};

constexpr uint32_t kFrameTimeAt = 0x5440AC;
constexpr uint32_t kFloorContactAt = 0x6BAEA8;
// Compared as bits, so only the game's exact value counts as unchanged.
constexpr uint32_t kGameMinimum = 0x3DCCCCCD; // 0.1f
constexpr uint32_t kMinimumOffset = 916;
constexpr KdCodeWord kFloorCode[] = {
    {0x5440AC, 0xE92D5FFF}, {0x5440DC, 0xE59F02D4}, {0x5443B8, 0x006E76EC}, {0x5440E0, 0xE58D0010},
    {0x5440F8, 0xE5900000}, {0x544104, 0xE350030D}, {0x5440F0, 0xED8D0AE9}, {0x5443B0, kGameMinimum},
    {0x6E76EC, 0x006BAEA8}, {0x6BAEAC, 0xE2814E39}, {0x6BAEC4, 0xEC941A02},
};

EnvSwitch s_no_contact_fix{"TRV_NO_CONTACT_FIX"};

// Written by the frame-time hook, read by the floor-contact hook, both on
// the game's physics thread under the run token; atomic only so that a test
// may reset it.
std::atomic<float> g_frame_time{0.0f};

// An unconditional ARM bl at site whose target is target.
bool is_bl_to(uint32_t site, uint32_t target) {
    uint32_t w;
    // The top byte 0xEB is the always condition together with bl. A conditional bl, a blx or an
    // unreadable site is refused.
    if (!kd_read_u32(site, &w) || (w >> 24) != 0xEB)
        return false;
    // The low 24 bits are a signed word count from the site plus 8; shifting up and back down
    // extends the sign. For site 0x51BC10 and target 0x51BB14 the distance from 0x51BC18 is -0x104
    // bytes, or -0x41 words, so the matching word is 0xEBFFFFBF.
    int32_t offset = static_cast<int32_t>(w << 8) >> 8;
    return site + 8 + static_cast<uint32_t>(offset) * 4 == target;
}
template <size_t N> bool calls_match(const CallSite (&calls)[N]) {
    for (const CallSite &c : calls)
        if (!is_bl_to(c.site, c.target))
            return false;
    return true;
}

const char *name_if(uint32_t bits, uint32_t bit, const char *name) { return (bits & bit) ? name : ""; }

// All eight call sites are checked before the first hook goes in, since two of the hooks depend on
// the exact return addresses of these calls.
void install_hard_mode() {
    if (!calls_match(kHardModeCalls)) {
        std::fprintf(stderr, "kd: Hard Mode from the start: not this game's code, a new file starts on Normal\n");
        return;
    }
    hook_add(kHardModeMenu, kd_hook_hard_mode_menu);
    hook_add(kHardModeChoice, kd_hook_hard_mode_choice);
    hook_add(kHardModeUnlock, kd_hook_hard_mode_unlock);
}

void install_package_heap() {
    if (!kd_code_matches(kHeapCode, static_cast<int>(sizeof kHeapCode / sizeof kHeapCode[0])) ||
        !calls_match(kHeapCalls)) {
        std::fprintf(stderr, "kd: package heap: not this game's code, left at 20 MB\n");
        return;
    }
    // A larger heap without the hook that places it would overlap the game's.
    if (hook_add(kPackageHeap, kd_hook_package_heap))
        guest_word(kHeapSizeWord).store(kHeapSizeMore, std::memory_order_relaxed);
}

void install_floor_contacts() {
    if (!kd_code_matches(kFloorCode, static_cast<int>(sizeof kFloorCode / sizeof kFloorCode[0]))) {
        std::fprintf(stderr,
                     "kd: floor contacts: not this game's code, the collision keeps its 30 FPS minimum\n");
        return;
    }
    if (env_switch_set(s_no_contact_fix)) {
        std::fprintf(stderr,
                     "kd: floor contacts: the game's 0.1 minimum at every frame rate (TRV_NO_CONTACT_FIX)\n");
        return;
    }
    // The frame-time hook goes in first because the floor-contact hook only works from the value
    // it stores. If the second finds no room, the first merely records a number that nothing uses.
    if (hook_add(kFrameTimeAt, kd_hook_frame_time) && hook_add(kFloorContactAt, kd_hook_floor_contact))
        std::fprintf(stderr, "kd: floor contacts: the collision's minimum follows the frame time above 30 FPS\n");
}

} // namespace

// Works in two passes over kKdRewrites: the first only compares, the second only writes. An extra
// with a single unexpected word is therefore left out whole instead of half applied.
void kd_apply_extras() {
    if (!kd_first_game.load(std::memory_order_relaxed))
        return;
    uint32_t probe;
    // The probe is skipped once the flag is set, and the exchange returns the old value, so the
    // line is logged only by the call that sets the flag.
    if (!mods_randomizer_active.load(std::memory_order_relaxed) && kd_read_u32(kRandomizerProbe, &probe) &&
        (probe >> 24) == 0xEB && mods_randomizer_active.exchange(1) == 0)
        std::fprintf(stderr, "kd: randomizer code found: the Amalgam suit setting stays off\n");
    uint32_t mask = ExtrasMask.load(std::memory_order_relaxed);
    // Only the suit's own bit is cleared. A row that also carries another enabled bit would still
    // be applied.
    if (mods_randomizer_active.load(std::memory_order_relaxed))
        mask &= ~uint32_t{kExtraAmalgamSuit};

    uint32_t failed = 0;
    for (const KdRewrite &row : kKdRewrites) {
        if (!(row.bits & mask))
            continue;
        uint32_t found = 0;
        if (!kd_read_u32(row.address, &found) || found != row.expected) {
            std::fprintf(stderr, "kd: patch at %08x does not fit this program (%08x)\n", row.address, found);
            // Every bit of the row fails, not just the enabled ones. With mask 0x03 and a wrong
            // word at 0x4E3430, failed becomes 0x42: the 0x02 rows are all skipped, the 0x01 rows
            // are written and done ends as 0x01.
            failed |= row.bits;
        }
    }
    unsigned written = 0;
    for (const KdRewrite &row : kKdRewrites) {
        if (!(row.bits & mask) || (row.bits & failed))
            continue;
        guest_word(row.address).store(row.replacement, std::memory_order_relaxed);
        written++;
    }
    uint32_t done = mask & ~failed;
    std::fprintf(stderr, "kd: extras %s%s%s%s: %u instructions rewritten\n",
                 name_if(done, kExtraGalleries, "[galleries]"), name_if(done, kExtraAmalgamMode, "[Amalgam Mode]"),
                 name_if(done, kExtraHardMode, "[Hard Mode]"), name_if(done, kExtraAmalgamSuit, "[Amalgam suit]"),
                 written);
}

void kd_install_hooks() {
    if (!kd_first_game.load(std::memory_order_relaxed))
        return;
    // Native code never reads its own instruction words: every function that
    // holds a word the extras, the live cheats, the frame-rate patch or the
    // guest calls' trap may change runs on the interpreter.
    std::vector<uint32_t> rewritable;
    // All rows are listed whatever ExtrasMask says, because the live cheats share the table and
    // may change a word that start-up left alone.
    for (const KdRewrite &row : kKdRewrites)
        rewritable.push_back(row.address);
    for (const FrameRateRow &row : kFirstRows)
        rewritable.push_back(row.address);
    rewritable.push_back(kKdLimiterEntry);
    native_interpret_extras(rewritable.data(), rewritable.size());

    // Each installer checks its own code words and returns by itself, so one that does not fit
    // leaves the others in place.
    install_hard_mode();
    install_package_heap();
    install_floor_contacts();
    kd_install_draw_lists();
}

// Follows the pointer at object + 3920, then the one at + 340, to a byte at + 84 that is zero
// while the mode is locked. Since the hooks act only on 1, a broken pointer chain leaves the
// game's own behaviour alone.
int kd_hard_mode_locked(uint32_t object) {
    uint32_t first, second;
    if (object < kKdLowestData || !kd_read_u32(object + 3920, &first) || !kd_read_u32(first + 340, &second) ||
        !kd_readable(second + 84, 0))
        return 0;
    return guest_base[second + 84] == 0 ? 1 : 0;
}

// Adjusts the state word at object + 312 or the requested value in r1, then lets the game's
// function run on the result. Request 42 in state 14 first moves the state to 40, without asking
// about the lock; request 18 in state 42 becomes 13, but only while Hard Mode is locked.
void kd_hook_hard_mode_menu(GuestContext *ctx) {
    if (ctx->r[3] != 0)
        return;
    uint32_t state_at = ctx->r[0] + 312, state;
    if (ctx->r[0] < kKdLowestData || !kd_read_u32(state_at, &state))
        return;
    if (ctx->r[1] == 42 && state == 14)
        kd_put_u32(state_at, 40);
    else if (ctx->r[1] == 18 && state == 42 && kd_hard_mode_locked(ctx->r[0]))
        ctx->r[1] = 13;
}

// Runs for every caller of the function but changes r1 only for the three checked call sites. The
// game object is taken from r4, a register those callers hold it in, not from an argument, so the
// return address must be tested before r4 means anything.
void kd_hook_hard_mode_choice(GuestContext *ctx) {
    uint32_t lr = ctx->r[14], choice;
    if ((lr == 0x4DDDF0 || lr == 0x4DF2DC || lr == 0x4DF380) && kd_hard_mode_locked(ctx->r[4]) &&
        kd_read_u32(kLockedChoice, &choice))
        ctx->r[1] = choice;
}

void kd_hook_hard_mode_unlock(GuestContext *ctx) {
    uint32_t lr = ctx->r[14];
    if ((lr == 0x4E3554 || lr == 0x4E36FC || lr == 0x4E3898) && kd_hard_mode_locked(ctx->r[0]) &&
        kd_readable(ctx->r[0] + 3996, 0)) {
        // A one-byte store, so the bytes next to offset 3996 keep their values.
        guest_base[ctx->r[0] + 3996] = 1;
        ctx->r[3] = 1;
    }
}

// The first call has its end in r2 raised by 8 MB, and the second has its start in r1 raised by
// the same amount, so the two ranges still do not overlap. A first range of 20 MB becomes 28 MB.
// Calls from elsewhere pass unchanged.
void kd_hook_package_heap(GuestContext *ctx) {
    if (ctx->r[14] == kHeapFirstCaller) {
        ctx->r[2] += kHeapMore;
        std::fprintf(stderr, "kd: package heap %08x-%08x (%u MB, 8 MB more for the Amalgam suit switched in play)\n",
                     ctx->r[1], ctx->r[2], (ctx->r[2] - ctx->r[1]) >> 20);
    } else if (ctx->r[14] == kHeapSecondCaller) {
        ctx->r[1] += kHeapMore;
    }
}

void kd_hook_frame_time(GuestContext *ctx) {
    // An unreadable pointer stores 0, which the floor-contact hook treats as no frame time and
    // leaves the minimum alone.
    float t = kd_readable(ctx->r[2]) ? kd_f32(ctx->r[2]) : 0.0f;
    g_frame_time.store(t, std::memory_order_relaxed);
}

void kd_hook_floor_contact(GuestContext *ctx) {
    float t = g_frame_time.load(std::memory_order_relaxed);
    uint32_t at = ctx->r[1] + kMinimumOffset, word;
    // The negated range also turns away NaN. The limit of 0.03 lies below the 0.0333 s of a 30 FPS
    // frame, so that rate keeps the game's value. A minimum already rewritten no longer equals 0.1
    // and is not scaled a second time.
    if (!(t > 0.0f && t < 0.03f) || ctx->r[1] < kKdLowestData || !kd_read_u32(at, &word) || word != kGameMinimum)
        return;
    // The frame time in units of a 30 FPS frame, squared below. At 60 FPS it is 0.5 and the
    // minimum becomes 0.1 x 0.25 = 0.025; at 120 FPS it is 0.25, giving 0.00625.
    float frames = 30.0f * t;
    kd_put_f32(at, 0.1f * frames * frames);
}

void kd_extras_test_reset() { g_frame_time.store(0.0f, std::memory_order_relaxed); }
