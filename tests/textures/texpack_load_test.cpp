// The workers' PNG loads against PIL, the detail reduction, damaged files,
// the query answers and the memory limits, with byte-counting fake
// callbacks in place of a renderer.
#include <set>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "support/missing_device.h"
#include "textures/texpack_hash.h"
#include "texpack_support.h"

namespace {

using namespace texpack_test;
using dumpmaker::PackImage;
using dumpmaker::PackTree;

std::string write_pack_files(TexpackScene &scene, const std::string &name, std::vector<PackImage> files,
                             std::optional<std::string> json = std::nullopt) {
    PackTree t;
    t.name = name;
    t.files = std::move(files);
    t.pack_json = std::move(json);
    return scene.pack(t);
}

// The texture's pixels through the query, no handle asked for.
std::vector<uint8_t> query_pixels(uint64_t hash, uint32_t *w, uint32_t *h) {
    void *handle = nullptr;
    const uint8_t *px = nullptr;
    *w = *h = 0;
    int answer = texpack_query(hash, 0, &handle, &px, w, h);
    // Any answer but 1 means there are no pixels to show, and the empty vector then fails the
    // caller's comparison.
    if (answer != 1)
        return {};
    // The pixels are copied because px points into the store, which frees that memory when it
    // evicts the texture.
    return std::vector<uint8_t>(px, px + size_t{*w} * *h * 4);
}

// The flipped pass has no pack.json and so tests the default, while the other turns the flip off
// through the file. Both compare with PIL's reading of the same file, so the writer of the test
// pictures cannot hide a decoding mistake.
TEST_F(TexpackScene, DecodesLikePilWithAndWithoutTheRowFlip) {
    for (bool flip : {true, false}) {
        SCOPED_TRACE(flip ? "flipped" : "as stored");
        texpack_test_reset();
        const uint64_t hash = 0xA1;
        std::string folder = write_pack_files(*this, flip ? "F" : "N", {png_entry(pack_name(24, 16, hash, 0), 24, 16)},
                                              flip ? std::nullopt : std::optional<std::string>("{\"flip_png_files\": false}"));
        load(folder);
        start();
        request_load(hash);
        uint32_t w, h, pw, ph;
        std::vector<uint8_t> ours = query_pixels(hash, &w, &h);
        std::vector<uint8_t> theirs = pil_rgba(folder + pack_name(24, 16, hash, 0), &pw, &ph);
        if (theirs.empty())
            KDTEST_MISSING("python3 with PIL");
        ASSERT_EQ(w, pw);
        ASSERT_EQ(h, ph);
        EXPECT_EQ(ours, flip ? flip_rows(theirs, pw, ph) : theirs);
    }
}

struct BadPng {
    const char *name;
    // Builds the file once its name is known, since the name carries the hash that ties the case
    // to its texture.
    std::function<PackImage(const std::string &name)> make;
    bool loads; // decoded to RGBA by libpng, as PIL reads it
    // libpng takes 16-bit samples without a colour-space chunk as linear
    // light and gamma-encodes them; PIL keeps their high byte. Only alpha,
    // linear in both, is compared then.
    bool alpha_only = false;
};

// The cases share one pack and one run of the workers, so a file that fails must not disturb the
// ones after it. Each case ends either in state 2 with the pixels PIL reads or in state 3 with its
// path reported.
TEST_F(TexpackScene, DamagedAndUnusualFilesLoadWholeOrFail) {
    auto with = [](int colour, int depth, bool interlaced) {
        // The inner function copies colour, depth and interlaced, because it is called after this
        // call has returned.
        return [=](const std::string &name) {
            PackImage f = png_entry(name, 20, 12);
            f.png.colour_type = colour;
            f.png.bit_depth = depth;
            f.png.interlaced = interlaced;
            // Red and green keep two bits each, blue is 0 and alpha depends on red, so at most 16
            // colours remain, well within a palette of 256.
            if (colour == 3) // few colours, some clear
                for (size_t i = 0; i < f.png.rgba.size(); i += 4) {
                    f.png.rgba[i] &= 0xC0;
                    f.png.rgba[i + 1] &= 0xC0;
                    f.png.rgba[i + 2] = 0;
                    f.png.rgba[i + 3] = f.png.rgba[i] ? 255 : 0;
                }
            return f;
        };
    };
    const std::vector<BadPng> cases = {
        {"not a PNG", [](const std::string &n) { return raw_entry(n, "this is no picture"); }, false},
        {"truncated",
         [](const std::string &n) {
             PackImage f = png_entry(n, 20, 12);
             std::vector<uint8_t> bytes = dumpmaker::png_file(f.png);
             // Half of a valid file: the signature and header are intact and the image data breaks
             // off, so the failure comes in the middle of decoding.
             bytes.resize(bytes.size() / 2);
             f.raw = bytes;
             return f;
         },
         false},
        {"claims 60000 x 60000",
         [](const std::string &n) {
             PackImage f = png_entry(n, 20, 12);
             f.png.claimed_width = f.png.claimed_height = 60000;
             return f;
         },
         false},
        // Real pictures either side of the largest side loaded.
        {"16384 wide", [](const std::string &n) { return png_entry(n, 16384, 8); }, true},
        {"16385 wide", [](const std::string &n) { return png_entry(n, 16385, 8); }, false},
        {"16385 high", [](const std::string &n) { return png_entry(n, 8, 16385); }, false},
        {"empty", [](const std::string &n) { return raw_entry(n, ""); }, false},
        {"palette", with(3, 8, false), true},
        {"grey", with(0, 8, false), true},
        {"16-bit", with(6, 16, false), true, true},
        {"interlaced", with(6, 8, true), true},
        {"RGB", with(2, 8, false), true},
    };
    // The names claim 20 x 12 whatever the picture's real size; only the hash, 0xB0 plus the case
    // number, tells the files apart.
    std::vector<PackImage> files;
    for (size_t i = 0; i < cases.size(); i++)
        files.push_back(cases[i].make(pack_name(20, 12, 0xB0 + i, 0)));
    std::string folder = write_pack_files(*this, "bad", files);
    load(folder);
    start();
    // Six of the cases fail. Only the first eight failures are named, so with more than eight
    // failing cases the search for each path below would no longer work.
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < cases.size(); i++)
        request_load(0xB0 + i);
    std::string err = testing::internal::GetCapturedStderr();
    uint32_t failed = 0;
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = folder + pack_name(20, 12, 0xB0 + i, 0);
        const std::string line = "kd: texture " + path + " could not be read\n";
        if (!cases[i].loads) {
            failed++;
            EXPECT_EQ(state_of(0xB0 + i), 3u);
            EXPECT_NE(err.find(line), std::string::npos) << err;
            void *handle;
            const uint8_t *px;
            uint32_t w, h;
            // A texture that failed to load answers -1, not 0, so the renderer can stop asking.
            EXPECT_EQ(texpack_query(0xB0 + i, 1, &handle, &px, &w, &h), -1);
            continue;
        }
        EXPECT_EQ(err.find(line), std::string::npos) << err;
        uint32_t w, h, pw, ph;
        std::vector<uint8_t> ours = query_pixels(0xB0 + i, &w, &h);
        std::vector<uint8_t> theirs = pil_rgba(path, &pw, &ph);
        if (theirs.empty())
            KDTEST_MISSING("python3 with PIL");
        ASSERT_EQ(w, pw);
        ASSERT_EQ(h, ph);
        std::vector<uint8_t> want = flip_rows(theirs, pw, ph);
        // Our own colours are copied into the expected picture, so that the comparison below is
        // decided by the alpha bytes.
        if (cases[i].alpha_only)
            for (size_t k = 0; k < want.size(); k++)
                if (k % 4 != 3)
                    want[k] = ours[k];
        EXPECT_EQ(ours, want);
    }
    uint32_t files_n, loaded, unreadable;
    texpack_stats(&files_n, &loaded, &unreadable);
    EXPECT_EQ(files_n, cases.size());
    EXPECT_EQ(unreadable, failed);
    // The two counts add up to the number of files: six loaded and six unreadable of twelve.
    EXPECT_EQ(loaded, cases.size() - failed);
}

