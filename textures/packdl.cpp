// The upscale-pack download: one run at a time on its own thread, reported
// through a small status record the TEXTURES page polls. The archive is data
// only: it is checked, unpacked by our own reader and never run.
#include "textures/packdl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/launcher_pages.h"
#include "launcher/update/digest.h"
#include "services/mods.h"
#include "textures/packdl_testing.h"
#include "textures/unzip.h"

#ifndef KORDYN_PACK_ENDPOINT
// Offers two fixed packs and fetches one at a time on a worker thread. packdl_start claims the run
// by setting index; run then downloads the archive, checks its digest, unpacks it in a work folder
// and renames the result into the packs folder. The page follows it through packdl_status and,
// after a success, calls packdl_take_installed, which switches the packs on the caller's own
// thread. The lock guards the status record, while cancel and installed are atomics because they
// are used without it.
#define KORDYN_PACK_ENDPOINT "https://packs.kordyn.invalid"
#endif
#ifndef KORDYN_PACK_SHA256_0
#define KORDYN_PACK_SHA256_0 ""
#endif
#ifndef KORDYN_PACK_SHA256_1
#define KORDYN_PACK_SHA256_1 ""
#endif

namespace fs = std::filesystem;

namespace {

struct OfferedPack {
    // Also the folder name in the packs folder, so it must be valid as one. After a change here an
    // installed pack counts as absent.
    const char *name;
    const char *description;
    const char *archive;
    const char *path;
    // In bytes. The downloader gets it as the expected size, and the page sees it in MiB:
    // 137628181 / 1048576 is about 131.25.
    uint64_t size;
    const char *sha256;
};

constexpr OfferedPack kPacks[2] = {
    {"AI Upscale 2x (1080p)", "Twice the 3DS's detail: for 1080p screens and the Steam Deck.", "cohstrike1080.zip",
     "/download/cohstrike4k/cohstrike1080.zip", 137628181, KORDYN_PACK_SHA256_0},
    {"AI Upscale 4x", "Four times the 3DS's detail: for 1440p and 4K screens.", "cohstrike4k.zip",
     "/download/cohstrike4k/cohstrike4k.zip", 503995447, KORDYN_PACK_SHA256_1},
};

const PackdlFns kRealFns = {launcher_download, sha256_file_hex};
std::atomic<const PackdlFns *> g_fns{&kRealFns};

// Process-wide and never destroyed: the exit step and a worker still
// finishing may use it while static destructors run.
struct PackDownloadState {
    std::mutex lock; // guards index, stage, fraction, message, expected, thread
    // -1 when idle. This, not stage, decides whether a new run may start.
    int32_t index = -1;
    int32_t stage = 0;
    float fraction = 0;
    std::string message;
    std::atomic<uint8_t> cancel{0};
    // The pack number of a finished run until packdl_take_installed collects it, else -1.
    std::atomic<int32_t> installed{-1};
    // Stays joinable after its run has ended, until the next start, the exit step or a test joins
    // it.
    std::thread thread;
    bool cleaned = false;
    bool exit_registered = false;
    std::string expected[2] = {kPacks[0].sha256, kPacks[1].sha256};
};

PackDownloadState &state() {
    static PackDownloadState *s = new PackDownloadState;
    return *s;
}

std::string packs_folder() {
    std::string f = mods_textures_folder();
    // With a trailing slash the first parent_path in work_folder would strip only the slash and
    // end one level too deep. "x/load/textures/" becomes "x/load/textures", and the work folder is
    // then "x/kd/pack-download".
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return f;
}

fs::path work_folder() { return fs::path(packs_folder()).parent_path().parent_path() / "kd" / "pack-download"; }

bool is_folder(const fs::path &p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A digest that is not 64 lower-case hex digits matches nothing, so an
// unconfigured build never unpacks an unchecked archive.
bool digest_matches(const std::string &got, const std::string &expected) {
    if (expected.size() != 64)
        return false;
    for (char c : expected)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return got == expected;
}

// Takes the lock, so it must not be called with the lock held.
void set_stage(int32_t stage, float fraction) {
    PackDownloadState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.stage = stage;
    s.fraction = fraction;
}

void run(uint32_t i) {
    PackDownloadState &s = state();
    const OfferedPack &p = kPacks[i];
    const PackdlFns &fns = *g_fns.load();
    fs::path work = work_folder();
    fs::path archive = work / p.archive;
    fs::path unpack = work / p.name;
    fs::path destination = fs::path(packs_folder()) / p.name;
    // Never read: it selects the filesystem overloads that report errors instead of throwing them,
    // since an exception leaving this thread would end the process.
    std::error_code ec;
    fs::create_directories(work, ec);
    fs::create_directories(packs_folder(), ec);
    std::fprintf(stderr, "kd: texture pack download: %s (%.0f MB)\n", p.name,
                 static_cast<double>(p.size) / 1048576.0);
    set_stage(1, 0);
    std::string location = std::string(KORDYN_PACK_ENDPOINT) + p.path;
    std::string error = fns.download(location, archive.string(), p.size, &s.cancel, [](float f) { set_stage(1, f); });
    if (error.empty()) {
        std::string expected;
        {
            // Stage and expected digest are handled in one hold. The digest call reports no
            // progress, so the fraction is -1 instead of a share.
            std::lock_guard<std::mutex> hold(s.lock);
            s.stage = 2;
            s.fraction = -1;
            expected = s.expected[i];
        }
        std::string got = fns.digest(archive);
        if (!digest_matches(got, expected))
            error = "The download is not the expected file (SHA-256 " + got.substr(0, 16) + "...). Try again later.";
    }
    // The digest call isn't given the cancel flag, so a cancel made during the check is noticed
    // here, before anything is unpacked.
    if (error.empty() && s.cancel.load())
        error = "Canceled.";
    if (error.empty()) {
        set_stage(3, 0);
        fs::remove_all(unpack, ec);
        fs::create_directories(unpack, ec);
        UnzipWatch watch{&s.cancel, [](float f) { set_stage(3, f); }};
        error = UnzipArchive(archive, p.name, unpack, watch);
        if (!error.empty()) {
            fs::remove_all(unpack, ec);
        } else {
            // The earlier copy goes only now that the new one is complete.
            fs::remove_all(destination, ec);
            std::error_code moved;
            // A rename doesn't copy, so it works only while the work folder and the packs folder
            // share a file system; otherwise `moved` is set and becomes the run's error.
            fs::rename(unpack, destination, moved);
            if (moved) {
                error = "The pack could not be put in place: " + moved.message();
                fs::remove_all(unpack, ec);
            }
        }
    }
    // The archive goes with the folder, whether the run succeeded or not, so a retry downloads it
    // anew.
    fs::remove_all(work, ec);
    // Stored before index returns to -1, so a caller that sees the run end can already collect the
    // result.
    if (error.empty())
        s.installed.store(static_cast<int32_t>(i));
    std::fprintf(stderr, "kd: texture pack download: %s %s\n", p.name,
                 error.empty() ? "installed" : ("not installed: " + error).c_str());
    std::lock_guard<std::mutex> hold(s.lock);
    s.message = error.empty() ? std::string(p.name) + " is installed. It loads when the game starts." : error;
    s.stage = 0;
    s.index = -1;
    s.fraction = 0;
}

// A process that ends during a run cancels it and waits for it.
void exit_step() {
    PackDownloadState &s = state();
    s.cancel.store(1);
    std::thread t;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Moved out under the lock but joined outside it: the worker needs the lock to finish, and
        // joining while holding it would deadlock.
        t = std::move(s.thread);
    }
    if (t.joinable())
        t.join();
}

} // namespace

