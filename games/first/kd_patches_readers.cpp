// The first game's player-state readers and its radar.
#include "games/first/kd_patches_readers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "games/first/kd_guest.h"
#include "games/first/kd_screen_internal.h"
#include "kernel/kernel_clock.h"

namespace {

constexpr uint32_t kGameObject = 0x76F314;
constexpr uint32_t kWeaponClass = 0x6D28C0;
constexpr uint32_t kBeam1Class = 0x6CBCD0, kBeam2Class = 0x6CE498;
constexpr uint32_t kRadarClass = 0x6E4FEC;
constexpr uint32_t kRadarSize = 396;
// The order sets which part lands in which element of the caller's array: offset 316 fills
// parts[0], 320 fills parts[3].
constexpr uint32_t kRadarParts[4] = {316, 312, 308, 320};
// Bounds the walk along a bucket's chain, so a damaged list that loops back on itself still ends.
constexpr int kChainNodes = 64;
constexpr uint32_t kWeaponLists = 8, kListItems = 16;
constexpr int64_t kScanGapNs = 2000000000;

// The main thread's; the scanner thread writes only the two words, which
// the main thread takes in state 2.
struct Readers {
    // The offset where the weapon was last found, tried first by kd_selected_beam, which updates
    // it after a search.
    uint32_t weapon_offset = 420;
    uint32_t radar = 0;
    // 0 when idle, 1 while a scan runs, 2 when its result waits to be taken.
    std::atomic<int32_t> scan_state{0};
    std::atomic<uint32_t> scan_result{0};
    int64_t next_scan = 0;
};
Readers &readers() {
    // The detached scanner may still run while the process ends.
    static Readers *r = new Readers;
    return *r;
}

// The game object's slot at offset, 0 when unreadable or empty.
bool slot_field(uint32_t offset, uint32_t *slot) {
    uint32_t object;
    if (!kd_read_u32(kGameObject, &object) || !kd_readable(object + offset))
        return false;
    *slot = kd_u32(object + offset);
    return true;
}

uint32_t slot_entity(uint32_t slot) {
    uint32_t entity;
    return slot && kd_read_u32(slot + 8, &entity) ? entity : 0;
}

// Infinity and NaN become 0, not the upper limit; finite values above 4 become 4.
float clamp_part(float v) {
    if (!std::isfinite(v) || v < 0)
        return 0;
    return std::min(v, 4.0f);
}

// The class word may turn up in the heap by chance, so all four part pointers must also lead to
// readable memory before the address counts as the radar.
bool radar_at(uint32_t a) {
    if (!kd_readable(a, kRadarSize - 1) || kd_u32(a) != kRadarClass)
        return false;
    for (uint32_t offset : kRadarParts) {
        uint32_t part = kd_u32(a + offset);
        if (!kd_readable(part, 128))
            return false;
    }
    return true;
}

void radar_scan_thread() {
    thread_lower_priority();
    Readers &r = readers();
    r.scan_result.exchange(kd_scan_radar(), std::memory_order_relaxed);
    // The release store comes after the result, and the main thread loads the state with acquire,
    // so seeing 2 guarantees that it also sees the result.
    r.scan_state.store(2, std::memory_order_release);
}

} // namespace

uint64_t kd_player_forms() {
    uint32_t first = 0, second = 0;
    if (!kd_readable(kGameObject))
        return 0;
    uint32_t slot;
    if (slot_field(240, &slot))
        first = slot_entity(slot);
    if (slot_field(244, &slot))
        second = slot_entity(slot);
    // The entity from slot 240 goes in the low half and the one from slot 244 in the high half; a
    // missing one leaves its half 0.
    return uint64_t{first} | uint64_t{second} << 32;
}

uint32_t kd_player_entity() {
    // Offset 252 holds the active form's slot, so it is asked before the two forms' own slots. The
    // first entity with a nonzero inventory pointer decides: if that inventory is unreadable the
    // answer is 0 and no further slot is tried.
    for (uint32_t offset : {252u, 240u, 244u}) {
        uint32_t slot;
        if (!slot_field(offset, &slot))
            return 0;
        uint32_t entity = slot_entity(slot), inventory;
        if (!entity || !kd_read_u32(entity + 396, &inventory) || inventory == 0)
            continue;
        return kd_readable(inventory + 72) ? entity : 0;
    }
    return 0;
}