// A header within the side limit whose pixels do not fit in memory: the
// worker fails that load alone and goes on, the process lives.
TEST_F(TexpackScene, PixelsThatCannotBeAllocatedFailTheLoadAlone) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocators end the process on a refused allocation";
#endif
    PackImage huge = png_entry(pack_name(8, 8, 0xC1, 0), 20, 12);
    // 16384 is still an allowed side, so the header passes the size check and the load gets as far
    // as asking for the memory.
    huge.png.claimed_width = huge.png.claimed_height = 16384; // 1 GiB of RGBA8
    const std::string folder = write_pack_files(*this, "huge", {huge, png_entry(pack_name(8, 8, 0xC2, 0), 8, 8)});
    // The threadsafe style runs the test program again for the child instead of only forking,
    // which matters because a fork copies just the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, so the memory limit ends with it. The exit code carries the
    // result: 2 when the setup failed, 1 when a texture ended in the wrong state, 3 when both are
    // right.
    auto load_in_little_memory = [&] {
        // Room for the workers and small pictures, none for a gibibyte.
        unsigned long pages = 0;
        // The first number in statm is the size of the address space in pages, the same quantity
        // that RLIMIT_AS bounds.
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // 256 MiB above what is already mapped. The 16384 x 16384 picture needs 1 GiB and cannot
        // fit.
        const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
        const rlimit rl{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0)
            std::_Exit(2);
        if (texpack_load_pack(folder.c_str()) != 0)
            std::_Exit(2);
        texpack_startup();
        request_load(0xC1);
        // The small texture is loaded after the failure, to show that the workers are still
        // running.
        request_load(0xC2);
        std::_Exit(state_of(0xC1) == 3 && state_of(0xC2) == 2 ? 3 : 1);
    };
    EXPECT_EXIT(load_in_little_memory(), testing::ExitedWithCode(3),
                "kd: texture [^\n]*tex1_8x8_00000000000000C1_0.png could not be read\n");
}