std::string UnzipArchive(const fs::path &archive, const std::string &pack, const fs::path &folder) {
    // Shares the run's cancel flag and reports its progress as stage 3 in the page's status.
    UnzipWatch watch{&state().cancel, [](float f) { set_stage(3, f); }};
    return UnzipArchive(archive, pack, folder, watch);
}

int packdl_count() {
    PackDownloadState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.cleaned) {
        s.cleaned = true;
        // A run under way is using the folder and removes it itself. The lock is held during the
        // removal, so packdl_start can't begin a run in a folder being deleted.
        if (s.index == -1) {
            std::error_code ec;
            fs::remove_all(work_folder(), ec);
        }
    }
    return 2;
}

int packdl_pack_info(int i, std::string *name, std::string *description, double *size_mib, int32_t *installed) {
    // The outputs are written only for a valid index, and none of them may be null.
    if (i < 0 || i > 1)
        return 0;
    const OfferedPack &p = kPacks[i];
    *name = p.name;
    *description = p.description;
    *size_mib = static_cast<double>(p.size) / 1048576.0;
    *installed = is_folder(fs::path(packs_folder()) / p.name) ? 1 : 0;
    return 1;
}

int packdl_status(int32_t *index, float *fraction, char *message, size_t size) {
    PackDownloadState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    *index = s.index;
    *fraction = s.fraction;
    if (size != 0 && message) {
        // Cuts a long message to fit: with size 8 and ten characters, seven are copied and the
        // eighth byte ends the string. A size of 0 would wrap around here, hence the test above.
        size_t n = std::min(size - 1, s.message.size());
        std::memcpy(message, s.message.data(), n);
        message[n] = '\0';
    }
    return s.stage;
}

