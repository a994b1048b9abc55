// The first game's live cheats, once a tick on the main thread: the extras'
// rewrite rows follow the settings, energy and Vyrn are kept full through the
// game's own setters (guest calls at the frame limiter), the missiles through
// their inventory amounts. The objects come from a low-priority scan.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "games/first/kd_guest.h"
#include "games/first/kd_patches.h"
#include "games/first/kd_patches_cheats.h"
#include "games/first/kd_patches_extras.h"
#include "games/first/kd_patches_guest_calls.h"
#include "games/first/kd_patches_readers.h"
#include "games/first/kd_screen_internal.h"
#include "kernel/kernel_clock.h"
#include "main/frame_rate.h"
#include "main/game_start.h"
#include "main/settings.h"
#include "services/mods.h"

// A row's index also selects its entry in kept and result and its bit in the scan's what. Every
// offset lies below least_size, so one readability check covers all the fields.
const KdKeptFull kd_kept_full_table[2] = {
    {0x08, 0x6D4F98, 248, 0x34, 0x38, 0x40, 0x5E5630},
    {0x20, 0x6D8AF0, 60, 0x30, 0x34, 0x38, 0x5E68C4},
};

namespace {

struct AmmoPair {
    uint32_t amount, maximum; // item-name records
};
constexpr AmmoPair kAmmoPairs[3] = {{0x70871C, 0x708720}, {0x708734, 0x708738}, {0x708728, 0x70872C}};
constexpr uint32_t kInPlayWord = 0x76F314;
constexpr uint32_t kInventory = 396;

// flag_set remembers that keep_full raised the object's flag, so that turning the cheat off clears
// only a flag raised here.
struct Kept {
    uint32_t object = 0;
    uint8_t flag_set = 0;
};

// The main thread's, but for the scan words, which the detached scanner
// writes by exchange; made once and never destroyed, as a scan may outlive
// the process's exit.
struct Cheats {
    Kept kept[2];
    double next_scan = 0;
    std::atomic<int> scan_state{0}; // 0 idle, 1 running, 2 done
    std::atomic<uint32_t> result[2] = {0, 0};
};
Cheats &cheats() {
    static Cheats *c = new Cheats;
    return *c;
}

uint32_t word(uint32_t a) { return guest_word(a).load(std::memory_order_relaxed); }
void put_byte(uint32_t a, uint8_t v) {
    std::atomic_ref<uint8_t>(guest_base[a]).store(v, std::memory_order_relaxed);
}

void follow_rows(uint32_t mask) {
    for (const KdRewrite &row : kKdRewrites) {
        uint32_t wanted = (row.bits & mask) ? row.replacement : row.expected;
        uint32_t now = word(row.address);
        // Only swaps between the row's two known words. If the address holds anything else, such
        // as code from another patch, it stays untouched; clearing a setting's bit brings the
        // expected word back.
        if (now != wanted && (now == row.expected || now == row.replacement))
            guest_word(row.address).store(wanted, std::memory_order_relaxed);
    }
}

// One kept-full cheat's tick; true when it wants a scan.
bool keep_full(int which, uint32_t mask) {
    const KdKeptFull &k = kd_kept_full_table[which];
    Kept &kept = cheats().kept[which];
    // An object that lost its class word has been freed or reused. The flag note goes with it, as
    // writing the flag later would hit foreign memory.
    if (kept.object && !(kd_readable(kept.object, k.least_size - 4) && word(kept.object) == k.klass))
        kept = Kept{};
    bool on = (mask & k.bit) != 0;
    if (on && kept.object) {
        uint32_t maximum = word(kept.object + k.maximum);
        // With a maximum of 99 and 40 left, the first tick clears the flag and queues the setter
        // with 99; once the object reads 99, a later tick raises the flag.
        if (word(kept.object + k.current) == maximum) {
            put_byte(kept.object + k.flag, 1);
            kept.flag_set = 1;
        } else if (kd_guest_calls_queued() == 0) {
            put_byte(kept.object + k.flag, 0);
            kd_queue_guest_call({k.setter, kept.object, 0, maximum});
        }
        return false;
    }
    if (on)
        return true;
    if (kept.flag_set && kept.object) {
        put_byte(kept.object + k.flag, 0);
        kept.flag_set = 0;
    }
    return false;
}

void scan_thread(int what) {
    thread_lower_priority();
    Cheats &c = cheats();
    for (int i = 0; i < 2; i++) {
        // Bit 0 of what asks for row 0 and bit 1 for row 1; a row not asked for keeps its result
        // untouched.
        if (!(what & (1 << i)))
            continue;
        const KdKeptFull &k = kd_kept_full_table[i];
        c.result[i].exchange(kd_scan_objects(k.klass, k.least_size, k.maximum), std::memory_order_relaxed);
    }
    // The release makes both results visible to the acquire load in scan_step before it sees state
    // 2.
    c.scan_state.exchange(2, std::memory_order_release);
}

void scan_step(double t, uint32_t mask) {
    Cheats &c = cheats();
    const KdScreenState &s = kd_screen_state();
    int kind = s.bottom_kind.load(std::memory_order_relaxed), page = s.bottom_page.load(std::memory_order_relaxed);
    // Neither starts a scan nor takes a result on other bottom screens; a finished one waits in
    // state 2.
    if (!(kind == 1 || (kind == 3 && page >= 1 && page <= 3)))
        return;
    int state = c.scan_state.load(std::memory_order_acquire);
    if (state == 2) {
        for (int i = 0; i < 2; i++) {
            const KdKeptFull &k = kd_kept_full_table[i];
            // Taking the result by exchange leaves 0 behind, so the same find can't be used twice.
            uint32_t found = c.result[i].exchange(0, std::memory_order_relaxed);
            // A scan across a state load may bring back a reused address.
            if (found && !c.kept[i].object && (mask & k.bit) && kd_readable(found, k.least_size - 4) &&
                word(found) == k.klass) {
                c.kept[i] = Kept{found, 0};
                std::fprintf(stderr, "kd: cheats: %s kept full (%08x)\n", k.bit == 0x08 ? "energy" : "Vyrn", found);
            }
        }
        c.scan_state.store(0, std::memory_order_relaxed);
    } else if (state == 0 && t >= c.next_scan) {
        // Scans start at least a second apart, as one that finds nothing would otherwise be
        // repeated at once.
        c.next_scan = t + 1.0;
        // Asks only for what is missing: mask 0x28 with the energy object known gives 2, a scan
        // for Vyrn alone.
        int what = ((mask & 0x08) && !c.kept[0].object ? 1 : 0) | ((mask & 0x20) && !c.kept[1].object ? 2 : 0);
        // Must come before the thread starts, or it could overwrite the thread's 2 and block later
        // scans.
        c.scan_state.store(1, std::memory_order_relaxed);
        std::thread(scan_thread, what).detach();
    }
}

void keep_missiles() {
    uint32_t entity = kd_player_entity(), inventory;
    if (!entity || !kd_read_u32(entity + kInventory, &inventory) || !inventory)
        return;
    for (const AmmoPair &p : kAmmoPairs) {
        // The lookups give guest addresses, 0 for no record, so an ammo type without both records
        // is skipped. The words are copied as raw bits, with no guest call.
        uint32_t amount = kd_inventory_lookup(inventory, p.amount);
        uint32_t maximum = kd_inventory_lookup(inventory, p.maximum);
        if (amount && maximum && word(amount) != word(maximum))
            guest_word(amount).store(word(maximum), std::memory_order_relaxed);
    }
}

} // namespace

