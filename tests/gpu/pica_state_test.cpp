// The "PICA" save-state section and the recently drawn targets.
#include "gpu/pica_support.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/state_io.h"

namespace {

using PicaSection = kdtest::PicaTest;
using PicaTargets = kdtest::PicaTest;

// Where each stored field starts in the section, from the widths the format
// lists; the body carries no version field.
struct Offset {
    const char *field;
    uint32_t at, size;
    // A lambda without captures, so the address comes from g_pica at each call. fill_fields writes
    // through it and the tests compare saved bytes against it.
    const void *(*where)();
};
// Rows run in section order without gaps: each start is the previous start plus its size, as in
// 3072 + 16896 = 19968, and the last row ends at 46908 + 4 = 46912. The cut test depends on the
// ascending order, so a new field must shift each row after it.
const Offset kOffsets[] = {
    {"registers", 0, 3072, [] { return static_cast<const void *>(g_pica.regs); }},
    {"shader memory", 3072, 16896, [] { return static_cast<const void *>(g_pica.shader_memory); }},
    {"program cursor", 19968, 4, [] { return static_cast<const void *>(&g_pica.program_cursor); }},
    {"descriptor cursor", 19972, 4, [] { return static_cast<const void *>(&g_pica.descriptor_cursor); }},
    {"uniforms", 19976, 1536, [] { return static_cast<const void *>(g_pica.uniforms); }},
    {"uniform index", 21512, 4, [] { return static_cast<const void *>(&g_pica.uniform_index); }},
    {"uniform staging", 21516, 16, [] { return static_cast<const void *>(g_pica.uniform_staging); }},
    {"uniform count", 21532, 4, [] { return static_cast<const void *>(&g_pica.uniform_count); }},
    {"fixed attributes", 21536, 256, [] { return static_cast<const void *>(g_pica.fixed_attributes); }},
    {"fixed index", 21792, 4, [] { return static_cast<const void *>(&g_pica.fixed_index); }},
    {"attribute staging", 21796, 12, [] { return static_cast<const void *>(g_pica.attribute_staging); }},
    {"attribute count", 21808, 4, [] { return static_cast<const void *>(&g_pica.attribute_count); }},
    {"lighting tables", 21812, 24576, [] { return static_cast<const void *>(g_pica.lighting_luts); }},
    {"fog table", 46388, 512, [] { return static_cast<const void *>(g_pica.fog_lut); }},
    {"table entry", 46900, 4, [] { return static_cast<const void *>(&g_pica.lut_entry); }},
    {"table number", 46904, 4, [] { return static_cast<const void *>(&g_pica.lut_number); }},
    {"fog index", 46908, 4, [] { return static_cast<const void *>(&g_pica.fog_index); }},
};
constexpr uint32_t kSectionBytes = 46912;

// Every stored field gets bytes that differ from field to field and from
// the other fill.
void fill_fields(uint8_t seed) {
    // Byte i of field n is seed + 31n + 7i modulo 256: byte 3 of field 2 is 84 with seed 1 and 183
    // with seed 100. Two seeds less than 256 apart therefore differ in every byte, and a field
    // that a load skips shows up.
    int n = 0;
    for (const Offset &o : kOffsets) {
        uint8_t *p = static_cast<uint8_t *>(const_cast<void *>(o.where()));
        for (uint32_t i = 0; i < o.size; i++)
            p[i] = static_cast<uint8_t>(seed + n * 31 + i * 7);
        n++;
    }
}

std::vector<uint8_t> save() {
    StateWriter w{};
    pica_state_save(&w);
    // The copy has to be made before state_writer_free, which ends the life of the writer's
    // buffer.
    std::vector<uint8_t> out(w.data, w.data + w.size);
    state_writer_free(&w);
    return out;
}

TEST_F(PicaSection, HoldsEveryFieldInOrderAndLoadsItBack) {
    fill_fields(1);
    // The immediate-mode fields have no row in kOffsets. The size check below keeps them out of
    // the section, and the end of the test pins what a load does to them: the count returns to 0,
    // the attribute number and the vertex data stay.
    g_pica.immediate_attribute = 5;
    g_pica.immediate_count = 9;
    g_pica.immediate[3][4][1] = 2.5f;
    std::vector<uint8_t> saved = save();
    ASSERT_EQ(saved.size(), kSectionBytes);
    for (const Offset &o : kOffsets)
        EXPECT_EQ(std::memcmp(saved.data() + o.at, o.where(), o.size), 0) << o.field;

    fill_fields(100);
    // Read after the refill and just before the load, so that the + 1 below can only come from the
    // load. Caches keyed on these numbers would otherwise keep stale shaders or tables.
    uint32_t shader_gen = g_pica.shader_generation, lut_gen = g_pica.lut_generation;
    StateReader r{saved.data(), saved.size(), 0, 0};
    pica_state_load(&r);
    EXPECT_EQ(r.damaged, 0u);
    EXPECT_EQ(r.position, kSectionBytes);
    // Saving again compares all the loaded fields at once, byte for byte.
    EXPECT_EQ(save(), saved);
    EXPECT_EQ(g_pica.shader_generation, shader_gen + 1);
    EXPECT_EQ(g_pica.lut_generation, lut_gen + 1);
    EXPECT_EQ(g_pica.immediate_count, 0u);
    EXPECT_EQ(g_pica.immediate_attribute, 5u);
    EXPECT_EQ(g_pica.immediate[3][4][1], 2.5f);
}

TEST_F(PicaSection, ACutSectionLoadsAsDamagedWithZeros) {
    fill_fields(1);
    std::vector<uint8_t> saved = save();
    // The cuts cover an empty section, the middle of a field (3, 19970), an exact field boundary
    // (3072, 21812) and one byte short of the end. At 19970 the program cursor has two of its four
    // bytes, so kept is 19968.
    for (uint32_t cut : {0u, 3u, 3072u, 19970u, 21812u, 46911u}) {
        fill_fields(50);
        StateReader r{saved.data(), cut, 0, 0};
        pica_state_load(&r);
        EXPECT_EQ(r.damaged, 1u) << cut;
        // A field that the cut runs through reads as zeros whole.
        uint32_t kept = 0;
        // The rows ascend, so the last one that fits below the cut leaves its end in kept.
        for (const Offset &o : kOffsets)
            if (o.at + o.size <= cut)
                kept = o.at + o.size;
        std::vector<uint8_t> now = save();
        EXPECT_EQ(std::memcmp(now.data(), saved.data(), kept), 0) << cut;
        bool zeros = true;
        for (uint32_t i = kept; i < kSectionBytes; i++)
            zeros = zeros && now[i] == 0;
        EXPECT_TRUE(zeros) << cut;
    }
}

double g_now = 0;
// Time moves only when a test assigns g_now. The fixture's TearDown removes the clock, so each
// test that needs it installs it again.
double fake_clock() { return g_now; }

TEST_F(PicaTargets, ARangeIsRecentForTenSeconds) {
    pica_targets_test_set_clock(fake_clock);
    g_now = 100;
    pica_target_mark(0x1000, 0x2000);
    pica_target_mark(0x5000, 0x5000); // empty: not noted
    // 9.99 seconds after the mark. The two true queries overlap the range by one byte each, at
    // 0x1FFF and at 0x1000; the two that merely touch it are false, so both ranges exclude their
    // end.
    g_now = 109.99;
    EXPECT_TRUE(pica_target_recent(0x1FFF, 0x3000));
    EXPECT_TRUE(pica_target_recent(0x0000, 0x1001));
    EXPECT_FALSE(pica_target_recent(0x2000, 0x3000));
    EXPECT_FALSE(pica_target_recent(0x0000, 0x1000));
    EXPECT_FALSE(pica_target_recent(0x4000, 0x6000));
    // An age of exactly 10 seconds is already too old.
    g_now = 110;
    EXPECT_FALSE(pica_target_recent(0x1000, 0x2000));
}

TEST_F(PicaTargets, TheSameStartKeepsTheLargerEndAndTheNewTime) {
    pica_targets_test_set_clock(fake_clock);
    pica_target_note(0x1000, 0x2000, 100);
    // Only the time 105 and the end 0x2000 together explain the next answer: at 114 the first note
    // is 14 seconds old, and 0x1F00 lies past the second note's end.
    pica_target_note(0x1000, 0x1800, 105);
    g_now = 114;
    EXPECT_TRUE(pica_target_recent(0x1F00, 0x2000));
    g_now = 115;
    EXPECT_FALSE(pica_target_recent(0x1000, 0x2000));
}

TEST_F(PicaTargets, A65thTargetReplacesTheOldest) {
    pica_targets_test_set_clock(fake_clock);
    // The oldest is in the middle of the table.
    for (uint32_t i = 0; i < 64; i++)
        pica_target_note(0x100000 * (i + 1), 0x100000 * (i + 1) + 0x100, i == 30 ? 50.0 : 100.0 + i);
    pica_target_note(0x7000000, 0x7000100, 170);
    g_now = 155;
    EXPECT_FALSE(pica_target_recent(0x100000 * 31, 0x100000 * 31 + 1)) << "the oldest went";
    // Among equal times the lowest index goes: entry 0 (time 100) now.
    pica_target_note(0x7100000, 0x7100100, 171);
    // Both new notes carry times later than this clock, 170 and 171, and still count as recent.
    g_now = 165;
    EXPECT_TRUE(pica_target_recent(0x7000000, 0x7000001));
    EXPECT_TRUE(pica_target_recent(0x7100000, 0x7100001));
    // Turning the clock back separates replaced from expired: entry 0, noted at 100, would be 9.5
    // seconds old and still recent if it were in the table. Entry 1, noted at 101, is still there.
    g_now = 109.5;
    EXPECT_FALSE(pica_target_recent(0x100000, 0x100001));
    EXPECT_TRUE(pica_target_recent(0x200000, 0x200001));
}

TEST_F(PicaTargets, EmptyEntriesAreTakenFirst) {
    pica_targets_test_set_clock(fake_clock);
    pica_target_note(0x1000, 0x2000, 100);
    pica_target_note(0x3000, 0x4000, 200);
    g_now = 105;
    EXPECT_TRUE(pica_target_recent(0x1000, 0x2000));
}

} // namespace

