// Texture dumps: every format against a decode written here from the dump's
// format table and read back by PIL, the offer and dedup rules, the render
// target rule on a fake clock, pack.json and the switch's lines.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "gpu/pica/pica.h"
#include "gpu/pica/pica_testing.h"
#include "kernel/guest_memory.h"
#include "services/mods.h"
#include "services/mods_testing.h"
#include "support/missing_device.h"
#include "support/pica_scene.h"
#include "support/scene_draws.h"
#include "textures/png_file.h"
#include "texpack_support.h"

namespace fs = std::filesystem;
using texpack_test::TexpackScene;

namespace {

struct TexpackDump : TexpackScene {
    std::string root;
    void SetUp() override {
        TexpackScene::SetUp();
        root = tree.path() + "/user/";
        mods_set_roots(root.c_str(), (tree.path() + "/user/kd/settings.ini").c_str(), tree.path().c_str());
        mods_dump_move_test_reset();
    }
    void TearDown() override {
        TexpackScene::TearDown();
        mods_set_roots(nullptr, nullptr, nullptr);
        mods_dump_move_test_reset();
    }
    static std::string switch_to(bool on) {
        testing::internal::CaptureStderr();
        texpack_set_dumping(on);
        return testing::internal::GetCapturedStderr();
    }
    std::string folder() const { return mods_dump_folder(); }
    // The dumped PNG names, sorted.
    std::vector<std::string> dumped() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(folder()))
            if (e.path().filename() != "pack.json")
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t m = 0;
    for (uint32_t b = 0; b < 3; b++)
        m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return m;
}

// The table's decode of formats 0-11, one texel; rows as stored.
std::array<uint8_t, 4> table_texel(const std::vector<uint8_t> &bytes, uint32_t format, uint32_t width, uint32_t x,
                                   uint32_t y) {
    static const uint32_t kBits[12] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4};
    uint32_t bits = kBits[format];
    uint32_t texel = ((y / 8) * (width / 8) + x / 8) * 64 + morton(x % 8, y % 8);
    const uint8_t *p = &bytes[texel * bits / 8];
    uint32_t v = p[0] | (bits >= 16 ? p[1] << 8 : 0);
    auto w5 = [](uint32_t c) { return static_cast<uint8_t>(c << 3 | c >> 2); };
    auto w6 = [](uint32_t c) { return static_cast<uint8_t>(c << 2 | c >> 4); };
    auto n = [](uint32_t c) { return static_cast<uint8_t>(c * 17); };
    uint32_t nib = texel & 1 ? p[0] >> 4 : p[0] & 15;
    switch (format) {
    case 0: return {p[3], p[2], p[1], p[0]};
    case 1: return {p[2], p[1], p[0], 255};
    case 2: return {w5(v >> 11), w5(v >> 6 & 31), w5(v >> 1 & 31), static_cast<uint8_t>(v & 1 ? 255 : 0)};
    case 3: return {w5(v >> 11), w6(v >> 5 & 63), w5(v & 31), 255};
    case 4: return {n(v >> 12), n(v >> 8 & 15), n(v >> 4 & 15), n(v & 15)};
    case 5: return {p[1], p[1], p[1], p[0]};
    case 6: return {p[1], p[0], 0, 255};
    case 7: return {p[0], p[0], p[0], 255};
    case 8: return {0, 0, 0, p[0]};
    case 9: return {n(p[0] >> 4), n(p[0] >> 4), n(p[0] >> 4), n(p[0] & 15)};
    case 10: return {n(nib), n(nib), n(nib), 255};
    default: return {0, 0, 0, n(nib)};
    }
}