// The log stops after eight lines so that a broken pack does not flood it, while the statistics go
// on counting and reach 11.
TEST_F(TexpackScene, OnlyTheFirstEightFailuresAreNamed) {
    std::vector<PackImage> files;
    for (uint64_t i = 0; i < 11; i++)
        files.push_back(raw_entry(pack_name(8, 8, 0xC0 + i, 0), "no"));
    load(write_pack_files(*this, "many", files));
    start();
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < 11; i++)
        request_load(0xC0 + i);
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Moving on by one character is enough to leave the match just counted.
    for (size_t at = 0; (at = err.find("could not be read\n", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 8u) << err;
    uint32_t n, loaded, unreadable;
    texpack_stats(&n, &loaded, &unreadable);
    EXPECT_EQ(unreadable, 11u);
}

// Each step halves both sides, but not below the size in the file name, which is the size of the
// game's own texture. 1024 named 256 takes both steps, named 512 only one. 50 x 30 stops at 25 x
// 15, as another step would bring the height under the named 8.
TEST_F(TexpackScene, DetailHalvesDownToTheNamedSize) {
    struct Case {
        uint32_t w, h, name_w, name_h, steps, want_w, want_h;
    };
    const Case cases[] = {
        {1024, 1024, 256, 256, 2, 256, 256}, {1024, 1024, 512, 512, 2, 512, 512}, {50, 30, 8, 8, 2, 25, 15},
        {64, 64, 8, 8, 1, 32, 32},           {64, 64, 8, 8, 0, 64, 64},           {16, 16, 0, 8, 2, 8, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " named " << c.name_w << "x" << c.name_h << " steps "
                                        << c.steps);
        texpack_test_reset();
        kdtest::TempTree here;
        PackTree t;
        t.name = "D";
        t.files = {png_entry(pack_name(c.name_w, c.name_h, 0xD1, 0), c.w, c.h)};
        std::string error;
        std::string folder = dumpmaker::write_pack(here.path(), t, &error);
        load(folder);
        start();
        // Set on the state directly and before the load, because the pixels are already reduced
        // when the load is done.
        texpack_state().detail_steps.store(c.steps);
        request_load(0xD1);
        PackTexture got = texture(0xD1);
        EXPECT_EQ(got.state, 2u);
        EXPECT_EQ(got.width, c.want_w);
        EXPECT_EQ(got.height, c.want_h);
        EXPECT_EQ(got.pixels.size(), size_t{c.want_w} * c.want_h * 4);
    }
}

// Each colour counts by its alpha, so clear texels do not bleed into the edges of a shape. In the
// half-clear case red is 200 * 255 / 340 = 150, green is 200 * 85 / 340 = 50, and alpha is the
// plain average 340 / 4 = 85. When the whole block is clear the weights add up to 0, and the plain
// average is used to avoid dividing by it.
TEST_F(TexpackScene, TheReductionWeighsColoursByAlpha) {
    struct Case {
        const char *name;
        std::vector<uint8_t> block; // 2x2 RGBA
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"one opaque red, three clear", {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 9, 9, 9, 0}, {255, 0, 0, 64}},
        {"four clear: the plain average", {10, 20, 30, 0, 20, 30, 40, 0, 30, 40, 50, 0, 41, 50, 60, 0}, {25, 35, 45, 0}},
        {"half-clear mix", {200, 0, 0, 255, 0, 200, 0, 85, 0, 0, 0, 0, 0, 0, 0, 0}, {150, 50, 0, 85}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        texpack_test_reset();
        kdtest::TempTree here;
        PackImage f;
        // The name says 1 x 1, which allows the 2 x 2 picture to be halved once. With a single
        // block the row flip makes no difference to the average.
        f.name = pack_name(1, 1, 0xE1, 0);
        f.png.width = f.png.height = 2;
        f.png.rgba = c.block;
        PackTree t;
        t.name = "R";
        t.files = {f};
        std::string error;
        load(dumpmaker::write_pack(here.path(), t, &error));
        start();
        texpack_state().detail_steps.store(1);
        request_load(0xE1);
        PackTexture got = texture(0xE1);
        EXPECT_EQ(got.width, 1u);
        EXPECT_EQ(got.pixels, c.want);
    }
}

// The setting is a divisor that ends up as a number of halvings: 4 and above give 2, from 2 to
// below 4 gives 1, and anything lower or missing gives 0 without a line in the log.
TEST_F(TexpackScene, DetailComesFromTheSettingsFile) {
    struct Case {
        const char *ini;
        uint32_t steps;
        const char *line;
    };
    const Case cases[] = {
        {"[native]\ntexture_detail = 4\n", 2, "kd: texture packs at a quarter size\n"},
        {"[native]\ntexture_detail = 9.5\n", 2, "kd: texture packs at a quarter size\n"},
        {"[native]\ntexture_detail = 3.9\n", 1, "kd: texture packs at half size\n"},
        {"[native]\ntexture_detail = 2\n", 1, "kd: texture packs at half size\n"},
        {"[native]\ntexture_detail = 1\n", 0, ""},
        {"[native]\ntexture_detail = -3\n", 0, ""},
        {"[General]\n", 0, ""},
    };
    for (const Case &c : cases) {
        std::string path = tree.write_file("settings.ini", c.ini);
        testing::internal::CaptureStderr();
        EXPECT_EQ(texpack_read_detail(path), c.steps) << c.ini;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.ini;
    }
}

// From 2 threads up the counts fit half the threads less one, kept between 2 and 4: 8 gives 3 and
// 10 gives 4. 0, which the standard library reports when it cannot tell, and 1 both give 4.
TEST(TexpackWorkers, CountFollowsTheHardwareThreads) {
    struct Case {
        uint32_t threads, workers;
    };
    for (Case c : {Case{0, 4}, Case{1, 4}, Case{2, 2}, Case{6, 2}, Case{7, 2}, Case{8, 3}, Case{9, 3}, Case{10, 4},
                   Case{16, 4}, Case{64, 4}})
        EXPECT_EQ(texpack_worker_count(c.threads), c.workers) << c.threads;
}

// ---- Fake renderer callbacks ----

struct FakeRenderer {
    // Guards the fields below, since uploads run on worker threads while the test reads and
    // changes them.
    std::mutex lock;
    std::condition_variable changed;
    uint64_t uploaded_bytes = 0, released_bytes = 0;
    int uploads = 0, releases = 0;
    // While set, uploads give back null, as a renderer does that cannot make the texture.
    bool refuse = false;
    bool hold = false; // uploads wait until cleared
    bool holding = false;
    int entered = 0; // uploads begun
    int pass = 0;    // uploads let through while held
    int nice = -100; // the nice value of the thread of the last upload
    std::set<void *> live; // handles made and not yet released
};
FakeRenderer &fake() {
    // Made on first use and never deleted, so a worker that is still inside an upload at exit does
    // not touch a destroyed object.
    static FakeRenderer *f = new FakeRenderer;
    return *f;
}
// Remembers its size so that the release can count the bytes without being told.
struct Handle {
    uint64_t bytes;
};
// Stands in for the renderer's upload on a worker thread. It reports its arrival first and only
// then waits, so a test can tell when a worker is stuck inside. The wait lets go of the lock,
// which leaves the test free to change hold or pass.
void *fake_upload(const uint8_t *, uint32_t w, uint32_t h) {
    FakeRenderer &f = fake();
    std::unique_lock<std::mutex> hold(f.lock);
    f.holding = true;
    f.entered++;
    f.changed.notify_all();
    f.changed.wait(hold, [&] { return !f.hold || f.pass > 0; });
    // A pass is used up only while uploads are still held; once hold is cleared they run without
    // one.
    if (f.hold)
        f.pass--;
    f.holding = false;
    // On Linux the nice value belongs to the thread, so the thread id is asked for and not the
    // process id.
    f.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    // A refused upload counts in entered but not in uploads.
    if (f.refuse)
        return nullptr;
    f.uploads++;
    f.uploaded_bytes += uint64_t{w} * h * 4;
    // The fake renderer keeps what it made until released, as a real one
    // keeps its textures: a test reset forgets records without releasing.
    Handle *made = new Handle{uint64_t{w} * h * 4};
    f.live.insert(made);
    return made;
}
// Takes only handles made by fake_upload, because it reads the size from them and deletes them.
void fake_release(void *handle) {
    FakeRenderer &f = fake();
    std::lock_guard<std::mutex> hold(f.lock);
    f.releases++;
    f.released_bytes += static_cast<Handle *>(handle)->bytes;
    f.live.erase(handle);
    delete static_cast<Handle *>(handle);
}

// 4096 x 4096 RGBA8 is 64 MiB, so the limits of 512 and 256 MiB fall on exactly 8 and 4 textures.
// The ull keeps the product in 64 bits.
constexpr uint64_t kBigBytes = 4096ull * 4096 * 4;

// The fixture for the memory limits. The fake renderer outlives the single test, so its counters
// and switches are put back before each one.
struct TexpackLimits : TexpackScene {
    void SetUp() override {
        TexpackScene::SetUp();
        std::lock_guard<std::mutex> hold(fake().lock);
        fake().uploaded_bytes = fake().released_bytes = 0;
        fake().uploads = fake().releases = 0;
        fake().refuse = fake().hold = false;
        fake().entered = fake().pass = 0;
    }
    // `count` 4096 x 4096 images (64 MiB of pixels each), hashes 1..count.
    void big_pack(uint64_t count) {
        // One flat colour: quick to write and to read.
        PackImage one;
        one.png.width = one.png.height = 4096;
        one.png.rgba.assign(kBigBytes, 0x80);
        // The picture is compressed once and the same bytes go into each file; the textures differ
        // only in the hash in their names.
        std::vector<uint8_t> bytes = dumpmaker::png_file(one.png);
        std::vector<PackImage> files;
        for (uint64_t i = 1; i <= count; i++) {
            PackImage f;
            f.name = pack_name(4096, 4096, i, 0);
            f.raw = bytes;
            files.push_back(f);
        }
        load(write_pack_files(*this, "big", files));
        start();
    }
};

constexpr uint64_t kBig = kBigBytes;

// A texture counts towards the limit from its first touch, not from its load, so nine loaded
// textures are fine until the ninth is touched. That makes 576 MiB, and the texture touched first
// goes.
TEST_F(TexpackLimits, PastHalfAGibibyteTheOldestFirstUseGoes) {
    big_pack(9);
    for (uint64_t i = 1; i <= 9; i++)
        request_load(i);
    for (uint64_t i = 1; i <= 8; i++)
        texpack_touch(i);
    for (uint64_t i = 1; i <= 8; i++)
        EXPECT_EQ(state_of(i), 2u) << "512 MiB is not above the limit";
    // The list is kept by first use and not by latest use, so this second touch does not save
    // texture 1.
    texpack_touch(1); // listed already: not moved, nothing evicted
    texpack_touch(9);
    EXPECT_EQ(state_of(1), 0u) << "the oldest first use went";
    for (uint64_t i = 2; i <= 9; i++)
        EXPECT_EQ(state_of(i), 2u) << i;
    {
        TexpackState &s = texpack_state();
        std::lock_guard<std::mutex> hold(s.lock);
        EXPECT_EQ(s.listed_bytes, 8 * kBig);
        EXPECT_TRUE(s.textures[1].pixels.empty());
        // Clearing a vector keeps its storage, so the capacity is checked and not just the size.
        EXPECT_EQ(s.textures[1].pixels.capacity(), 0u) << "the memory is given back";
        EXPECT_EQ(s.first_use.front(), 2u);
    }
    texpack_touch(3);
    EXPECT_EQ(state_of(2), 2u) << "touching a listed texture evicts nothing";
    // The evicted texture loads again on its next query.
    void *handle;
    const uint8_t *px;
    uint32_t w, h;
    // An evicted texture answers 0 and is queued again, so the renderer only has to go on asking.
    EXPECT_EQ(texpack_query(1, 0, &handle, &px, &w, &h), 0);
    texpack_test_wait_idle();
    EXPECT_EQ(texpack_query(1, 0, &handle, &px, &w, &h), 1);
    EXPECT_EQ(w, 4096u);
}

// Eviction spares the last texture on the list. Otherwise one larger than the limit would be
// dropped by the very touch that uses it.
TEST_F(TexpackLimits, ATextureAboveTheLimitAloneStays) {
    texpack_test_set_listed_limit(kBig / 2);
    big_pack(1);
    request_load(1);
    texpack_touch(1);
    EXPECT_EQ(state_of(1), 2u);
}

// Finished uploads that the renderer has not fetched yet count as pending. Four of 64 MiB reach
// the bound, so the fifth load keeps its pixels but gets no handle.
TEST_F(TexpackLimits, WorkerUploadsStopPastAQuarterGibibyte) {
    big_pack(5);
    texpack_set_callbacks(fake_upload, fake_release);
    for (uint64_t i = 1; i <= 4; i++)
        request_load(i);
    request_load(5);
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        EXPECT_EQ(fake().uploads, 4) << "the fifth load found 256 MiB pending";
    }
    void *handle = nullptr;
    const uint8_t *px;
    uint32_t w, h;
    // Answer 1 with a null handle gives the renderer the pixels to upload itself, so it does not
    // wait for a worker.
    EXPECT_EQ(texpack_query(5, 1, &handle, &px, &w, &h), 1) << "upload it yourself";
    EXPECT_EQ(handle, nullptr);
    // Taking a record lowers the pending bytes; a release frees one not wanted.
    EXPECT_EQ(texpack_query(1, 1, &handle, &px, &w, &h), 2);
    ASSERT_NE(handle, nullptr);
    // Answer 2 hands the handle over to the caller. The test deletes it without fake_release, so
    // the release counter shows only what the store released.
    delete static_cast<Handle *>(handle);
    // A query that does not want the handle gets the pixels, and the store releases the finished
    // upload.
    EXPECT_EQ(texpack_query(2, 0, &handle, &px, &w, &h), 1);
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        EXPECT_EQ(fake().releases, 1);
    }
    {
        std::lock_guard<std::mutex> hold(texpack_state().lock);
        // Of the four pending uploads one was taken and one released, which leaves 128 MiB.
        EXPECT_EQ(texpack_state().pending_upload_bytes, 2 * kBig);
    }
    // Now below the bound: the query asks a worker for the record.
    EXPECT_EQ(texpack_query(5, 1, &handle, &px, &w, &h), 0);
    texpack_test_wait_idle();
    EXPECT_EQ(texpack_query(5, 1, &handle, &px, &w, &h), 2);
    delete static_cast<Handle *>(handle);
    // The store must not keep pointers to the fake renderer once the test is over.
    texpack_set_callbacks(nullptr, nullptr);
}

