// The upscale-pack download with a downloader that copies a local archive in
// steps and a digest from the fixture maker's SHA-256 (checked against
// sha256sum): installs, refusals, cancels in each stage, and the clean-up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dumpmaker.h"
#include "services/mods.h"
#include "services/mods_testing.h"
#include "support/harness.h"
#include "support/missing_device.h"
#include "support/shell_run.h"
#include "textures/packdl.h"
#include "textures/packdl_testing.h"
#include "textures/unzip.h"

namespace fs = std::filesystem;

namespace {

// Runs the pack download against small local zips by swapping in its own download and digest
// functions. A test fills g_script under its mutex, names the digest to expect and calls
// packdl_start; test_download and test_digest then follow the script from inside the run,
// recording the status and cancelling where told. Results are read after packdl_test_join, from
// the status message, stderr, the folders on disk and packdl_take_installed. The fixture points
// the mods roots into a temporary tree and puts the replaced functions, digests and roots back
// after each test.
const char *const kPack0 = "AI Upscale 2x (1080p)";
// The names double as folder names: archive() puts the zip's files under one, and the installed
// pack is looked for at packs() plus the name. They must match packdl_pack_info exactly.
const char *const kPack1 = "AI Upscale 4x";

// What the test downloader does, set by each test before a start.
struct Script {
    // The download runs while the test goes on, so the fields below are shared and are set under
    // this lock. Reading them without it is fine once the run is joined.
    std::mutex m;
    std::condition_variable cv;
    std::string source; // the local archive copied
    bool hold = false;  // wait at the start until released
    bool cancel_in_download = false;
    bool cancel_in_check = false;
    std::string address;
    // Four entries come from a full download and one from the digest.
    std::vector<std::pair<int, float>> seen; // stage and fraction after each step
} g_script;

std::string hex_digest(const std::string &path) {
    std::string bytes = kdtest::read_whole_file(path);
    // An empty file still gets its digest; only a missing one gives an empty string.
    if (bytes.empty() && !fs::exists(path))
        return "";
    auto d = dumpmaker::sha256(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    static const char *kHex = "0123456789abcdef";
    std::string out;
    // High half first: 0xAB gives 'a' (10), then 'b' (11). The digits are lower case, which
    // matters because an upper-case digest is refused.
    for (uint8_t b : d)
        out += kHex[b >> 4], out += kHex[b & 15];
    return out;
}

// The status is asked for before the lock is taken, so g_script.m is never held during that call.
// The null message with size 0 skips the text.
void note_status() {
    int32_t index;
    float fraction;
    int stage = packdl_status(&index, &fraction, nullptr, 0);
    std::lock_guard<std::mutex> hold(g_script.m);
    g_script.seen.emplace_back(stage, fraction);
}

// An empty result means success; any other text ends the run and becomes its message. The expected
// size is ignored.
std::string test_download(const std::string &address, const std::string &destination, uint64_t,
                          const std::atomic<uint8_t> *cancel, const std::function<void(float)> &progress) {
    std::string source;
    bool cancel_here;
    {
        // The script is copied out and the lock dropped before the loop: note_status takes the
        // same non-recursive mutex and would deadlock.
        std::unique_lock<std::mutex> hold(g_script.m);
        g_script.address = address;
        // The predicate covers a release that comes before the wait begins, when the notify would
        // otherwise be missed.
        g_script.cv.wait(hold, [] { return !g_script.hold; });
        source = g_script.source;
        cancel_here = g_script.cancel_in_download;
    }
    std::string bytes = kdtest::read_whole_file(source);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    const size_t steps = 4;
    for (size_t k = 0; k < steps; k++) {
        // Multiplying before dividing makes the steps meet and end at the last byte: 10 bytes are
        // written as 0-2, 2-5, 5-7 and 7-10.
        size_t from = bytes.size() * k / steps, to = bytes.size() * (k + 1) / steps;
        out.write(bytes.data() + from, static_cast<std::streamsize>(to - from));
        // Progress goes first, so that the status noted next already holds the new fraction: 0.25
        // after the first step.
        progress(static_cast<float>(k + 1) / steps);
        note_status();
        // Half the file is written by now. The flag is read just below, so the third step never
        // happens.
        if (cancel_here && k == 1)
            packdl_cancel();
        if (cancel->load()) {
            out.close();
            std::remove(destination.c_str());
            return "Canceled.";
        }
    }
    return "";
}

// The correct digest is returned even after a cancel, so a run cancelled here can only end as
// "Canceled." through the flag, not through a mismatch.
std::string test_digest(const fs::path &path) {
    note_status();
    bool cancel_here;
    {
        std::lock_guard<std::mutex> hold(g_script.m);
        cancel_here = g_script.cancel_in_check;
    }
    if (cancel_here)
        packdl_cancel();
    return hex_digest(path.string());
}

const PackdlFns kTestFns = {test_download, test_digest};

struct Packdl : testing::Test {
    kdtest::TempTree tree;
    std::string root;
    void SetUp() override {
        root = tree.path() + "/user/";
        mods_set_roots(root.c_str(), (root + "kd/settings.ini").c_str(), tree.path().c_str());
        tree.write_file("user/kd/settings.ini", "");
        packdl_test_set_fns(&kTestFns);
        // The source is not reset, so a test must call use() before it starts a run.
        std::lock_guard<std::mutex> hold(g_script.m);
        g_script.hold = g_script.cancel_in_download = g_script.cancel_in_check = false;
        g_script.seen.clear();
        g_script.address.clear();
    }
    void TearDown() override {
        // The join comes first: a run still under way uses the functions, digests and roots that
        // the next lines take away.
        packdl_test_join();
        packdl_test_set_fns(nullptr);
        packdl_test_set_expected(0, nullptr);
        packdl_test_set_expected(1, nullptr);
        mods_test_reset();
        mods_set_roots(nullptr, nullptr, nullptr);
    }
    std::string packs() const { return root + "mods/textures/"; }
    std::string work() const { return root + "kd/pack-download"; }

    // A zip of the pack's files made by Python's zipfile.
    std::string archive(const std::string &top, const std::string &name = "pack.zip") {
        std::string path = tree.path() + "/" + name;
        std::string out;
        // The single quotes carry the spaces and parentheses of a pack name through the shell, so
        // neither argument may hold a single quote itself.
        int rc = kdtest::run_shell("/usr/bin/python3 -c \"import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                   "    z.writestr(sys.argv[2] + '/pack.json', '{}')\n"
                                   "    z.writestr(sys.argv[2] + '/sub/tex1_8x8_00000000000000AB_0_mip0.png', "
                                   "bytes(range(256)) * 9)\" '" +
                                       path + "' '" + top + "'",
                                   &out);
        EXPECT_EQ(rc, 0) << out;
        return path;
    }
    void use(const std::string &source) {
        std::lock_guard<std::mutex> hold(g_script.m);
        g_script.source = source;
    }
    // Runs pack i to its end; the message.
    static std::string run(uint32_t i, std::string *log = nullptr) {
        // Capture starts before the run and ends after the join, so the line logged at the very
        // end is included.
        testing::internal::CaptureStderr();
        packdl_start(i);
        packdl_test_join();
        std::string err = testing::internal::GetCapturedStderr();
        if (log)
            *log = err;
        int32_t index;
        float fraction;
        char message[256];
        // An ended run is back at stage 0 with index -1, but its message stays readable.
        EXPECT_EQ(packdl_status(&index, &fraction, message, sizeof message), 0);
        EXPECT_EQ(index, -1);
        return message;
    }
};

// Our digest function equals sha256sum's.
TEST_F(Packdl, DigestAgreesWithSha256sum) {
    if (access("/usr/bin/python3", X_OK) != 0 || access("/usr/bin/sha256sum", X_OK) != 0)
        KDTEST_MISSING("python3 and sha256sum");
    std::string zip = archive(kPack1);
    std::string out;
    ASSERT_EQ(kdtest::run_shell("/usr/bin/sha256sum '" + zip + "'", &out), 0);
    // sha256sum prints the 64 hex digits first, then the file name.
    EXPECT_EQ(out.substr(0, 64), hex_digest(zip));
}

TEST_F(Packdl, InfoAndStatus) {
    EXPECT_EQ(packdl_count(), 2);
    std::string name, description;
    double mib = 0;
    int32_t installed = -1;
    EXPECT_EQ(packdl_pack_info(2, &name, &description, &mib, &installed), 0);
    EXPECT_EQ(packdl_pack_info(-1, &name, &description, &mib, &installed), 0);
    ASSERT_EQ(packdl_pack_info(1, &name, &description, &mib, &installed), 1);
    EXPECT_EQ(name, kPack1);
    EXPECT_EQ(description, "Four times the 3DS's detail: for 1440p and 4K screens.");
    // About 480.65, which the log line of an install rounds to 481 MB.
    EXPECT_DOUBLE_EQ(mib, 503995447 / 1048576.0);
    EXPECT_EQ(installed, 0);
    // An empty folder of the pack's name is enough to count as installed.
    fs::create_directories(packs() + kPack0);
    ASSERT_EQ(packdl_pack_info(0, &name, &description, &mib, &installed), 1);
    EXPECT_EQ(name, kPack0);
    EXPECT_EQ(installed, 1);
    EXPECT_EQ(packdl_test_location(0), "https://packs.kordyn.invalid/download/cohstrike4k/cohstrike1080.zip");

    // With size 0 the buffer must stay untouched, while the index is still written: 5 becomes -1.
    char message[8] = "keep";
    int32_t index = 5;
    float fraction = 5;
    EXPECT_EQ(packdl_status(&index, &fraction, message, 0), 0);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(std::string(message), "keep");
}

// Pack 1 over an installed, enabled pack 0: the stages in order, the files
// in place, the work folder gone, and the install taken once.
TEST_F(Packdl, InstallsAndTakesOnce) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    std::string zip = archive(kPack1);
    use(zip);
    packdl_test_set_expected(1, hex_digest(zip).c_str());
    fs::create_directories(packs() + kPack0);
    tree.write_file("user/mods/textures/" + std::string(kPack0) + "/pack.json", "{}");
    // An earlier copy of pack 1, replaced.
    tree.write_file("user/mods/textures/" + std::string(kPack1) + "/old.txt", "old");
    {
        // Held before the start, so the run cannot leave stage 1 during the checks that follow.
        std::lock_guard<std::mutex> hold(g_script.m);
        g_script.hold = true;
    }
    testing::internal::CaptureStderr();
    packdl_start(1);
    int32_t index;
    float fraction;
    EXPECT_EQ(packdl_status(&index, &fraction, nullptr, 0), 1);
    EXPECT_EQ(index, 1);
    packdl_start(0); // a run is under way
    // Out of range as well as too early; like the start above, it changes neither the status nor
    // the log.
    packdl_start(2);
    EXPECT_EQ(packdl_status(&index, &fraction, nullptr, 0), 1);
    EXPECT_EQ(index, 1);
    {
        std::lock_guard<std::mutex> hold(g_script.m);
        g_script.hold = false;
    }
    g_script.cv.notify_all();
    packdl_test_join();
    std::string log = testing::internal::GetCapturedStderr();
    char message[128];
    EXPECT_EQ(packdl_status(&index, &fraction, message, sizeof message), 0);
    EXPECT_EQ(std::string(message), "AI Upscale 4x is installed. It loads when the game starts.");
    EXPECT_EQ(log, "kd: texture pack download: AI Upscale 4x (481 MB)\n"
                   "kd: texture pack download: AI Upscale 4x installed\n");
    EXPECT_EQ(g_script.address, "https://packs.kordyn.invalid/download/cohstrike4k/cohstrike4k.zip");
    // Quarters are exact in a float, so plain equality works. The digest stage has no fraction and
    // shows -1.
    std::vector<std::pair<int, float>> want = {{1, 0.25f}, {1, 0.5f}, {1, 0.75f}, {1, 1.0f}, {2, -1.0f}};
    EXPECT_EQ(g_script.seen, want);

    std::string dest = packs() + kPack1;
    EXPECT_EQ(kdtest::read_whole_file(dest + "/pack.json"), "{}");
    EXPECT_EQ(fs::file_size(dest + "/sub/tex1_8x8_00000000000000AB_0_mip0.png"), 256u * 9);
    // The earlier folder is replaced as a whole, not merged with the new files.
    EXPECT_FALSE(fs::exists(dest + "/old.txt"));
    EXPECT_FALSE(fs::exists(work()));

    EXPECT_EQ(packdl_take_installed(), 1);
    ModLists lists = mods_read_lists("texture_packs");
    // Taking the install disables the other upscale pack and leaves the new one enabled.
    EXPECT_NE(std::find(lists.disabled.begin(), lists.disabled.end(), kPack0), lists.disabled.end());
    EXPECT_EQ(std::find(lists.disabled.begin(), lists.disabled.end(), kPack1), lists.disabled.end());
    EXPECT_EQ(packdl_take_installed(), 0);
}

// Every refusal: the message, nothing installed, an earlier copy kept, the
// work folder gone.
TEST_F(Packdl, Refusals) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    std::string zip = archive(kPack1);
    std::string digest = hex_digest(zip);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Its own digest is the expected one below, so the check passes and the unpacking has to
    // refuse it.
    std::string not_zip = tree.write_file("junk.zip", std::string(5000, 'j'));
    // The message quotes the first 16 digits of the file received, not of the digest expected.
    const std::string mismatch = "The download is not the expected file (SHA-256 " + digest.substr(0, 16) +
                                 "...). Try again later.";
    struct Case {
        const char *name;
        std::string source, expected;
        bool cancel_download, cancel_check;
        std::string message;
    } cases[] = {
        {"another digest", zip, std::string(64, 'a'), false, false, mismatch},
        {"empty digest", zip, "", false, false, mismatch},
        {"upper-case digest", zip, upper, false, false, mismatch},
        {"digest cut short", zip, digest.substr(0, 63), false, false, mismatch},
        {"cancel while downloading", zip, digest, true, false, "Canceled."},
        {"cancel while checking", zip, digest, false, true, "Canceled."},
        {"not a zip", not_zip, hex_digest(not_zip), false, false, "The downloaded file is not a zip."},
    };
    tree.write_file("user/mods/textures/" + std::string(kPack1) + "/old.txt", "old");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use(c.source);
        packdl_test_set_expected(1, c.expected.c_str());
        {
            // Both flags are set in each round, so one case's cancel does not carry into the next.
            std::lock_guard<std::mutex> hold(g_script.m);
            g_script.cancel_in_download = c.cancel_download;
            g_script.cancel_in_check = c.cancel_check;
        }
        std::string log;
        EXPECT_EQ(run(1, &log), c.message);
        EXPECT_NE(log.find("kd: texture pack download: AI Upscale 4x not installed: " + c.message + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(packdl_take_installed(), 0);
        EXPECT_EQ(kdtest::read_whole_file(packs() + kPack1 + "/old.txt"), "old");
        EXPECT_FALSE(fs::exists(work()));
    }
}

// A pack that cannot be renamed into place (its folder on another file
// system) ends with the system's reason; nothing is left behind.
TEST_F(Packdl, RenameFailure) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    std::string zip = archive(kPack0);
    use(zip);
    packdl_test_set_expected(0, hex_digest(zip).c_str());
    // The work folder lies in the temporary tree and the symlink leads to /dev/shm, so the final
    // rename crosses file systems. This needs the tree itself to be elsewhere.
    char shm[] = "/dev/shm/kd_packdl.XXXXXX";
    ASSERT_NE(mkdtemp(shm), nullptr);
    fs::create_directories(root + "mods");
    fs::create_symlink(shm, root + "mods/textures");
    std::string message = run(0);
    EXPECT_EQ(message.rfind("The pack could not be put in place: ", 0), 0u) << message;
    EXPECT_NE(message.find("cross-device"), std::string::npos) << message;
    EXPECT_EQ(packdl_take_installed(), 0);
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_TRUE(fs::is_empty(shm));
    // Outside the temporary tree, so it has to be removed by hand.
    fs::remove_all(shm);
}