// least_size must be at least value_offset + 4, since the loop bound keeps only least_size bytes
// inside the region.
uint32_t kd_scan_objects(uint32_t klass, uint32_t least_size, uint32_t value_offset) {
    uint32_t addresses[64], sizes[64], states[64];
    int n = kernel_region_list(addresses, sizes, states, 64);
    for (int i = 0; i < n; i++) {
        if ((states[i] != 5 && states[i] != 7) || addresses[i] <= 0x7FFFFFF || sizes[i] < least_size)
            continue;
        for (uint64_t o = 0; o + least_size <= sizes[i]; o += 4) {
            uint32_t a = static_cast<uint32_t>(addresses[i] + o);
            if (kd_u32(a) != klass)
                continue;
            float v = kd_f32(a + value_offset);
            // Rejects stray class words whose value is zero, negative, huge or NaN.
            if (v > 0.0f && v < 100000.0f)
                return a;
        }
    }
    return 0;
}

void kd_cheats_frame(double t) {
    if (!kd_first_game.load(std::memory_order_relaxed))
        return;
    uint32_t limiter = word(kKdLimiterEntry);
    // Acts only while the limiter's entry holds one of its two known words; with any other code
    // there, not even the rewrite rows are touched.
    if (limiter != kKdLimiterWord && limiter != kKdTrapWord)
        return;
    uint32_t mask = ExtrasMask.load(std::memory_order_relaxed);
    // Dropping the bit also makes follow_rows restore that extra's expected words if they had been
    // replaced.
    if (mods_randomizer_active.load(std::memory_order_relaxed))
        mask &= ~uint32_t{kExtraAmalgamSuit};
    follow_rows(mask);
    if (!kd_readable(kInPlayWord))
        return;
    bool scan = keep_full(0, mask);
    // keep_full stands first because || would skip it when scan is already true, and Vyrn's tick
    // would be lost.
    scan = keep_full(1, mask) || scan;
    if (scan)
        scan_step(t, mask);
    if (mask & kExtraInfiniteMissiles)
        keep_missiles();
}

// After a state load the guest memory differs, so queued calls and remembered objects may point at
// the wrong things. A running scan isn't stopped; scan_step checks its result against the class
// before use.
int kd_state_loaded() {
    if (!kd_first_game.load(std::memory_order_relaxed))
        return 0;
    kd_guest_calls_forget();
    kd_radar_forget();
    Cheats &c = cheats();
    c.kept[0] = c.kept[1] = Kept{};
    // Lets the next scan start at once instead of waiting out the second.
    c.next_scan = 0;
    return 0;
}

void kd_cheats_test_reset() {
    Cheats &c = cheats();
    // A detached scan would otherwise write its result and state 2 after the reset below.
    while (c.scan_state.load() == 1)
        std::this_thread::yield();
    c.kept[0] = c.kept[1] = Kept{};
    c.next_scan = 0;
    c.scan_state.store(0);
    c.result[0].store(0);
    c.result[1].store(0);
}
int kd_cheats_test_scan_state() { return cheats().scan_state.load(); }