// Uploads run on the workers, which give way to the game's own threads.
TEST_F(TexpackLimits, WorkersRunAtNiceFive) {
    // The callbacks are set before the load, so that the worker that reads the file also makes the
    // upload, and fake_upload can note its nice value.
    texpack_set_callbacks(fake_upload, fake_release);
    load(write_pack_files(*this, "nice", {png_entry(pack_name(8, 8, 7, 0), 8, 8)}));
    start();
    request_load(7);
    int nice;
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        ASSERT_EQ(fake().uploads, 1);
        nice = fake().nice;
    }
    // Without root a thread can only go further down, never back up to 5.
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    // Root can raise a thread's priority again and so gets exactly 5. For other users a test
    // started at nice 10 has workers at 10.
    EXPECT_EQ(nice, geteuid() == 0 ? 5 : std::max(5, own));
    texpack_set_callbacks(nullptr, nullptr);
}

TEST_F(TexpackLimits, AFailedUploadLeavesItToTheRenderer) {
    big_pack(1);
    // The texture is loaded before the callbacks exist, so it has pixels but no handle, and the
    // first query below has to ask a worker for the upload.
    request_load(1);
    texpack_set_callbacks(fake_upload, fake_release);
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        fake().refuse = true;
    }
    void *handle = nullptr;
    const uint8_t *px;
    uint32_t w, h;
    EXPECT_EQ(texpack_query(1, 1, &handle, &px, &w, &h), 0);
    texpack_test_wait_idle();
    // After the refusal the answer is 1 and not 0 again, otherwise the renderer would wait for an
    // upload that never comes.
    EXPECT_EQ(texpack_query(1, 1, &handle, &px, &w, &h), 1);
    EXPECT_EQ(handle, nullptr);
    texpack_set_callbacks(nullptr, nullptr);
}