// The unpack stage reads the download's cancel flag and reports into its
// status.
TEST_F(Packdl, UnpackStageCancel) {
    if (access("/usr/bin/python3", X_OK) != 0)
        KDTEST_MISSING("python3 makes the archive");
    std::string zip = archive(kPack1);
    fs::create_directories(tree.path() + "/out");
    // No run is under way, yet the flag stays set, and UnzipArchive called directly sees it.
    packdl_cancel();
    EXPECT_EQ(UnzipArchive(zip, kPack1, tree.path() + "/out"), "Canceled.");
    use(zip);
    packdl_test_set_expected(1, hex_digest(zip).c_str());
    EXPECT_EQ(run(1), "AI Upscale 4x is installed. It loads when the game starts.") << "a start clears the flag";
    EXPECT_EQ(packdl_take_installed(), 1);
}

// What a killed run left is removed by the first count, and only then.
TEST_F(Packdl, FirstCountRemovesALeftoverWorkFolder) {
    // The clean-up happens once per process, and an earlier test may have used it up.
    packdl_test_reset_cleaned();
    tree.write_file("user/kd/pack-download/AI Upscale 4x/half.png", "half");
    EXPECT_EQ(packdl_count(), 2);
    EXPECT_FALSE(fs::exists(work()));
    // Later counts must leave the folder alone, since a run keeps its own files there.
    tree.write_file("user/kd/pack-download/later.zip", "x");
    EXPECT_EQ(packdl_count(), 2);
    EXPECT_TRUE(fs::exists(work() + "/later.zip"));
}

} // namespace
