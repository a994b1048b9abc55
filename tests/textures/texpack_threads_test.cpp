// Lookups, worker loads and uploads, queries, copies and evictions at once:
// what ThreadSanitizer watches.
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "textures/texpack_hash.h"
#include "texpack_support.h"

namespace {

using namespace texpack_test;

// Goes up with each upload and down with each release, from several threads at once. At the end it
// must equal the number of handles still held in the state.
std::atomic<uint64_t> g_live_records{0};

void *counting_upload(const uint8_t *rgba, uint32_t w, uint32_t h) {
    // Reads every byte, as a real staging copy would.
    uint64_t sum = 0;
    // The stride samples the whole buffer: 64x64 pixels are 16384 bytes, read at 0, 61, 122 and so
    // on up to 16348.
    for (size_t i = 0; i < size_t{w} * h * 4; i += 61)
        sum += rgba[i];
    g_live_records.fetch_add(1);
    // Storing the sum gives the reads a use. The caller owns the allocation until counting_release
    // deletes it.
    return new uint64_t{sum | 1};
}

// Takes only handles from counting_upload, once each; a second release would delete twice and
// upset the count.
void counting_release(void *handle) {
    g_live_records.fetch_sub(1);
    delete static_cast<uint64_t *>(handle);
}

struct TexpackThreads : TexpackScene {};

TEST_F(TexpackThreads, LookUpQueryCopyAndTouchWhileTexturesAreEvicted) {
    constexpr int kTextures = 24;
    std::vector<std::vector<uint8_t>> texels;
    std::vector<uint64_t> hashes;
    std::vector<dumpmaker::PackImage> files;
    for (int i = 0; i < kTextures; i++) {
        // Seeding with the index gives each texture its own texels, the same on every run.
        std::mt19937 rng(static_cast<uint32_t>(i));
        std::vector<uint8_t> t(16 * 16 * 4);
        for (uint8_t &b : t)
            b = static_cast<uint8_t>(rng());
        // The file is named by the hash of these texels, which is how a lookup with the same
        // texels finds it.
        uint64_t hash = texpack_legacy_hash(t.data(), 16, 16, 0);
        files.push_back(png_entry(pack_name(16, 16, hash, 0), 64, 64, static_cast<uint32_t>(i)));
        texels.push_back(std::move(t));
        hashes.push_back(hash);
    }
    dumpmaker::PackTree tree_;
    tree_.name = "T";
    tree_.files = files;
    load(pack(tree_));
    start();
    {
        std::lock_guard<std::mutex> hold(texpack_state().lock);
        // Four workers follow from the 16 hardware threads set in SetUp.
        ASSERT_EQ(texpack_state().workers.size(), 4u);
    }
    // 65536 bytes hold four 64x64 pictures, against 24 in the pack, so the loads keep forcing
    // evictions.
    texpack_test_set_listed_limit(4 * 64 * 64 * 4);
    texpack_set_callbacks(counting_upload, counting_release);

    // Seed 0 takes the even textures and seed 1 the odd ones, so the lookers never share a texture
    // with each other, only with the renderer.
    auto looker = [&](int seed) {
        for (int round = 0; round < 300; round++)
            for (int i = seed; i < kTextures; i += 2) {
                int32_t pending = 0;
                // Every tenth round sees the textures under new keys.
                uint64_t key = static_cast<uint64_t>(i) | static_cast<uint64_t>(round / 10) << 32;
                uint64_t got = texpack_lookup(texels[i].data(), 16, 16, 0, key, &pending);
                // Zero is allowed because the answer may not be ready yet; another texture's hash
                // is not.
                ASSERT_TRUE(got == 0 || got == hashes[i]);
            }
    };
    auto renderer = [&] {
        for (int round = 0; round < 300; round++)
            for (int i = 0; i < kTextures; i++) {
                void *handle = nullptr;
                const uint8_t *px = nullptr;
                uint32_t w = 0, h = 0;
                // The second argument flips every round for a given texture, so each is queried
                // both ways.
                int answer = texpack_query(hashes[i], (round + i) % 2, &handle, &px, &w, &h);
                if (answer == 1) {
                    std::vector<uint8_t> mine(px, px + size_t{w} * h * 4); // copied before the touch
                    ASSERT_EQ(mine.size(), size_t{64} * 64 * 4);
                } else if (answer == 2) {
                    // Answer 2 hands the record to the caller, so it is released here to keep the
                    // count balanced.
                    counting_release(handle);
                }
                if (round % 7 == 0) {
                    // The copy belongs to the caller and is freed with free, not delete.
                    uint8_t *copy = nullptr;
                    if (texpack_copy_pixels(hashes[i], &copy, &w, &h) == 1)
                        std::free(copy);
                }
                if (answer >= 1)
                    texpack_touch(hashes[i]);
            }
    };
    std::thread a(looker, 0), b(looker, 1), r(renderer);
    a.join();
    b.join();
    r.join();
    texpack_test_wait_idle();
    // Every key the lookups made resolved to its texture's file.
    for (int i = 0; i < kTextures; i++) {
        // Starts at 1 so that the zero checked below must have been written by the lookup.
        int32_t pending = 1;
        // 29 is the last upper half the lookers used, from round 299 / 10.
        EXPECT_EQ(texpack_lookup(texels[i].data(), 16, 16, 0, static_cast<uint64_t>(i) | 29ull << 32, &pending),
                  hashes[i]);
        EXPECT_EQ(pending, 0);
    }
    texpack_test_wait_idle();

    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    // The totals are rebuilt from the entries and compared with the running counters, which would
    // show an update lost between threads.
    uint64_t listed = 0, pending = 0, records = 0;
    for (const auto &[hash, t] : s.textures) {
        EXPECT_TRUE(t.state == 0 || t.state == 2) << std::hex << hash << " state " << t.state;
        if (t.listed)
            listed += t.pixels.size();
        if (t.handle) {
            pending += t.pixels.size();
            records++;
        }
        EXPECT_EQ(t.busy, 0);
    }
    EXPECT_EQ(listed, s.listed_bytes);
    EXPECT_EQ(pending, s.pending_upload_bytes);
    EXPECT_EQ(records, g_live_records.load()) << "every record is held or was released";
}

} // namespace
