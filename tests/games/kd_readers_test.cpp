// The player-state readers and the radar over a synthetic game world laid out
// in guest memory, each chain's pointers broken in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "games/first/kd_patches_readers.h"
#include "games/first/kd_patches_testing.h"
#include "games/first/kd_screen_testing.h"
#include "kernel/guest_memory.h"
#include "tests/support/kd_bench.h"

using kdtest::KdBench;

namespace {

// Addresses are offsets from the bench's heap base, so the structures below count as readable
// heap.
constexpr uint32_t kH = kdtest::kKdHeap;
// The game object and its slots and forms.
constexpr uint32_t kGame = kH + 0x1000, kSlotA = kH + 0x2000, kSlotB = kH + 0x2100;
// The entities are 0x400 bytes apart, which leaves room for the highest field used here, at 420.
constexpr uint32_t kEntA = kH + 0x3000, kEntB = kH + 0x3400;
// The inventory: four buckets, a chain of two nodes, the value.
constexpr uint32_t kInv = kH + 0x4000, kBuckets = kH + 0x4100, kNode1 = kH + 0x4200, kNode2 = kH + 0x4300;
constexpr uint32_t kValue = kH + 0x4400;
// The item-name record (a word of the game's data), its name object, the text.
constexpr uint32_t kRecord = 0x00700000, kName = kH + 0x5000, kChars = kH + 0x5100;
// With four buckets, key 6 belongs in bucket 6 % 4 = 2.
constexpr uint32_t kKey = 6;
// The weapon component, its two lists, the selected item.
constexpr uint32_t kWeapon = kH + 0x6000, kLists = kH + 0x6100, kItems1 = kH + 0x6200, kItems2 = kH + 0x6300;
constexpr uint32_t kItemA = kH + 0x6400, kItemB = kH + 0x6500;
// An address in no region of the bench, unlike a null pointer; the readers must refuse both.
constexpr uint32_t kNowhere = 0x30000000;

// The readers keep the weapon component's place and the radar's scan state between calls, and the
// screen state is shared too, so both are reset around a test.
struct KdReaders : testing::Test {
    KdBench bench;
    void SetUp() override {
        kd_readers_test_reset();
        kd_test_reset_screen();
        world();
    }
    void TearDown() override {
        kd_readers_test_reset();
        kd_test_reset_screen();
    }
    // A hero carrying 12 missiles with the second beam selected.
    void world() {
        KdBench &b = bench;
        b.put(0x76F314, kGame);
        b.put(kGame + 240, kSlotA);
        b.put(kGame + 244, kSlotB);
        // The active slot. It is compared with the slots at 240 and 244 to tell the form: the
        // first gives 0, the second 1.
        b.put(kGame + 252, kSlotA);
        b.put(kSlotA + 8, kEntA);
        b.put(kSlotB + 8, kEntB);
        b.put(kEntA + 396, kInv);
        b.put(kInv + 64, kBuckets);
        b.put(kInv + 68, 1);
        b.put(kInv + 72, 4);
        b.put(kBuckets + 4 * (kKey % 4), kNode1);
        b.put(kNode1, 2); // another item first in the chain
        // Key 6 sits in the second node, so a reader that looked at the bucket's first node alone
        // would miss it.
        b.put(kNode1 + 16, kNode2);
        b.put(kNode2, kKey);
        b.put(kNode2 + 4, kValue);
        b.putf(kValue, 12);
        b.put(kRecord, kName);
        b.put(kName, kChars);
        b.put(kName + 16, kKey);
        // Eight bytes: the seven letters and the closing zero.
        std::memcpy(guest_base + kChars, "Missile", 8);
        b.put(kEntA + 420, kWeapon);
        b.put(kWeapon, 0x6D28C0);
        b.put(kWeapon + 156, kItemB);
        // List records are 24 bytes long, with the items' pointer first and their count at 4. The
        // selected item B is in the second list alone, so both records must be walked to find it.
        b.put(kWeapon + 108, kLists);
        b.put(kWeapon + 112, 2);
        b.put(kLists, kItems1);
        b.put(kLists + 4, 1);
        b.put(kLists + 24, kItems2);
        b.put(kLists + 28, 2);
        b.put(kItems1, kItemA);
        b.put(kItems2, kItemA);
        b.put(kItems2 + 4, kItemB);
        // The selected item's class word decides the beam: item A's gives 1, item B's gives 2, and
        // a class that is neither gives 0.
        b.put(kItemA, 0x6CBCD0);
        b.put(kItemB, 0x6CE498);
    }
};

TEST_F(KdReaders, TheWholeWorldReads) {
    EXPECT_EQ(kd_player_entity(), kEntA);
    // The first form's entity is in the low 32 bits and the second's in the high ones.
    EXPECT_EQ(kd_player_forms(), uint64_t{kEntA} | uint64_t{kEntB} << 32);
    EXPECT_EQ(kd_item_amount(kRecord, "Missile"), 12);
    // No reader answers -9, so a form left unwritten would show.
    int32_t form = -9;
    EXPECT_EQ(kd_selected_beam(&form), 2);
    EXPECT_EQ(form, 0);
    // Changing the active slot changes the form but not the beam: the weapon is read through the
    // first slot, and the second entity has none here.
    bench.put(kGame + 252, kSlotB);
    EXPECT_EQ(kd_selected_beam(&form), 2);
    EXPECT_EQ(form, 1);
}

// An amount of -1 means it cannot be told, while 0 means the inventory was reached but gave no
// usable entry. A beam of -1 means no readable weapon or lists, and -2 a selected item found in no
// readable list. A form of -1 means the active slot matches neither known slot. The entity comes
// from the active slot, or from the next one if that fails, and must have a readable inventory to
// be accepted.
TEST_F(KdReaders, EachBrokenPointerGivesCannotTell) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char *name;
        // The value is written as raw bits, even over a float: 0x7FC00000 is a quiet NaN.
        uint32_t at, value;
        float amount;
        int32_t beam, form;
        uint32_t entity;
    } rows[] = {
        {"the game object", 0x76F314, kNowhere, -1, -1, -1, 0},
        {"the game object below 0x100000", 0x76F314, 0xFF000, -1, -1, -1, 0},
        {"the active slot: the next slot serves", kGame + 252, kNowhere, 12, 2, -1, kEntA},
        {"the active slot empty", kGame + 252, 0, 12, 2, -1, kEntA},
        {"the first slot", kGame + 240, kNowhere, 12, -1, -1, kEntA},
        {"the first form's entity", kSlotA + 8, kNowhere, -1, -1, 0, 0},
        {"the inventory", kEntA + 396, kNowhere, -1, 2, 0, 0},
        {"no inventory", kEntA + 396, 0, -1, 2, 0, 0},
        {"the bucket array", kInv + 64, kNowhere, 0, 2, 0, kEntA},
        {"no buckets", kInv + 72, 0, 0, 2, 0, kEntA},
        {"the inventory not in use", kInv + 68, 0, 0, 2, 0, kEntA},
        {"the bucket's node", kBuckets + 4 * (kKey % 4), kNowhere, 0, 2, 0, kEntA},
        {"the next node", kNode1 + 16, kNowhere, 0, 2, 0, kEntA},
        {"a looping chain", kNode1 + 16, kNode1, 0, 2, 0, kEntA},
        {"the value", kNode2 + 4, kNowhere, 0, 2, 0, kEntA},
        {"an item not carried", kName + 16, 7, 0, 2, 0, kEntA},
        {"the name object", kRecord, kNowhere, -1, 2, 0, kEntA},
        {"the name's characters", kName, kNowhere, -1, 2, 0, kEntA},
        {"another name", kChars + 4, 0x00656C73, -1, 2, 0, kEntA}, // "Missle"
        {"the weapon component", kEntA + 420, kNowhere, 12, -1, 0, kEntA},
        {"the weapon lists", kWeapon + 108, kNowhere, 12, -1, 0, kEntA},
        {"over 8 weapon lists", kWeapon + 112, 9, 12, -1, 0, kEntA},
        {"a list's items: that list skipped", kLists + 24, kNowhere, 12, -2, 0, kEntA},
        {"over 16 items: that list skipped", kLists + 28, 17, 12, -2, 0, kEntA},
        {"the selected item in no list", kWeapon + 156, kNowhere, 12, -2, 0, kEntA},
        {"an item of another class", kItemB, 0x6D0000, 12, 0, 0, kEntA},
        {"an amount that is not a number", kValue, 0x7FC00000, -1, 2, 0, kEntA},
    };
    (void)nan;
    // The world is rebuilt and the readers' memory dropped before the break, so neither old damage
    // nor a remembered place carries over. A new row must therefore break a word that world()
    // writes.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        world();
        kd_readers_test_reset();
        bench.put(r.at, r.value);
        EXPECT_EQ(kd_player_entity(), r.entity);
        float amount = kd_item_amount(kRecord, "Missile");
        EXPECT_EQ(amount, r.amount);
        int32_t form = -9;
        EXPECT_EQ(kd_selected_beam(&form), r.beam);
        EXPECT_EQ(form, r.form);
    }
}