void packdl_start(uint32_t i) {
    if (i > 1)
        return;
    PackDownloadState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.index != -1)
        return;
    // The worker's last use of the lock is setting index to -1, so this join
    // never waits on the lock held here.
    if (s.thread.joinable())
        s.thread.join();
    // Registered once however many runs follow, as exit_step takes whichever thread is current.
    if (!s.exit_registered) {
        s.exit_registered = true;
        std::atexit(exit_step);
    }
    s.index = static_cast<int32_t>(i);
    s.message.clear();
    s.stage = 1;
    s.fraction = 0;
    // Cleared before the thread exists, so an old cancel can't stop this run and a new one isn't
    // wiped out.
    s.cancel.store(0);
    try {
        // The worker's first set_stage waits until this function releases the lock.
        s.thread = std::thread(run, i);
    } catch (const std::system_error &) {
        // Back to idle, so a later start can try again.
        s.index = -1;
        s.stage = 0;
        s.message = "The download could not be started.";
        std::fprintf(stderr, "kd: texture pack download: %s not installed: the worker failed to start\n",
                     kPacks[i].name);
    }
}

// Only sets the flag; the run still cleans up and posts its own message. When idle it has no
// effect, because the next start clears it.
void packdl_cancel() { state().cancel.store(1); }

int packdl_take_installed() {
    // The exchange hands each result out once. Pack 0 makes the other one 1 - 0 = 1, and that is
    // disabled only if its folder exists.
    int32_t i = state().installed.exchange(-1);
    if (i < 0 || i > 1)
        return 0;
    const OfferedPack &other = kPacks[1 - i];
    if (is_folder(fs::path(packs_folder()) / other.name))
        mods_set_pack_enabled(other.name, false);
    mods_set_pack_enabled(kPacks[i].name, true);
    return 1;
}

// ---- Tests ----

void packdl_test_set_fns(const PackdlFns *fns) { g_fns.store(fns ? fns : &kRealFns); }

void packdl_test_set_expected(int i, const char *digest) {
    PackDownloadState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.expected[i] = digest ? digest : kPacks[i].sha256;
}

std::string packdl_test_location(int i) { return std::string(KORDYN_PACK_ENDPOINT) + kPacks[i].path; }

void packdl_test_join() {
    PackDownloadState &s = state();
    std::thread t;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // As in exit_step, but without a cancel, so the run reaches its own end.
        t = std::move(s.thread);
    }
    if (t.joinable())
        t.join();
}

void packdl_test_reset_cleaned() {
    PackDownloadState &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.cleaned = false;
}
