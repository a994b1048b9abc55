// Pages, folders and downloads against fake openers and the real curl
// talking to our loopback HTTPS server.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_pages.h"
#include "services/mods.h"
#include "support/harness.h"
#include "support/https_server.h"
#include "support/launcher_fakes.h"
#include "support/missing_device.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

using kdtest::FakeAnswer;
using kdtest::FakeTools;
using kdtest::TempTree;

TEST(LauncherText, TrimStartsWithMegabytesAndVersions) {
    struct TrimCase {
        std::string in, out;
    };
    // Only space, tab, carriage return and line feed are trimmed. The vertical tab 0x0B and other
    // control bytes stay, and so does space inside the text.
    for (const TrimCase &c : std::vector<TrimCase>{{"  \t ", ""},
                                                   {"", ""},
                                                   {"\r\n path \r\n", "path"},
                                                   {"\x01 a\x0b", "\x01 a\x0b"},
                                                   {" a b ", "a b"}}) {
        EXPECT_EQ(launcher_trim(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(launcher_starts_with("https://x", "https://"));
    EXPECT_TRUE(launcher_starts_with("", ""));
    EXPECT_TRUE(launcher_starts_with("abc", ""));
    EXPECT_FALSE(launcher_starts_with("http", "https"));
    // The comparison is case-sensitive, which is also why OpenPage below refuses an address in
    // capitals.
    EXPECT_FALSE(launcher_starts_with("Https://x", "https://"));

    // A megabyte is 1048576 bytes here, so 1572864 gives 1.5.
    EXPECT_EQ(launcher_format_mb(1572864), "1.5 MB");
    EXPECT_EQ(launcher_format_mb(0), "0.0 MB");
    // Larger sizes stay in MB. The ull suffix is needed because the product, 3221225472, does not
    // fit in a 32-bit int.
    EXPECT_EQ(launcher_format_mb(1048576ull * 1024 * 3), "3072.0 MB");

    struct VersionCase {
        std::string in;
        std::vector<int32_t> parts;
        std::string left; // the text after the call
    };
    // One leading v or V is dropped, then numbers are read between single dots until something
    // else comes: "1..2" stops after 1, and "vv1" has no number at its start. A part too large for
    // int32_t is held at 2147483647 and the parts after it are still read.
    const std::vector<VersionCase> versions = {
        {"v1.2.3-x86_64", {1, 2, 3}, "1.2.3-x86_64"},
        {"V10.0.7", {10, 0, 7}, "10.0.7"},
        {"1.2.", {1, 2}, "1.2."},
        {"1..2", {1}, "1..2"},
        {"beta", {}, "beta"},
        {"v", {}, ""},
        {"vv1", {}, "v1"},
        {"", {}, ""},
        {"0.0.1", {0, 0, 1}, "0.0.1"},
        {"99999999999.1", {2147483647, 1}, "99999999999.1"},
    };
    for (const VersionCase &c : versions) {
        // The call changes its argument by taking the v off, so it gets a copy and c.in stays
        // intact for the messages.
        std::string text = c.in;
        EXPECT_EQ(launcher_parse_version(text), c.parts) << c.in;
        EXPECT_EQ(text, c.left) << c.in;
    }
}

TEST(LauncherText, ReadFileTakesBytesAndRefusesWhatIsNoFile) {
    TempTree t;
    // The length is given because the text holds a zero byte; without it the string would end
    // after "a".
    const std::string bytes("a\0b\r\n\xff", 6);
    const std::string path = t.write_file("f.bin", bytes);
    EXPECT_EQ(launcher_read_file(path), bytes);
    EXPECT_EQ(launcher_read_file(t.path() + "/missing"), "");
    // A folder reads as empty, just like a missing file, so callers cannot tell either from a file
    // with no bytes.
    EXPECT_EQ(launcher_read_file(t.path()), "");
    // A FIFO with no writer must not hang the reader.
    const std::string fifo = t.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(launcher_read_file(fifo), "");
}

// The record's arguments without the LD_LIBRARY_PATH part.
std::string args_of(const std::string &call) { return call.substr(0, call.rfind(" LD_LIBRARY_PATH=")); }

// The children of every thread of this process, zombies included.
std::set<int> child_pids() {
    std::set<int> pids;
    std::error_code ec;
    // The kernel lists a child under the thread that started it, so reading one thread's list
    // would miss those started by others. With ec, a folder that cannot be opened gives an empty
    // set and no exception.
    for (const fs::directory_entry &task : fs::directory_iterator("/proc/self/task", ec)) {
        std::istringstream in(kdtest::read_whole_file(task.path().string() + "/children"));
        int pid;
        while (in >> pid)
            pids.insert(pid);
    }
    return pids;
}

// No child is left beyond those `before` held (not even a zombie); waits up
// to 10 s for the detached reapers. With none before, the system agrees:
// waitid finds no child at all.
bool no_children_left(const std::set<int> &before) {
    for (int i = 0; i < 1000; i++) {
        const std::set<int> now = child_pids();
        // std::includes needs sorted ranges, which std::set provides. It holds when no new pid is
        // present; children from before may have ended meanwhile.
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) {
            if (!before.empty())
                return true;
            siginfo_t info{};
            // WNOWAIT leaves a finished child in place, so this check never takes it away from its
            // reaper, and WNOHANG keeps it from blocking. ECHILD means that the process has no
            // children at all.
            if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(LauncherOpen, OnlyHttpsPagesReachTheOpener) {
    TempTree t;
    FakeTools fakes(t.path() + "/bin");
    fakes.add("xdg-open", FakeAnswer::nothing);
    // Taken before the first opener starts, so that children of other tests are not held against
    // this one.
    const std::set<int> before = child_pids();
    // Set so that its removal can be seen: the fake's record must show "-" and not this path.
    kdtest::ScopedEnv libs("LD_LIBRARY_PATH", "/opt/kordyn-libs");
    // None of these may start the opener, not even the ones that differ only in capitals or a
    // leading space.
    for (const char *ignored : {"http://example.org/", "file:///etc/passwd", "https:/", "-K/etc/x",
                                "HTTPS://example.org/", " https://example.org/", ""})
        OpenPage(ignored);
    // Spaces and shell characters must reach the opener unchanged as one argument, which shows
    // that no shell reads the address.
    const std::string page = "https://example.org/a b;$(id)`id`";
    OpenPage(page);
    ASSERT_TRUE(fakes.wait_calls("xdg-open", 1));
    // Once all children are gone the record is final, so an opener started for a refused address
    // would be counted below.
    ASSERT_TRUE(no_children_left(before));
    const std::vector<std::string> calls = fakes.calls("xdg-open");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], page + " LD_LIBRARY_PATH=-");
}

TEST(LauncherOpen, FoldersAreMadeAndOpened) {
    TempTree t;
    FakeTools fakes(t.path() + "/bin");
    fakes.add("xdg-open", FakeAnswer::nothing);
    // Several levels are missing, and one name has a space, so both the creation of parents and
    // the passing of the path are checked.
    const std::string folder = t.path() + "/user/kd/new one/deeper";
    OpenFolder(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    ASSERT_TRUE(fakes.wait_calls("xdg-open", 1));
    EXPECT_EQ(args_of(fakes.calls("xdg-open")[0]), folder);
    // The mods page's opener is the same one.
    mods_open_with_system(t.path() + "/user");
    // The count covers the whole test, so this waits for the second call and not for the one
    // already seen.
    ASSERT_TRUE(fakes.wait_calls("xdg-open", 2));
    EXPECT_EQ(args_of(fakes.calls("xdg-open")[1]), t.path() + "/user");
}

// Openers that end at once, that fail, and that are missing: the reapers
// collect every one.
TEST(LauncherOpen, NoOpenerStaysAZombie) {
    TempTree t;
    FakeTools fakes(t.path() + "/bin");
    fakes.add("xdg-open", FakeAnswer::status_1);
    const std::set<int> before = child_pids();
    for (int i = 0; i < 5; i++) {
        OpenPage("https://example.org/" + std::to_string(i));
        OpenFolder(t.path() + "/f" + std::to_string(i));
        mods_open_with_system(t.path());
    }
    // Five rounds of three calls make 15. Waiting for the records first makes sure that the
    // openers really ran before the children are counted.
    ASSERT_TRUE(fakes.wait_calls("xdg-open", 15));
    EXPECT_TRUE(no_children_left(before));
    // No opener at all: each start ends with 127, and is collected too.
    kdtest::ScopedEnv path("PATH", t.path() + "/empty");
    for (int i = 0; i < 5; i++) {
        OpenPage("https://example.org/");
        mods_open_with_system(t.path());
    }
    EXPECT_TRUE(no_children_left(before));
}

struct Download {
    std::string result;
    std::vector<float> progress;
};

// Runs launcher_download and keeps each progress value. The cancel flag is set from inside the
// progress call with the given number, which ties the moment to the download and not to a clock.
// The default of -1 never matches, as the count is at least 1 there.
Download download(const std::string &url, const std::string &dest, uint64_t expected,
                  std::atomic<uint8_t> *cancel = nullptr, int cancel_after_calls = -1) {
    Download d;
    d.result = launcher_download(url, dest, expected, cancel, [&](float f) {
        d.progress.push_back(f);
        if (cancel && static_cast<int>(d.progress.size()) == cancel_after_calls)
            cancel->store(1);
    });
    return d;
}

class LauncherDownload : public testing::Test {
protected:
    void SetUp() override {
        t = std::make_unique<TempTree>();
        fs::create_directories(t->path() + "/served");
        payload.resize(70000);
        // The i / 256 part keeps the pattern from repeating every 256 bytes: byte 0 is 0 and byte
        // 256 is 1. A lost or swapped block therefore changes the content.
        for (size_t i = 0; i < payload.size(); i++)
            payload[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
        t->write_file("served/pack.zip", payload);
        server = std::make_unique<kdtest::HttpsServer>(t->path(), t->path() + "/served");
        if (!server->ok())
            KDTEST_MISSING("no loopback HTTPS server: " + server->why());
    }
    std::string dest() const { return t->path() + "/down/pack.zip"; }
    // The download does not create the target folder, as the "folder missing" case shows, so tests
    // that expect a file call this first.
    void make_down() const { fs::create_directories(t->path() + "/down"); }

    // Members are destroyed in reverse order, so the server goes before the tree whose folder it
    // serves.
    std::unique_ptr<TempTree> t;
    std::string payload;
    std::unique_ptr<kdtest::HttpsServer> server;
};

TEST_F(LauncherDownload, FilesArriveWholeWithTheUserAgent) {
    make_down();
    // An old file is in the way, so the download must replace it and not append to it.
    t->write_file("down/pack.zip", "old");
    Download d = download(server->url("/files/pack.zip"), dest(), payload.size());
    EXPECT_EQ(d.result, "");
    EXPECT_EQ(kdtest::read_whole_file(dest()), payload);
    // A quick download may report nothing at all, so only the range of the values is checked.
    for (float f : d.progress) {
        EXPECT_GE(f, 0.0f);
        EXPECT_LE(f, 1.0f);
    }
    // Through a redirect to https too.
    Download r = download(server->url("/redirect?to=/files/pack.zip"), dest(), 0);
    EXPECT_EQ(r.result, "");
    EXPECT_EQ(kdtest::read_whole_file(dest()), payload);
    const std::string log = server->log();
    EXPECT_NE(log.find("\"user_agent\": \"kordyn/0.0.1\""), std::string::npos) << log;
}

TEST_F(LauncherDownload, ProgressRisesToOneAndNeverPastIt) {
    make_down();
    // 24 KiB over about 1.2 s; told 8 KiB, so the fraction must stop at 1.
    Download d = download(server->url("/slow/24576/50"), dest(), 8192);
    EXPECT_EQ(d.result, "");
    EXPECT_EQ(fs::file_size(dest()), 24576u);
    // Without several values the check for rising order below would prove little.
    ASSERT_GE(d.progress.size(), 3u);
    for (size_t i = 1; i < d.progress.size(); i++)
        EXPECT_GE(d.progress[i], d.progress[i - 1]);
    EXPECT_LE(d.progress.back(), 1.0f);
    // The file is three times the announced size, so an uncapped fraction would end at 3.
    EXPECT_EQ(d.progress.back(), 1.0f);
    // An unknown size never calls the progress function.
    Download unknown = download(server->url("/slow/8192/50"), dest(), 0);
    EXPECT_EQ(unknown.result, "");
    EXPECT_TRUE(unknown.progress.empty());
    EXPECT_EQ(fs::file_size(dest()), 8192u);
}

TEST_F(LauncherDownload, CancelRemovesTheFile) {
    make_down();
    std::atomic<uint8_t> cancel{0};
    // 200 KiB at 1 KiB per 20 ms: cancelled after the second look.
    Download d = download(server->url("/slow/204800/20"), dest(), 204800, &cancel, 2);
    // Canceling has its own text, so callers can tell it from a failed download.
    EXPECT_EQ(d.result, "Canceled.");
    EXPECT_FALSE(fs::exists(dest()));
    // Set before the start: curl is ended at the first poll.
    std::atomic<uint8_t> early{1};
    EXPECT_EQ(download(server->url("/files/pack.zip"), dest(), 0, &early).result, "Canceled.");
    EXPECT_FALSE(fs::exists(dest()));
}

// As the overlay cancels: from its own thread while the worker downloads.
TEST_F(LauncherDownload, CancelFromAnotherThread) {
    make_down();
    std::atomic<uint8_t> cancel{0};
    std::thread ui([&] {
        // Once some of the file has arrived.
        for (int i = 0; i < 1000; i++) {
            std::error_code ec;
            // The !ec part is needed: while the file is missing, file_size returns the largest
            // possible value, which is also above 0.
            if (fs::file_size(dest(), ec) > 0 && !ec)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Set even when no data was seen within 10 seconds, so the download below still ends and
        // the thread can be joined.
        cancel.store(1);
    });
    // Runs without a size or a progress function, so the cancel flag has to be noticed without
    // them.
    const std::string result = launcher_download(server->url("/slow/204800/20"), dest(), 0, &cancel, nullptr);
    // Joined before the checks, since destroying a thread that is still joinable ends the program.
    ui.join();
    EXPECT_EQ(result, "Canceled.");
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(LauncherDownload, FailuresGiveTheirTextsAndLeaveNoFile) {
    make_down();
    struct Case {
        const char *name;
        std::string url;
        std::string dest;
        std::string result;
        bool refused = false; // nothing started: the old file stays
    };
    const std::string other = t->path() + "/other/x";
    const std::vector<Case> cases = {
        {"404", server->url("/files/none.zip"), dest(),
         "The download failed (curl 22). Check the internet connection."},
        {"redirect to plain http",
         server->url("/redirect?to=http://127.0.0.1:" + std::to_string(server->port()) + "/files/pack.zip"), dest(),
         "The download failed (curl 1). Check the internet connection."},
        {"redirect to a file address", server->url("/redirect?to=file:///etc/hostname"), dest(),
         "The download failed (curl 1). Check the internet connection."},
        {"plain http", "http://127.0.0.1:" + std::to_string(server->port()) + "/files/pack.zip", dest(),
         "The download address does not begin with https://.", true},
        {"file address", "file:///etc/hostname", dest(), "The download address does not begin with https://.", true},
        {"curl option", "-K/etc/hostname", dest(), "The download address does not begin with https://.", true},
        {"folder missing", server->url("/files/pack.zip"), other,
         "The download failed (curl 23). Check the internet connection."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, because the failed downloads before it removed the file.
        t->write_file("down/pack.zip", "stale");
        Download d = download(c.url, c.dest, 100);
        EXPECT_EQ(d.result, c.result);
        // A refused address leaves the old file alone, while a download that started and failed
        // takes it away.
        if (c.refused)
            EXPECT_EQ(kdtest::read_whole_file(c.dest), "stale");
        else
            EXPECT_FALSE(fs::exists(c.dest));
    }
    // The file itself was asked for once, by the case whose folder is
    // missing: neither the refused redirects nor the refused addresses got
    // through.
    const std::string log = server->log();
    const std::string asked = "\"path\": \"/files/pack.zip\"";
    const size_t first = log.find(asked);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(asked, first + 1), std::string::npos) << log;
}

TEST_F(LauncherDownload, UntrustedCertificateIsRefused) {
    make_down();
    // curl reads its list of authorities from this variable. With the other bundle the server's
    // certificate cannot be verified, which is exit code 60.
    kdtest::ScopedEnv bundle("CURL_CA_BUNDLE", server->other_bundle());
    Download d = download(server->url("/files/pack.zip"), dest(), 0);
    EXPECT_EQ(d.result, "The download failed (curl 60). Check the internet connection.");
    EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(LauncherDownload, MissingCurlIsSaidSo) {
    // The folder exists, so a missing target cannot be the reason for the failure.
    make_down();
    // The search path leads to a folder without curl. The text must name the missing program and
    // not blame the internet connection.
    kdtest::ScopedEnv path("PATH", t->path() + "/no-bin");
    Download d = download(server->url("/files/pack.zip"), dest(), 0);
    EXPECT_EQ(d.result, "Downloading needs curl, which this system does not have.");
    EXPECT_FALSE(fs::exists(dest()));
}

} // namespace