TEST_F(KdReaders, AMovedWeaponComponentIsFoundAndItsPlaceKept) {
    // The component moves from 420 to 300, where it can be recognised by its class word 0x6D28C0.
    bench.put(kEntA + 420, 0);
    bench.put(kEntA + 300, kWeapon);
    int32_t form;
    EXPECT_EQ(kd_selected_beam(&form), 2);
    // Another valid component at the old place is not looked at again.
    constexpr uint32_t kOther = kH + 0x7000;
    bench.put(kOther, 0x6D28C0);
    // This one selects item A, so an answer of 1 instead of 2 shows which component was read.
    bench.put(kOther + 156, kItemA);
    bench.put(kOther + 108, kLists);
    bench.put(kOther + 112, 1);
    bench.put(kEntA + 420, kOther);
    EXPECT_EQ(kd_selected_beam(&form), 2);
    // Gone from the kept place: the scan finds the first from 256.
    bench.put(kEntA + 300, 0);
    EXPECT_EQ(kd_selected_beam(&form), 1);
}

constexpr uint32_t kRadar = kH + 0x100000;

// The scan reads the whole heap: milliseconds, but seconds under
// ThreadSanitizer on a busy machine.
int32_t wait_for_scan() {
    // The limit makes a stuck scan return state 1, which fails the caller's check instead of
    // hanging the run. State 0 is idle, 1 scanning and 2 finished with its result not yet taken.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (kd_radar_test_scan_state() == 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return kd_radar_test_scan_state();
}