// A worker reads the pixels during its upload, so a texture that is being uploaded must not lose
// them. Eviction goes strictly from the oldest and waits at a busy one, which lets the total stay
// above the limit for a while.
TEST_F(TexpackLimits, ABusyUploadStopsEviction) {
    big_pack(9);
    for (uint64_t i = 1; i <= 9; i++)
        request_load(i);
    // Set after the loads, so that none of them makes an upload and the query below starts the
    // only one.
    texpack_set_callbacks(fake_upload, fake_release);
    texpack_touch(1);
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        fake().hold = true;
    }
    void *handle = nullptr;
    const uint8_t *px;
    uint32_t w, h;
    EXPECT_EQ(texpack_query(1, 1, &handle, &px, &w, &h), 0);
    {
        std::unique_lock<std::mutex> hold(fake().lock);
        // Waits until the worker is inside the upload; touching the others earlier could evict
        // texture 1 before it is busy.
        fake().changed.wait(hold, [] { return fake().holding; });
    }
    // The ninth texture takes the total to 576 MiB, so eviction is due while texture 1 is still
    // held.
    for (uint64_t i = 2; i <= 9; i++)
        texpack_touch(i);
    EXPECT_EQ(state_of(1), 2u) << "busy: eviction stops there";
    EXPECT_EQ(state_of(2), 2u) << "and does not skip past it";
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        fake().hold = false;
        fake().changed.notify_all();
    }
    texpack_test_wait_idle();
    EXPECT_EQ(texpack_query(1, 1, &handle, &px, &w, &h), 2);
    delete static_cast<Handle *>(handle);
    texpack_set_callbacks(nullptr, nullptr);
}