namespace {

using PicaThreads = kdtest::PicaTest;

// The walker draws on one thread while others ask the targets table and the
// statistics, as the texture-pack dumper and the main loop do.
TEST_F(PicaThreads, TargetsAndCountsAreReadWhileListsRun) {
    std::atomic<bool> done{false};
    std::atomic<int> recent_seen{0};
    std::thread asker([&] {
        while (!done.load()) {
            if (pica_target_recent(0x1F000000, 0x1F000100))
                recent_seen.fetch_add(1);
            uint32_t lists, draws;
            pica_stats_counts(&lists, &draws);
            // 200 lists of two draws each bound the count at any moment, however the threads
            // interleave.
            EXPECT_LE(draws, 400u);
        }
    });
    // Each mark has a new start, so the marker can fill the table and force replacements while the
    // asker reads it. Its ranges end below 0x1F000000 and cannot answer the asker's query.
    std::thread marker([&] {
        for (uint32_t i = 0; i < 200 && !done.load(); i++)
            pica_target_mark(0x1E000000 + i * 0x1000, 0x1E000800 + i * 0x1000);
    });
    for (uint32_t i = 0; i < 200; i++)
        kdtest::run_list(kdtest::PicaList()
                             .target(0x18000000 + (i % 3) * 0x100000, 0, 240, 400)
                             .draw_arrays(3)
                             .write(0x110, i)
                             .draw_arrays(3));
    // Both threads use locals of this test by reference, so they are stopped and joined before the
    // exact totals are read and before those locals go away.
    done.store(true);
    asker.join();
    marker.join();
    uint32_t lists, draws;
    pica_stats_counts(&lists, &draws);
    EXPECT_EQ(lists, 200u);
    EXPECT_EQ(draws, 400u);
    EXPECT_TRUE(pica_target_recent(0x1F000000, 0x1F000100));
}

} // namespace