TEST_F(KdReaders, TheRadarIsFoundOnceAndItsPartsClamped) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Values are held to 0 through 4, so 7.5 and 4.01 become 4 and -1 becomes 0. Anything not
    // finite reads as 0, so plus infinity does not become 4.
    const float values[4][4] = {{7.5f, -1, inf, 2.5f}, {nan, 0, 4, 3}, {1, 1, 1, 1}, {0.5f, 0.25f, -inf, 4.01f}};
    const float want[4][4] = {{4, 0, 0, 2.5f}, {0, 0, 4, 3}, {1, 1, 1, 1}, {0.5f, 0.25f, 0, 4}};
    // The parts are returned in this order, not by rising offset: parts[0] comes from 316 and
    // parts[1] from 312.
    const uint32_t offsets[4] = {316, 312, 308, 320};
    bench.put(kRadar, 0x6E4FEC);
    for (int i = 0; i < 4; i++) {
        uint32_t part = kRadar + 0x1000 + 0x100 * i;
        bench.put(kRadar + offsets[i], part);
        for (int k = 0; k < 4; k++)
            bench.putf(part + 112 + 4 * k, values[i][k]);
    }
    KdRadarPart parts[4] = {};
    // The reader takes its time in nanoseconds, so the test chooses the clock and need not wait.
    const int64_t s = 1000000000;
    // Not on the play HUD: no scan.
    kd_screen_state().bottom_kind.store(2);
    EXPECT_EQ(kd_vorrak_radar(parts, 0), 0);
    EXPECT_EQ(kd_radar_test_scan_state(), 0);
    // Kind 3 depends on the page as well: page 4 does not start a scan, page 2 does.
    kd_screen_state().bottom_kind.store(3);
    kd_screen_state().bottom_page.store(4);
    EXPECT_EQ(kd_vorrak_radar(parts, 0), 0);
    EXPECT_EQ(kd_radar_test_scan_state(), 0);
    // Page 2 scans.
    kd_screen_state().bottom_page.store(2);
    // This call only starts the scan on another thread, so it answers 0 although the radar is
    // there.
    EXPECT_EQ(kd_vorrak_radar(parts, 0), 0);
    EXPECT_EQ(wait_for_scan(), 2);
    testing::internal::CaptureStderr();
    // The first call after the scan takes its result and logs the address; the second uses the
    // kept address and must add no line.
    int32_t got = kd_vorrak_radar(parts, s);
    int32_t again = kd_vorrak_radar(parts, 2 * s);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(again, 1);
    char line[64];
    std::snprintf(line, sizeof line, "kd: HUD: the Vorrak radar at %08x\n", kRadar);
    EXPECT_EQ(log, line);
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(parts[i].value[k], want[i][k]) << i << " " << k;
    // A part in no region reads as zeros.
    bench.put(kRadar + 312, kNowhere);
    EXPECT_EQ(kd_vorrak_radar(parts, 3 * s), 1);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(parts[1].value[k], 0);
    // The object gone: forgotten, and a new scan waits for the play HUD.
    bench.put(kRadar, 0);
    parts[0].value[0] = 9;
    EXPECT_EQ(kd_vorrak_radar(parts, 4 * s), 0);
    EXPECT_EQ(parts[0].value[0], 9); // left as it was
}