// With every worker held in an upload, a load and then a hash job queue up;
// the one worker let go takes the hash job first and then blocks in the
// load's upload, so the lookup has its answer while the load waits.
TEST_F(TexpackLimits, HashJobsGoBeforeLoads) {
    // There are at most four workers, so texture 5 is always left over as the load that waits in
    // the queue.
    std::vector<PackImage> files;
    for (uint64_t i = 1; i <= 5; i++)
        files.push_back(png_entry(pack_name(8, 8, i, 0), 8, 8));
    load(write_pack_files(*this, "order", files));
    start();
    size_t workers;
    {
        std::lock_guard<std::mutex> hold(texpack_state().lock);
        workers = texpack_state().workers.size();
    }
    // With two or more, the others stay blocked while one is let go, so a single worker has to
    // take both jobs in turn.
    ASSERT_GE(workers, 2u);
    ASSERT_LE(workers, 4u);
    texpack_set_callbacks(fake_upload, fake_release);
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        fake().hold = true;
    }
    auto wait_entered = [](int n) {
        std::unique_lock<std::mutex> hold(fake().lock);
        // The time limit turns a worker that never arrives into a failed check instead of a test
        // that hangs.
        return fake().changed.wait_for(hold, std::chrono::seconds(20), [&] { return fake().entered >= n; });
    };
    {
        std::lock_guard<std::mutex> hold(texpack_state().lock);
        // The requests go straight to the store and nothing waits for them to finish, since their
        // uploads are held until the test lets them go.
        for (uint64_t i = 1; i <= workers; i++)
            texpack_request_load(texpack_state(), i);
    }
    // Kept in a variable and not asserted: leaving the test here would skip the release at its end
    // and leave the workers stuck in their uploads.
    const bool all_held = wait_entered(static_cast<int>(workers));
    EXPECT_TRUE(all_held);
    std::vector<uint8_t> texels = picture(8, 8, 9);
    int32_t pending = 0;
    if (all_held) {
        {
            std::lock_guard<std::mutex> hold(texpack_state().lock);
            // Queued before the hash job, so taking jobs simply in order of arrival would start
            // this load first and fail the test.
            texpack_request_load(texpack_state(), 5);
        }
        EXPECT_EQ(texpack_lookup(texels.data(), 8, 8, 0, 0x5151, &pending), 0u);
        EXPECT_EQ(pending, 1);
        {
            std::lock_guard<std::mutex> hold(fake().lock);
            fake().pass = 1;
            fake().changed.notify_all();
        }
        // One more upload than there are workers means that the freed worker has reached texture
        // 5. If it took the hash job first, that answer is ready by now.
        EXPECT_TRUE(wait_entered(static_cast<int>(workers) + 1)) << "the load's upload began";
        // The texels match no file in the pack, so the hash is 0 and only pending tells that the
        // job is done.
        EXPECT_EQ(texpack_lookup(texels.data(), 8, 8, 0, 0x5151, &pending), 0u);
        EXPECT_EQ(pending, 0) << "the hash job ran before the load";
    }
    {
        std::lock_guard<std::mutex> hold(fake().lock);
        fake().hold = false;
        fake().changed.notify_all();
    }
    texpack_test_wait_idle();
    texpack_set_callbacks(nullptr, nullptr);
}