// Each format's dump, as PIL reads it, equals the table's decode (ETC1: the
// outside encoder's own decoding); the first file row is the first row in
// guest memory with the default flip_png_files.
TEST_F(TexpackDump, EveryFormatDecodesByTheTable) {
    if (access("/usr/bin/pngcheck", X_OK) != 0)
        KDTEST_MISSING("pngcheck");
    const uint32_t w = kdtest::kTexW, h = 16; // the first two tile rows of the 32 x 24 texture
    ASSERT_NE(switch_to(true).find("kd: dumping textures to "), std::string::npos);
    for (uint32_t format = 0; format <= 13; format++) {
        SCOPED_TRACE(format);
        kdtest::Texture t;
        if (!kdtest::make_texture(format, &t))
            KDTEST_MISSING("etc1tool");
        size_t before = dumped().size();
        texpack_queue_dump(t.bytes.data(), w, h, format, uint64_t{format + 1} << 16);
        texpack_test_wait_idle();
        std::vector<std::string> now = dumped();
        ASSERT_EQ(now.size(), before + 1);
        std::string name;
        std::regex pattern("tex1_32x16_[0-9A-F]{16}_" + std::to_string(format) + "_mip0\\.png");
        for (const std::string &n : now)
            if (std::regex_match(n, pattern))
                name = n;
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(kdtest::pngcheck_ok(folder() + name));
        uint32_t pw = 0, ph = 0;
        std::vector<uint8_t> got = texpack_test::pil_rgba(folder() + name, &pw, &ph);
        ASSERT_EQ(pw, w);
        ASSERT_EQ(ph, h);
        std::vector<uint8_t> want(size_t{w} * h * 4);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t *e = &want[(size_t{y} * w + x) * 4];
                if (format >= 12) {
                    std::copy_n(&t.rgba[(size_t{y} * w + x) * 4], 4, e);
                } else {
                    std::array<uint8_t, 4> c = table_texel(t.bytes, format, w, x, y);
                    std::copy(c.begin(), c.end(), e);
                }
            }
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(texpack_dumped_count(), 14u);
}

// With flip_png_files false the file's first row is the texture's last.
TEST_F(TexpackDump, UnflippedPacksGetTheRowsReversed) {
    {
        TexpackState &s = texpack_state();
        std::lock_guard<std::mutex> hold(s.lock);
        s.flip_png_files = 0;
    }
    switch_to(true);
    kdtest::Texture t;
    ASSERT_TRUE(kdtest::make_texture(0, &t));
    texpack_queue_dump(t.bytes.data(), 32, 16, 0, 7);
    texpack_test_wait_idle();
    ASSERT_EQ(dumped().size(), 1u);
    uint32_t pw = 0, ph = 0;
    std::vector<uint8_t> got = texpack_test::pil_rgba(folder() + dumped()[0], &pw, &ph);
    if (got.empty())
        KDTEST_MISSING("python3 with PIL");
    std::array<uint8_t, 4> first = table_texel(t.bytes, 0, 32, 3, 0);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), &got[(size_t{15} * 32 + 3) * 4]));
    std::string json = kdtest::read_whole_file(folder() + "pack.json");
    EXPECT_NE(json.find("\"flip_png_files\": false"), std::string::npos) << json;
}

// Powers of two from 8 and formats up to 13 only.
TEST_F(TexpackDump, OfferRules) {
    struct Offer {
        uint32_t w, h, format;
        bool queued;
    } offers[] = {{64, 32, 0, true}, {48, 32, 0, false}, {4, 4, 0, false}, {8, 8, 14, false},
                  {8, 256, 7, true}, {16, 12, 7, false}, {0, 8, 7, false}};
    switch_to(true);
    std::vector<uint8_t> bytes(64 * 256 * 4);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    for (const Offer &o : offers) {
        SCOPED_TRACE(std::to_string(o.w) + "x" + std::to_string(o.h) + " format " + std::to_string(o.format));
        size_t before = dumped().size();
        texpack_queue_dump(bytes.data(), o.w, o.h, o.format, o.w * 1000 + o.h);
        texpack_test_wait_idle();
        EXPECT_EQ(dumped().size(), before + (o.queued ? 1 : 0));
    }
}

// Nothing is queued while dumping is off.
TEST_F(TexpackDump, OffQueuesNothing) {
    std::vector<uint8_t> bytes(64 * 4, 9);
    texpack_queue_dump(bytes.data(), 8, 8, 0, 1);
    EXPECT_EQ(texpack_dump_generation(), 0u);
    TexpackState &s = texpack_state();
    std::lock_guard<std::mutex> hold(s.lock);
    EXPECT_TRUE(s.dump_queue.empty());
}