TEST_F(KdReaders, AScanThatFindsNothingWaitsTwoSeconds) {
    const int64_t s = 1000000000;
    // Kind 1 starts a scan with no page set, and this world holds no radar class word.
    kd_screen_state().bottom_kind.store(1);
    KdRadarPart parts[4];
    EXPECT_EQ(kd_vorrak_radar(parts, 10 * s), 0);
    EXPECT_EQ(wait_for_scan(), 2);
    EXPECT_EQ(kd_vorrak_radar(parts, 10 * s), 0); // takes the empty result
    EXPECT_EQ(kd_radar_test_scan_state(), 0);
    // The empty result was taken at 10 s, so 11 s is too early for another scan and 12 s is the
    // first moment allowed.
    EXPECT_EQ(kd_vorrak_radar(parts, 11 * s), 0);
    EXPECT_EQ(kd_radar_test_scan_state(), 0);
    EXPECT_EQ(kd_vorrak_radar(parts, 12 * s), 0);
    // The new scan may already have finished, so the state can be 1 or 2 here.
    EXPECT_NE(kd_radar_test_scan_state(), 0);
    // Lets the scan end while the bench's memory is still in place.
    wait_for_scan();
}

TEST_F(KdReaders, TheScanKeepsToHeapRegionsAndWholeObjects) {
    // A radar class word with unreadable parts is no radar; one in the code
    // region is not looked at.
    bench.put(kRadar, 0x6E4FEC);
    // One unreadable part pointer is enough to reject the candidate. It stays in memory, so the
    // later search must go on past it.
    bench.put(kRadar + 316, kNowhere);
    bench.put(0x00600000, 0x6E4FEC);
    EXPECT_EQ(kd_scan_radar(), 0u);
    // The last place a whole object fits in the region.
    const uint32_t last = kdtest::kKdHeap + kdtest::kKdHeapSize - 396;
    bench.put(last, 0x6E4FEC);
    // The part pointers need only be readable, so one heap address serves for all four.
    for (uint32_t o : {316u, 312u, 308u, 320u})
        bench.put(last + o, kH + 0x2000);
    EXPECT_EQ(kd_scan_radar(), last);
    bench.put(last, 0);
    // Four bytes further on, the object would run past the region's end, so its class word must
    // not count.
    bench.put(last + 4, 0x6E4FEC);
    EXPECT_EQ(kd_scan_radar(), 0u);
}

} // namespace