TEST_F(TexpackScene, CopiesAreTheCallersToFree) {
    std::vector<uint8_t> texels(16 * 8 * 4, 0x31);
    const uint64_t hash = CityHash64(texels.data(), texels.size());
    load(write_pack_files(*this, "C", {png_entry(pack_name(16, 8, hash, 0), 16, 8)}, "{\"use_new_hash\": true}"));
    start();
    uint8_t *px = nullptr;
    uint32_t w = 0, h = 0;
    // The file is in the index, but nothing has asked for the texture yet, so there are no pixels
    // to copy.
    EXPECT_EQ(texpack_copy_pixels(hash, &px, &w, &h), -1) << "never looked up";
    int32_t pending;
    // With the new hash the lookup answers at once and also starts the load that the wait below
    // lets finish.
    ASSERT_EQ(texpack_lookup(texels.data(), 16, 8, 0, 5, &pending), hash);
    texpack_test_wait_idle();
    ASSERT_EQ(texpack_copy_pixels(hash, &px, &w, &h), 1);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 8u);
    uint32_t qw, qh;
    std::vector<uint8_t> shown = query_pixels(hash, &qw, &qh);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 16 * 8 * 4), shown);
    // The copy belongs to the caller and has to be given back with free, not delete.
    std::free(px);
}

} // namespace