// A hash lookup in guest memory that returns the address of the value, not the value. The key is
// the word at name + 16, and its remainder by the bucket count picks the chain: key 37 with 16
// buckets starts at bucket 5, 20 bytes in. A count of 0 is refused first because the remainder
// would divide by it.
uint32_t kd_inventory_lookup(uint32_t inventory, uint32_t name_record) {
    uint32_t name, key, in_use, buckets, count;
    if (!kd_read_u32(name_record, &name) || !kd_read_u32(name + 16, &key) || !kd_read_u32(inventory + 68, &in_use) ||
        !kd_read_u32(inventory + 64, &buckets) || !kd_read_u32(inventory + 72, &count) || !in_use || !count)
        return 0;
    uint32_t node;
    if (!kd_read_u32(buckets + (key % count) * 4, &node))
        return 0;
    for (int i = 0; i < kChainNodes && node; i++) {
        uint32_t node_key;
        if (!kd_read_u32(node, &node_key) || !kd_readable(node + 16))
            return 0;
        if (node_key == key) {
            uint32_t value = kd_u32(node + 4);
            return kd_readable(value) ? value : 0;
        }
        node = kd_u32(node + 16);
    }
    return 0;
}

// Gives -1 when the record, its name or the player cannot be used, and 0 when the lookup finds no
// value for the item.
float kd_item_amount(uint32_t name_record, const char *name) {
    uint32_t object;
    if (!kd_read_u32(name_record, &object) || !kd_readable(object, 20))
        return -1;
    uint32_t chars = kd_u32(object);
    size_t length = std::strlen(name);
    // Runs through the terminating zero, so a longer guest string that merely starts with the name
    // does not match. The a < chars test stops an address that wraps past the top of memory.
    for (size_t i = 0; i <= length; i++) {
        uint32_t a = chars + static_cast<uint32_t>(i);
        if (a < chars || !kd_readable(a, 0) || guest_base[a] != static_cast<uint8_t>(name[i]))
            return -1;
    }
    uint32_t entity = kd_player_entity(), inventory;
    if (!entity || !kd_read_u32(entity + 396, &inventory) || !inventory)
        return -1;
    uint32_t value = kd_inventory_lookup(inventory, name_record);
    if (!value)
        return 0;
    float amount = kd_f32(value);
    return std::isfinite(amount) ? amount : -1;
}

// Returns 1 or 2 for the two known beam classes, 0 for another selected item, -1 when the weapon
// cannot be read and -2 when the selection is in none of its lists. The form is set before the
// weapon is looked up, so it can be valid even when the result is negative.
int32_t kd_selected_beam(int32_t *form) {
    *form = -1;
    uint32_t object;
    if (!kd_read_u32(kGameObject, &object) || !kd_readable(object, 256))
        return -1;
    uint32_t first = kd_u32(object + 240), second = kd_u32(object + 244), active = kd_u32(object + 252);
    if (first && active == first)
        *form = 0;
    else if (second && active == second)
        *form = 1;
    // The weapon is read from the first form's entity whichever form is active.
    uint32_t entity = slot_entity(first);
    if (!entity || !kd_readable(entity, 448))
        return -1;
    Readers &r = readers();
    auto weapon_at = [&](uint32_t offset) {
        uint32_t w = kd_u32(entity + offset);
        return kd_readable(w, 160) && kd_u32(w) == kWeaponClass ? w : 0u;
    };
    uint32_t weapon = weapon_at(r.weapon_offset);
    // Skipped when the remembered offset still fits. Otherwise it tries the 48 word offsets from
    // 256 to 444, which lie inside the range checked above.
    for (uint32_t offset = 256; !weapon && offset <= 444; offset += 4) {
        weapon = weapon_at(offset);
        if (weapon)
            r.weapon_offset = offset;
    }
    if (!weapon)
        return -1;
    uint32_t selected = kd_u32(weapon + 156);
    uint32_t lists = kd_u32(weapon + 108), list_count = kd_u32(weapon + 112);
    // Each list record takes 24 bytes, so two lists must be readable through byte 47. The zero
    // test comes first because 24 x 0 - 1 would wrap.
    if (list_count > kWeaponLists || (list_count && !kd_readable(lists, 24 * list_count - 1)))
        return -1;
    for (uint32_t l = 0; l < list_count; l++) {
        uint32_t items = kd_u32(lists + 24 * l), count = kd_u32(lists + 24 * l + 4);
        if (count > kListItems || (count && !kd_readable(items, 4 * count - 1)))
            continue;
        for (uint32_t i = 0; i < count; i++) {
            if (kd_u32(items + 4 * i) != selected)
                continue;
            uint32_t klass;
            if (!kd_read_u32(selected, &klass))
                return 0;
            return klass == kBeam1Class ? 1 : klass == kBeam2Class ? 2 : 0;
        }
    }
    return -2;
}