// One file per key and per hash in a generation; a new generation offers
// again and counts the file found without rewriting it; two keys of one
// hash give one file named after the first.
TEST_F(TexpackDump, OncePerKeyAndHashAndGeneration) {
    {
        TexpackState &s = texpack_state();
        std::lock_guard<std::mutex> hold(s.lock);
        s.use_new_hash = 1;
    }
    // Its CityHash 1.1 is DFC12D3B9DAE5EB1 by the published table.
    std::vector<uint8_t> bytes(16 * 16 * 4);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    const std::string name = "tex1_16x16_DFC12D3B9DAE5EB1_0_mip0.png";
    switch_to(true);
    uint32_t first = texpack_dump_generation();
    EXPECT_NE(first, 0u);
    texpack_queue_dump(bytes.data(), 16, 16, 0, 1);
    texpack_queue_dump(bytes.data(), 16, 16, 0, 1);
    // Once that one is dumped, the same bytes as another size and format:
    // the same hash, so no second file.
    texpack_test_wait_idle();
    texpack_queue_dump(bytes.data(), 32, 32, 7, 2);
    texpack_test_wait_idle();
    EXPECT_EQ(dumped(), std::vector<std::string>{name});
    EXPECT_EQ(texpack_dumped_count(), 1u);

    std::string off = switch_to(false);
    EXPECT_EQ(off, "kd: texture dumping off (1 textures dumped)\n");
    EXPECT_EQ(texpack_dump_generation(), 0u);
    EXPECT_EQ(switch_to(false), "");

    // Marked, so that a rewrite would show.
    { std::ofstream(folder() + name, std::ios::binary | std::ios::trunc) << "marker"; }
    switch_to(true);
    uint32_t second = texpack_dump_generation();
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    texpack_queue_dump(bytes.data(), 16, 16, 0, 1);
    texpack_test_wait_idle();
    EXPECT_EQ(texpack_dumped_count(), 2u);
    EXPECT_EQ(kdtest::read_whole_file(folder() + name), "marker");
    EXPECT_EQ(dumped(), std::vector<std::string>{name});
}

// Writes that fail (the folder gone, a file in its place) leave nothing
// under a final name; the first four are reported.
TEST_F(TexpackDump, FailedWritesAreReportedFourTimes) {
    switch_to(true);
    std::string dir = folder();
    fs::remove_all(dir);
    { std::ofstream(dir.substr(0, dir.size() - 1)) << "not a folder"; }
    std::vector<uint8_t> bytes(8 * 8 * 4);
    testing::internal::CaptureStderr();
    for (uint32_t n = 0; n < 6; n++) {
        std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(n + 1));
        texpack_queue_dump(bytes.data(), 8, 8, 0, n << 8);
        texpack_test_wait_idle();
    }
    std::vector<std::string> lines = kdtest::lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string &l : lines)
        EXPECT_EQ(l.rfind("kd: could not write " + dir + "tex1_8x8_", 0), 0u) << l;
    EXPECT_EQ(texpack_dumped_count(), 0u);
    fs::remove(dir.substr(0, dir.size() - 1));
}

double g_now = 1000.0;
double fake_clock() { return g_now; }

// A range drawn as a colour target in the last 10 s is left out, with one
// line per process, and offered again once it is older.
TEST_F(TexpackDump, RecentRenderTargetsAreLeftOut) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    pica_targets_test_reset();
    pica_targets_test_set_clock(fake_clock);
    const uint32_t at = 0x18200000;
    std::vector<uint8_t> texels(32 * 32 * 4);
    for (size_t i = 0; i < texels.size(); i++)
        texels[i] = static_cast<uint8_t>(i * 3 + 1);
    guest_copy_to(at, texels.data(), texels.size());
    switch_to(true);
    g_now = 1000.0;
    pica_target_note(at + 1024, at + 2048, g_now);
    g_now = 1005.0;
    testing::internal::CaptureStderr();
    texpack_queue_dump(guest_base + at, 32, 32, 0, 77);
    texpack_queue_dump(guest_base + at, 32, 32, 0, 77);
    std::string err = testing::internal::GetCapturedStderr();
    texpack_test_wait_idle();
    EXPECT_EQ(err, "kd: textures the GPU drew are left out of the dump (32x32 at 18200000 the first)\n");
    EXPECT_TRUE(dumped().empty());
    g_now = 1010.5;
    texpack_queue_dump(guest_base + at, 32, 32, 0, 77);
    texpack_test_wait_idle();
    EXPECT_EQ(dumped().size(), 1u);
    pica_targets_test_set_clock(nullptr);
    pica_targets_test_reset();
    guest_zero_range(at, texels.size());
}

