// The first game's test bench: guest memory with the kernel's regions, the
// game's words and object chains laid out from tables typed here (not the
// patches' own), and the first-game fixture module with its caller routine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kernel/memory_regions.h"
#include "native/kd_abi.h"

namespace kdtest {

// The fixture module's caller routine and the block it reads and writes.
constexpr uint32_t kKdCaller = 0x00100000;     // build, draw, camera update, field of view, projection
constexpr uint32_t kKdCallerDraw = 0x00100010; // the draw step onwards
constexpr uint32_t kKdArgs = 0x00FF0000;
constexpr uint32_t kKdArgList = kKdArgs + 0;
constexpr uint32_t kKdArgCamera = kKdArgs + 4;
constexpr uint32_t kKdArgFovR0 = kKdArgs + 8;
constexpr uint32_t kKdArgFovR1 = kKdArgs + 12;
constexpr uint32_t kKdArgFovAngle = kKdArgs + 16;
constexpr uint32_t kKdArgAngleUsed = kKdArgs + 24;
constexpr uint32_t kKdArgBuilds = kKdArgs + 28;
constexpr uint32_t kKdDrawRecord = 0x00FE0000;

// The game's code region and a heap region, both mapped.
constexpr uint32_t kKdCodeRegion = 0x00100000, kKdCodeRegionSize = 0x00700000;
constexpr uint32_t kKdHeap = 0x08000000, kKdHeapSize = 0x01000000;

// The level-piece draw lists' code words, as the game has them.
extern const std::vector<std::pair<uint32_t, uint32_t>> kKdDrawListWords;

// One draw of a list as the fixture's drawer recorded it.
struct KdDrawn {
    uint32_t pass, count, sp;
    std::vector<std::pair<uint32_t, uint32_t>> entries; // sub-entry, piece + 4
};

struct KdBench {
    KdBench();  // first game on, guest memory, the two regions alone
    ~KdBench(); // the region list, the game selection and the hooks as they were
    KdBench(const KdBench &) = delete;
    KdBench &operator=(const KdBench &) = delete;

    void put(uint32_t a, uint32_t v);
    void putf(uint32_t a, float v);
    uint32_t get(uint32_t a) const;
    float getf(uint32_t a) const;
    void words(const std::vector<std::pair<uint32_t, uint32_t>> &list);
    // Replaces the region list.
    void regions(const std::vector<MemoryRegion> &list);

    // libfixture_kd_first.so, with the hook table emptied; false after a
    // test failure.
    bool load_module();
    // Runs the caller routine (or one of its steps) through native_run.
    GuestContext call(uint32_t entry = kKdCaller);
    std::vector<KdDrawn> draws() const;

    int game = 0;
    std::vector<MemoryRegion> saved_regions;
};

// A level's pieces for the draw lists: classes with their sub-entries, the
// piece array in order, the piece source and the list object.
struct KdLevel {
    KdBench &bench;
    uint32_t list = kKdHeap;               // the list object, 0x89E4 bytes
    uint32_t source = kKdHeap + 0x10000;   // the word at 0x76F358 points here
    uint32_t array = kKdHeap + 0x200000;   // piece pointers
    uint32_t next_piece = kKdHeap + 0x300000;
    uint32_t next_class = kKdHeap + 0x800000;
    uint32_t count = 0;

    explicit KdLevel(KdBench &b);
    // A class whose sub-entries draw in these passes; its class word.
    uint32_t add_class(const std::vector<uint32_t> &passes);
    // The sub-entry k of a class (its address in list entries).
    static uint32_t sub_entry(uint32_t klass, uint32_t k);
    // n more pieces of the class at the end of the array; the first's address.
    uint32_t add_pieces(uint32_t klass, uint32_t n);
    // The piece source word, count and array pointer; the list's pass word.
    void publish(uint32_t drawn_pass = 1);
    uint32_t piece(uint32_t i) const;
};

} // namespace kdtest