uint32_t kd_scan_radar() {
    uint32_t addresses[64], sizes[64], states[64];
    int n = kernel_region_list(addresses, sizes, states, 64);
    for (int i = 0; i < n; i++) {
        // The size test also protects the subtraction below: a region smaller than the radar would
        // make last wrap to a huge value.
        if ((states[i] != 5 && states[i] != 7) || addresses[i] <= 0x7FFFFFF || sizes[i] < kRadarSize)
            continue;
        const uint8_t *base = guest_base + addresses[i];
        uint64_t last = uint64_t{sizes[i]} - kRadarSize;
        // The class word's bytes, little-endian, found at 4-byte offsets.
        for (uint64_t o = 0; o <= last; o += 4) {
            uint32_t word;
            std::memcpy(&word, base + o, 4);
            if (word == kRadarClass && radar_at(static_cast<uint32_t>(addresses[i] + o)))
                return static_cast<uint32_t>(addresses[i] + o);
        }
    }
    return 0;
}

// Never scans on the calling thread: a call starts the scan, later calls return 0 until it ends,
// and the call that takes a found address fills the parts at once. The parts are left untouched
// whenever the result is 0.
int32_t kd_vorrak_radar(KdRadarPart parts[4], int64_t now) {
    Readers &r = readers();
    // The game may free or reuse the object between frames, so the remembered address is checked
    // on every call and dropped when its class word is gone.
    if (r.radar && !(kd_readable(r.radar, kRadarSize) && kd_u32(r.radar) == kRadarClass))
        r.radar = 0;
    if (!r.radar) {
        int32_t state = r.scan_state.load(std::memory_order_acquire);
        if (state == 2) {
            uint32_t found = r.scan_result.exchange(0, std::memory_order_relaxed);
            r.scan_state.store(0, std::memory_order_relaxed);
            // The 2 s pause counts from taking the result, not from the start of the scan: a
            // result taken at 5 s allows the next scan from 7 s.
            r.next_scan = now + kScanGapNs;
            if (!found)
                return 0;
            r.radar = found;
            std::fprintf(stderr, "kd: HUD: the Vorrak radar at %08x\n", found);
        } else {
            const KdScreenState &s = kd_screen_state();
            int32_t kind = s.bottom_kind.load(std::memory_order_relaxed);
            int32_t page = s.bottom_page.load(std::memory_order_relaxed);
            bool hud = kind == 1 || (kind == 3 && page >= 1 && page <= 3);
            if (state == 0 && hud && now >= r.next_scan) {
                // Set before the thread starts, so the next frame cannot start a second scan and
                // the thread's own 2 cannot be overwritten.
                r.scan_state.store(1, std::memory_order_relaxed);
                std::thread(radar_scan_thread).detach();
            }
            return 0;
        }
    }
    for (int i = 0; i < 4; i++) {
        uint32_t part = kd_u32(r.radar + kRadarParts[i]);
        for (int k = 0; k < 4; k++)
            parts[i].value[k] = kd_readable(part, 128) ? clamp_part(kd_f32(part + 112 + 4 * k)) : 0;
    }
    return 1;
}

// Drops only the address. A scan under way keeps running and its result is still taken.
void kd_radar_forget() { readers().radar = 0; }

void kd_readers_test_reset() {
    Readers &r = readers();
    // A scan still running would store its result into the next test. It
    // reads the whole heap: seconds under ThreadSanitizer on a busy machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits only while a scan runs, and gives up after 120 s so that a stuck thread cannot hang
    // the tests.
    while (r.scan_state.load() == 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    r.weapon_offset = 420;
    r.radar = 0;
    r.scan_state.store(0);
    r.scan_result.store(0);
    r.next_scan = 0;
}

int kd_radar_test_scan_state() { return readers().scan_state.load(); }
