/*
 * Lays out game words and objects in guest memory, runs the fixture module's routine on them and
 * reads back the draws it recorded. A KdBench comes first, since its constructor zeroes the memory
 * the later writes go to. KdLevel then adds classes, pieces pointing at them and, last, the
 * published count and pointers. After load_module(), call() runs the guest code and draws()
 * decodes the record.
 */
#include "tests/support/kd_bench.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "main/game_start.h"
#include "native/context.h"
#include "native/hooks.h"
#include "native/native_loader.h"
#include "native/native_run.h"
#include "tests/support/harness.h"

namespace kdtest {

// Address and word pairs a test hands to words(), as the constructor leaves the code region
// zeroed. Three of the values, 0x0076F358, 0x00155D20 and 0x00155CC4, are the address and offsets
// publish() fills.
const std::vector<std::pair<uint32_t, uint32_t>> kKdDrawListWords = {
    {0x58AC30, 0xE92D4FF1}, {0x58AC60, 0xE3510F4B}, {0x58AE34, 0x0000012B}, {0x58AE24, 0x0076F358},
    {0x58AE28, 0x00155D20}, {0x58AE2C, 0x00155CC4}, {0x58AE30, 0x00006050}, {0x58AD8C, 0xE5900074},
    {0x58B4EC, 0xE92D4FF0}, {0x58B500, 0xE59419E0}, {0x58B510, 0xE2868B1D}, {0x58B5A0, 0xE2868B1B},
    {0x58F6C0, 0xEBFFED5A},
};

KdBench::KdBench() {
    if (guest_memory_reserve() != 0)
        ADD_FAILURE() << "cannot reserve guest memory";
    game = kd_first_game.load();
    kd_first_game.store(1);
    {
        // This guard's block must end before regions() below, which locks the same mutex again.
        std::lock_guard<std::mutex> guard(kernel_lock());
        const MemoryRegion *r = kernel_regions_locked();
        saved_regions.assign(r, r + kernel_region_count_locked());
    }
    regions({{kKdCodeRegion, kKdCodeRegionSize, 5, 4}, {kKdHeap, kKdHeapSize, 3, 5}});
    guest_zero_range(kKdCodeRegion, kKdCodeRegionSize);
    guest_zero_range(kKdHeap, kKdHeapSize);
    // The record block lies outside both regions; 0x20000 bytes from it also cover the argument
    // block at 0x00FF0000.
    guest_zero_range(kKdDrawRecord, 0x20000);
}

KdBench::~KdBench() {
    hook_table_test_reset();
    native_loader_test_reset();
    std::lock_guard<std::mutex> guard(kernel_lock());
    kernel_region_replace_locked(saved_regions.data(), static_cast<int>(saved_regions.size()));
    kd_first_game.store(game);
}

void KdBench::put(uint32_t a, uint32_t v) { std::memcpy(guest_base + a, &v, 4); }
void KdBench::putf(uint32_t a, float v) { std::memcpy(guest_base + a, &v, 4); }
uint32_t KdBench::get(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
float KdBench::getf(uint32_t a) const {
    float v;
    std::memcpy(&v, guest_base + a, 4);
    return v;
}
void KdBench::words(const std::vector<std::pair<uint32_t, uint32_t>> &list) {
    for (const auto &w : list)
        put(w.first, w.second);
}
void KdBench::regions(const std::vector<MemoryRegion> &list) {
    std::lock_guard<std::mutex> guard(kernel_lock());
    kernel_region_replace_locked(list.data(), static_cast<int>(list.size()));
}

bool KdBench::load_module() {
    native_loader_test_reset();
    hook_table_test_reset();
    testing::internal::CaptureStderr();
    int status = native_load_module(fixture("libfixture_kd_first.so").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << err;
    return status == 0;
}

GuestContext KdBench::call(uint32_t entry) {
    GuestContext ctx;
    native_context_init(&ctx, entry);
    ctx.r[13] = 0x0FFFF000;
    // The link register holds the host's return marker, so the routine's own return ends the run.
    ctx.r[14] = KD_RETURN_TO_HOST;
    native_run(&ctx);
    return ctx;
}

std::vector<KdDrawn> KdBench::draws() const {
    std::vector<KdDrawn> out;
    uint32_t used = get(kKdDrawRecord);
    uint32_t at = kKdDrawRecord + 4, end = at + 4 * used;
    // The first word counts the words used after it. With used = 7, one draw of two entries fills
    // 12 + 8 * 2 = 28 bytes, which brings at to end.
    while (at + 12 <= end) {
        KdDrawn d{get(at), get(at + 4), get(at + 8), {}};
        for (uint32_t i = 0; i < d.count; i++)
            d.entries.push_back({get(at + 12 + 8 * i), get(at + 16 + 8 * i)});
        at += 12 + 8 * d.count;
        out.push_back(std::move(d));
    }
    return out;
}

KdLevel::KdLevel(KdBench &b) : bench(b) {}

uint32_t KdLevel::add_class(const std::vector<uint32_t> &passes) {
    // The class's table, its description at + 0x80, the sub-entries at
    // + 0x100 (20 bytes each), their targets from + 0x800 (0x80 each).
    uint32_t klass = next_class;
    uint32_t desc = klass + 0x80, subs = klass + 0x100, targets = klass + 0x800;
    bench.put(klass + 0x44, desc);
    bench.put(desc + 0x28, static_cast<uint32_t>(passes.size()));
    bench.put(desc + 0x2C, subs);
    for (size_t k = 0; k < passes.size(); k++) {
        // For k = 1 the sub-entry at klass + 0x114 points to klass + 0x880, and the pass goes to
        // klass + 0x8F4. Sixteen passes fill the class's 0x1000 bytes; more would run into the
        // next class.
        uint32_t target = targets + 0x80 * static_cast<uint32_t>(k);
        bench.put(subs + 20 * static_cast<uint32_t>(k) + 4, target);
        bench.put(target + 0x74, passes[k]);
    }
    next_class += 0x1000;
    return klass;
}

uint32_t KdLevel::sub_entry(uint32_t klass, uint32_t k) { return klass + 0x100 + 20 * k; }

// Pieces lie 16 bytes apart, so the i-th of a call is at the returned address + 16 * i. With n = 0
// nothing is added.
uint32_t KdLevel::add_pieces(uint32_t klass, uint32_t n) {
    uint32_t first = next_piece;
    for (uint32_t i = 0; i < n; i++) {
        bench.put(next_piece, klass);
        bench.put(array + 4 * count, next_piece);
        next_piece += 16;
        count++;
    }
    return first;
}

void KdLevel::publish(uint32_t drawn_pass) {
    bench.put(0x76F358, source);
    // The count is a snapshot: pieces added later need another publish().
    bench.put(source + 0x155D20, count);
    bench.put(source + 0x155CC4, array);
    bench.put(list + 0x89E0, drawn_pass);
    bench.put(kKdArgList, list);
}

uint32_t KdLevel::piece(uint32_t i) const { return bench.get(array + 4 * i); }

} // namespace kdtest