// Written once, byte for byte, and never over a file already there.
TEST_F(TexpackDump, PackJsonFromTheTemplate) {
    struct Game {
        int first;
        const char *title;
    } games[] = {{1, "Vorrak: Kaeda Descent"}, {0, "Vorrak Apex: Cohort Strike"}};
    for (const Game &g : games) {
        SCOPED_TRACE(g.title);
        texpack_test_reset();
        kd_first_game.store(g.first);
        fs::remove_all(root + "dump");
        switch_to(true);
        std::string want = std::string("{\n    \"author\": \"kordyn\",\n    \"version\": \"1.0.0\",\n") +
                           "    \"description\": \"Textures dumped from " + g.title +
                           "\",\n    \"options\": {\n        \"flip_png_files\": true,\n"
                           "        \"use_new_hash\": false\n    }\n}\n";
        EXPECT_EQ(kdtest::read_whole_file(folder() + "pack.json"), want);
        EXPECT_FALSE(fs::exists(folder() + "pack.json.part"));
    }
    kd_first_game.store(1);
    texpack_test_reset();
    { std::ofstream(folder() + "pack.json", std::ios::trunc) << "{}"; }
    switch_to(true);
    EXPECT_EQ(kdtest::read_whole_file(folder() + "pack.json"), "{}");
}

// The switch's lines: the second game stays on; a folder that cannot be made
// leaves dumping off.
TEST_F(TexpackDump, SwitchLines) {
    kd_first_game.store(0);
    EXPECT_TRUE(texpack_dump_always_on());
    std::string on = switch_to(true);
    EXPECT_EQ(on, "kd: dumping textures to " + folder() + "\n");
    EXPECT_EQ(switch_to(true), "");
    EXPECT_EQ(switch_to(false), "kd: texture dumping stays on (always, for now)\n");
    EXPECT_NE(texpack_dump_generation(), 0u);

    texpack_test_reset();
    kd_first_game.store(1);
    EXPECT_FALSE(texpack_dump_always_on());
    fs::remove_all(root + "dump");
    { std::ofstream(root + "dump") << "a file where the folder goes"; }
    std::string refused = switch_to(true);
    EXPECT_EQ(refused, "kd: could not make " + folder() + " for dumping textures\n");
    EXPECT_EQ(texpack_dump_generation(), 0u);
    fs::remove(root + "dump");
}

// The start-up: on in the second game, else as [native] dump_textures says.
TEST_F(TexpackDump, StartupFollowsTheGameAndTheSetting) {
    struct Setting {
        const char *ini;
        bool on;
    } settings[] = {{"", false}, {"[native]\ndump_textures = true\n", true},
                    {"[native]\ndump_textures = false\n", false}, {"[other]\ndump_textures = true\n", false}};
    for (const Setting &st : settings)
        EXPECT_EQ(texpack_read_dump_setting(tree.write_file("settings.ini", st.ini)), st.on) << st.ini;
    kd_first_game.store(0);
    std::string err = start();
    EXPECT_EQ(err, "kd: dumping textures to " + folder() + "\n");
    EXPECT_NE(texpack_dump_generation(), 0u);
}

// A writer killed in the middle leaves at most a .part file: every .png
// present is whole. The child is this test program, asked by a variable.
TEST(TexpackDumpKill, KilledWriterLeavesOnlyAPartFile) {
    if (const char *dir = std::getenv("KD_DUMP_KILL_CHILD")) {
        // The child: large pictures, one after another, until it is killed.
        std::vector<uint8_t> px(size_t{2048} * 2048 * 4);
        for (uint32_t n = 0;; n++) {
            for (size_t i = 0; i < px.size(); i += 7)
                px[i] = static_cast<uint8_t>(i * 31 + n);
            png_encode_to_file(std::string(dir) + "/tex" + std::to_string(n % 3) + ".png", px, 2048, 2048, false);
        }
    }
    if (access("/usr/bin/pngcheck", X_OK) != 0)
        KDTEST_MISSING("pngcheck");
    kdtest::TempTree tree;
    std::string dir = tree.path() + "/dump";
    fs::create_directories(dir);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("KD_DUMP_KILL_CHILD", dir.c_str(), 1);
        execl("/proc/self/exe", "kordyn_tests", "--gtest_filter=TexpackDumpKill.*", static_cast<char *>(nullptr));
        _exit(127);
    }
    // Until a .part file is there and at least one picture was renamed.
    bool part = false, whole = false;
    for (int i = 0; i < 6000 && !(part && whole); i++) {
        part = fs::exists(dir + "/tex0.png.part") || fs::exists(dir + "/tex1.png.part");
        whole = fs::exists(dir + "/tex0.png");
        usleep(5000);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(part && whole);
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string p = e.path().string();
        if (p.size() > 5 && p.compare(p.size() - 5, 5, ".part") == 0)
            continue;
        ASSERT_EQ(e.path().extension(), ".png") << p;
        EXPECT_TRUE(kdtest::pngcheck_ok(p)) << p;
    }
}

} // namespace
