// Our peer connections against aiortc, a WebRTC stack nobody here wrote, each
// case in namespaces of its own: we in host 0 (the glue's loop thread moved
// there for the case), aiortc in host 1, signalling through files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/rtc/nr.h"
#include "support/harness.h"
#include "support/missing_device.h"
#include "support/netns.h"

using namespace kdtest;

namespace {

const char *kPython = "/usr/bin/python3";
const std::string kPeer = std::string(KORDYN_SOURCE_DIR) + "/tests/support/aiortc_peer.py";

// A copy of one NrEvent that owns its text and data, so the buffers of the event can be freed as
// soon as it is popped. What value means depends on kind: a connection state for kNrPcState, a
// channel index for the channel events.
struct Seen {
    int kind, handle, value;
    std::string text;
    std::vector<uint8_t> data;
};

// Runs work on the loop thread and waits for it.
void on_loop(std::function<void()> work) {
    std::promise<void> done;
    // The lambda captures the promise and the work by reference. Both outlive it because the
    // caller stays blocked until set_value has run.
    nr_loop_post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

// The test thread drives each case. It starts aiortc on a second thread, exchanges descriptions
// with it through files in tree_, and calls pump() to move the glue's events into seen_. That list
// only grows during a case, so count() and first() look at everything since SetUp, and code that
// needs just the new events has to remember the list's size beforehand.
class NrPcInterop : public testing::Test {
protected:
    void SetUp() override {
        if (!netns_have_root())
            GTEST_SKIP() << kNetnsNeedsRoot;
        if (run_process(kPython, {"-c", "import aiortc"}, {}, "/").status != 0)
            KDTEST_MISSING("python3-aiortc is missing");
        lab_ = std::make_unique<NetnsLab>(hosts_);
        ASSERT_TRUE(lab_->ready()) << lab_->error();
        // The loop thread makes every socket of the glue: it goes into host 0.
        std::string path = lab_->path(0);
        // setns moves only the thread that calls it, so both the move and the reading of the old
        // namespace have to run on the loop thread.
        on_loop([&] {
            // The path names the calling thread's own namespace; /proc/self would name the main
            // thread's. The descriptor stays open until TearDown, which needs it for the way back.
            home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            moved_ = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                close(fd);
        });
        ASSERT_TRUE(moved_);
        // Events left by earlier tests are thrown away so that they don't count in this case.
        // Whoever pops an event owns its text and data and must free both.
        NrEvent e;
        while (nr_event_pop(&e)) {
            std::free(e.text);
            std::free(e.data);
        }
    }
    void TearDown() override {
        // The order matters here. Our connections close first, then aiortc is told to finish and
        // its thread is joined, because that thread still uses lab_. The loop thread goes home
        // before the lab is destroyed.
        for (int h : handles_)
            nr_pc_close(h);
        // This is false when the test has already joined the thread or never started it. A
        // std::thread destroyed while still joinable would end the process.
        if (peer_.joinable()) {
            tree_.write_file("done", "");
            peer_.join();
        }
        // After a skipped or failed SetUp the loop thread never left its namespace, and there is
        // nothing to restore.
        if (moved_)
            on_loop([&] {
                setns(home_, CLONE_NEWNET);
                close(home_);
            });
        NrEvent e;
        while (nr_event_pop(&e)) {
            std::free(e.text);
            std::free(e.data);
        }
        lab_.reset();
    }

    void start_aiortc(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kPython, kPeer};
        argv.insert(argv.end(), args.begin(), args.end());
        // exec blocks until aiortc exits, hence the thread. The arguments are copied into the
        // lambda because the vector is gone once this function returns. The thread writes
        // peer_result_, so a test may read it only after peer_.join().
        peer_ = std::thread([this, argv] {
            RunOptions o;
            // This also bounds the join in TearDown when aiortc never sees the "done" file.
            o.timeout_s = 60;
            peer_result_ = lab_->exec(1, argv, {{"PATH", "/usr/bin:/bin"}}, o);
        });
    }
    // The events of our handle until want says stop or the time runs out.
    bool pump(const std::function<bool()> &want, double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            NrEvent e;
            bool any = false;
            // The queue is emptied before want is asked, so want sees a whole batch at once. The
            // thread sleeps 5 ms only after a round that brought nothing.
            while (nr_event_pop(&e)) {
                any = true;
                Seen s{e.kind, e.handle, e.value, e.text ? e.text : "", {}};
                if (e.data)
                    s.data.assign(e.data, e.data + e.length);
                std::free(e.text);
                std::free(e.data);
                seen_.push_back(std::move(s));
            }
            if (want())
                return true;
            if (!any)
                usleep(5000);
        }
        // One last look after the deadline. A want that is always false turns pump into a plain
        // wait that still collects events.
        return want();
    }
    // A negative value matches any: count(kNrPcState) counts all state changes, count(kNrPcState,
    // kNrPcConnected) just the one state.
    int count(int kind, int value = -1) const {
        int n = 0;
        for (const Seen &s : seen_)
            if (s.kind == kind && (value < 0 || s.value == value))
                n++;
        return n;
    }
    // The pointer leads into seen_. The next pump may grow that vector and leave it dangling, so
    // read it before pumping again.
    const Seen *first(int kind) const {
        for (const Seen &s : seen_)
            if (s.kind == kind)
                return &s;
        return nullptr;
    }
    // Our description with the candidates gathered so far inside, as a
    // non-trickling peer takes it.
    std::string description_with_candidates() const {
        // The event's text is the type, a newline and the SDP, so "offer\nv=0..." is cut to
        // "v=0...". A description must have arrived already, since d is not checked; callers make
        // sure of it with gathered().
        const Seen *d = first(kNrLocalSdp);
        std::string sdp = d->text.substr(d->text.find('\n') + 1);
        for (const Seen &s : seen_)
            if (s.kind == kNrLocalCandidate)
                sdp += "a=" + s.text.substr(s.text.find('\n') + 1) + "\r\n";
        return sdp + "a=end-of-candidates\r\n";
    }
    // Our description and a candidate holding needle (by default host 0's
    // own address) have come.
    bool gathered(std::string needle = "") {
        if (needle.empty())
            needle = " " + lab_->address(0) + " ";
        return pump(
            [&] {
                // The description and the candidate may come in either order; the wait ends when
                // both are there, or fails after ten seconds.
                for (const Seen &s : seen_)
                    if (s.kind == kNrLocalCandidate && s.text.find(needle) != std::string::npos)
                        return first(kNrLocalSdp) != nullptr;
                return false;
            },
            10);
    }
    // We offer, aiortc answers; edit may change its answer before we take it.
    int offer_to_aiortc(const std::vector<std::string> &args, const std::function<void(std::string &)> &edit = {},
                        const IceServerEntry *ice = nullptr, int ice_count = 0, const std::string &needle = "") {
        std::vector<std::string> a = {"answer", tree_.path()};
        a.insert(a.end(), args.begin(), args.end());
        start_aiortc(a);
        int h = nr_pc_new(ice, ice_count, ice_count > 0, true);
        EXPECT_GT(h, 0);
        // Recorded before anything can fail, so that TearDown closes the connection on the early
        // returns too. Those return 0, which is why callers check for a handle above 0.
        handles_.push_back(h);
        if (!gathered(needle))
            return 0;
        // The file is written once, so a candidate that arrives later never reaches aiortc. That
        // is why gathered() has to succeed first.
        tree_.write_file("offer", description_with_candidates());
        if (!wait_file("answer", 20))
            return 0;
        std::string answer = tree_.read_file("answer");
        if (edit)
            edit(answer);
        nr_pc_set_remote(h, "answer", answer.c_str());
        return h;
    }
    bool wait_file(const std::string &name, double seconds) {
        // Waiting through pump keeps events flowing into seen_ while the file is not there yet.
        return pump([&] { return tree_.exists(name); }, seconds);
    }
    // Each size both ways on a channel, byte-exact.
    void echo(int handle, int channel, const std::vector<size_t> &sizes) {
        for (size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << " size " << size);
            // The pattern depends on position and size, so shifted bytes or an echo of another
            // size show up. For 1492 bytes the first is 1492 mod 256 = 212 and the second 212 +
            // 131 - 256 = 87.
            std::vector<uint8_t> bytes(size);
            for (size_t i = 0; i < size; i++)
                bytes[i] = static_cast<uint8_t>(i * 131 + size);
            // Only events after this mark can be the echo; data from earlier sizes lies before it.
            // Each size waits for its answer before the next one is sent, so the first data event
            // on the channel is the one to compare.
            size_t before = seen_.size();
            ASSERT_TRUE(nr_dc_send(handle, channel, bytes.data(), bytes.size()));
            bool got = pump(
                [&] {
                    for (size_t i = before; i < seen_.size(); i++)
                        if (seen_[i].kind == kNrChannelData && seen_[i].value == channel)
                            return true;
                    return false;
                },
                10);
            ASSERT_TRUE(got);
            for (size_t i = before; i < seen_.size(); i++)
                if (seen_[i].kind == kNrChannelData && seen_[i].value == channel) {
                    EXPECT_EQ(seen_[i].handle, handle);
                    EXPECT_TRUE(seen_[i].data == bytes);
                    break;
                }
        }
    }

    // SetUp builds the lab from this number, so a derived fixture has to change it before calling
    // the base SetUp.
    int hosts_ = 2;
    std::unique_ptr<NetnsLab> lab_;
    TempTree tree_;
    std::thread peer_;
    RunResult peer_result_;
    std::vector<Seen> seen_;
    std::vector<int> handles_;
    int home_ = -1;
    bool moved_ = false;
};

} // namespace

TEST_F(NrPcInterop, AiortcAnswersOurOffer) {
    int h = offer_to_aiortc({});
    ASSERT_GT(h, 0);
    const Seen *offer = first(kNrLocalSdp);
    ASSERT_EQ(offer->text.compare(0, 6, "offer\n"), 0);
    // The offer leaves the DTLS role open, and the answering side chooses it.
    EXPECT_NE(offer->text.find("a=setup:actpass\r\n"), std::string::npos);
    ASSERT_TRUE(pump([&] { return count(kNrChannelOpen, 0) && count(kNrChannelOpen, 1); }, 20))
        << "states seen: " << count(kNrPcState);
    EXPECT_EQ(count(kNrPcState, kNrPcConnected), 1);
    // Together with the wait above, a total of two means that each channel opened exactly once.
    EXPECT_EQ(count(kNrChannelOpen), 2);
    char path[16];
    nr_pc_path(h, path, sizeof path);
    EXPECT_STREQ(path, "direct");
    echo(h, kNrChannelCtrl, {1, 1492, 16384, 65536});
    echo(h, kNrChannelPlay, {1, 1492});
    // aiortc closing "play" resets its stream: event 8, and nothing more
    // goes out on it.
    static const uint8_t kClose[] = {'c', 'l', 'o', 's', 'e', ' ', 'm', 'e'};
    // The eight bytes go out without a terminating NUL.
    ASSERT_TRUE(nr_dc_send(h, kNrChannelPlay, kClose, sizeof kClose));
    ASSERT_TRUE(pump([&] { return count(kNrChannelClosed, kNrChannelPlay) > 0; }, 10));
    EXPECT_EQ(count(kNrChannelClosed), 1);
    EXPECT_FALSE(nr_dc_send(h, kNrChannelPlay, kClose, sizeof kClose));
    // Ctrl still echoes after play has gone, so closing one channel leaves the connection up.
    echo(h, kNrChannelCtrl, {20});
    // aiortc's output is complete and may be read only after its thread has been joined.
    tree_.write_file("done", "");
    peer_.join();
    EXPECT_NE(peer_result_.out.find("channel ctrl ordered=True retransmits=None\n"), std::string::npos)
        << peer_result_.out << peer_result_.err;
    EXPECT_NE(peer_result_.out.find("channel play ordered=False retransmits=0\n"), std::string::npos)
        << peer_result_.out;
}

TEST_F(NrPcInterop, AiortcOffersAndOurAnswerOpensBothByLabel) {
    // aiortc also makes "chat", which we close, and sends text on "ctrl",
    // which we drop.
    start_aiortc({"offer", tree_.path(), "--chat", "--text"});
    // The roles are reversed here: our connection is made only once aiortc's offer is there, and
    // it gathers after taking that offer.
    ASSERT_TRUE(wait_file("offer", 20));
    int h = nr_pc_new(nullptr, 0, false, false);
    ASSERT_GT(h, 0);
    handles_.push_back(h);
    nr_pc_set_remote(h, "offer", tree_.read_file("offer").c_str());
    ASSERT_TRUE(gathered());
    const Seen *answer = first(kNrLocalSdp);
    ASSERT_EQ(answer->text.compare(0, 7, "answer\n"), 0);
    // By answering "active" we take the DTLS client's part.
    EXPECT_NE(answer->text.find("a=setup:active\r\n"), std::string::npos);
    tree_.write_file("answer", description_with_candidates());
    ASSERT_TRUE(pump([&] { return count(kNrChannelOpen, 0) && count(kNrChannelOpen, 1); }, 20));
    // The binary echoes come after the text on the same ordered channel.
    echo(h, kNrChannelCtrl, {1, 1492, 16384, 65536});
    echo(h, kNrChannelPlay, {1, 1492});
    EXPECT_EQ(count(kNrChannelOpen, 0), 1);
    EXPECT_EQ(count(kNrChannelOpen, 1), 1);
    EXPECT_EQ(count(kNrChannelOpen), 2);
    // Four sizes on ctrl and two on play make six echoes; a text message let through would make it
    // seven.
    EXPECT_EQ(count(kNrChannelData), 6) << "the text message was queued";
    tree_.write_file("done", "");
    peer_.join();
    EXPECT_NE(peer_result_.out.find("closed chat\n"), std::string::npos) << peer_result_.out << peer_result_.err;
    EXPECT_NE(peer_result_.out.find("channel ctrl ordered=True"), std::string::npos) << peer_result_.out;
}

TEST_F(NrPcInterop, ATamperedFingerprintFails) {
    int h = offer_to_aiortc({}, [](std::string &answer) {
        size_t at = answer.find("a=fingerprint:sha-256 ");
        ASSERT_NE(at, std::string::npos);
        // The prefix is 22 characters long, so this is the first hex digit of the fingerprint.
        // Swapping it for A or B keeps the line well formed while the digest no longer matches the
        // certificate. A failed ASSERT in this lambda leaves only the lambda, but the test is
        // still marked as failed.
        char &c = answer[at + 22];
        c = c == 'A' ? 'B' : 'A';
    });
    ASSERT_GT(h, 0);
    ASSERT_TRUE(pump([&] { return count(kNrPcState, kNrPcFailed) > 0; }, 20));
    EXPECT_EQ(count(kNrPcState, kNrPcConnected), 0);
    EXPECT_EQ(count(kNrChannelOpen), 0);
}

TEST_F(NrPcInterop, AWrongIcePasswordNeverConnects) {
    int h = offer_to_aiortc({}, [](std::string &answer) {
        size_t at = answer.find("a=ice-pwd:");
        ASSERT_NE(at, std::string::npos);
        // The prefix has ten characters, so this is the first one of the password. ICE checks are
        // authenticated with it, so none can succeed and DTLS never gets a path to start on.
        char &c = answer[at + 10];
        c = c == 'x' ? 'y' : 'x';
    });
    ASSERT_GT(h, 0);
    ASSERT_TRUE(pump([&] { return count(kNrPcState, kNrPcFailed) > 0; }, 40));
    EXPECT_EQ(count(kNrPcState, kNrPcConnected), 0);
    EXPECT_EQ(count(kNrChannelOpen), 0);
}

class NrPcRelay : public NrPcInterop {
protected:
    void SetUp() override {
        // Host 2 is for the TURN server.
        hosts_ = 3;
        NrPcInterop::SetUp();
    }
};

TEST_F(NrPcRelay, RelayOnlyGoesThroughCoturn) {
    if (access("/usr/bin/turnserver", X_OK) != 0)
        KDTEST_MISSING("coturn is missing");
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::string turn_ip = lab_->address(2);
    // Set from the server's thread and polled here, hence atomic; zero means that it has not
    // started.
    std::atomic<pid_t> turn_pid{0};
    RunResult turn_result;
    // UDP only, long-term credentials on the command line, no TLS, no CLI.
    std::thread turn([&] {
        RunOptions o;
        o.timeout_s = 60;
        o.after_start = [&](pid_t pid) { turn_pid = pid; };
        turn_result = lab_->exec(2,
                                 {"/usr/bin/turnserver", "-n", "--listening-ip=" + turn_ip, "--listening-port=3478",
                                  "--relay-ip=" + turn_ip, "--lt-cred-mech", "--user=kdplayer:s3cret-turn",
                                  "--realm=kordyn.test", "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay",
                                  "--no-cli", "--allow-loopback-peers", "--log-file=stdout",
                                  "--pidfile=" + tree_.path() + "/turn.pid", "--userdb=" + tree_.path() + "/turndb",
                                  "-v"},
                                 {{"PATH", "/usr/bin:/bin"}}, o);
    });
    // At most 200 rounds of 10 ms, so two seconds.
    for (int i = 0; i < 200 && turn_pid.load() == 0; i++)
        usleep(10000);
    usleep(300000); // a head start; libnice repeats its allocation anyway
    IceServerEntry entry{};
    std::snprintf(entry.url, sizeof entry.url, "turn:%s:3478?transport=udp", turn_ip.c_str());
    std::snprintf(entry.username, sizeof entry.username, "kdplayer");
    std::snprintf(entry.credential, sizeof entry.credential, "s3cret-turn");
    // Capturing starts before the connection gets the credentials, so what the glue prints while
    // using them ends up in err.
    testing::internal::CaptureStderr();
    int h = offer_to_aiortc({}, {}, &entry, 1, " typ relay");
    // The outcome is kept in a bool instead of being asserted. Until turn.join() a fatal assertion
    // would return from the test and destroy a running std::thread, which ends the process.
    bool open = h > 0 && pump([&] { return count(kNrChannelOpen, 0) && count(kNrChannelOpen, 1); }, 20);
    char path[16] = "?";
    nr_pc_path(h, path, sizeof path);
    if (open)
        echo(h, kNrChannelCtrl, {1492});
    std::string err = testing::internal::GetCapturedStderr();
    // A pid of 0 must not reach kill, which would then signal the test's whole process group.
    if (turn_pid.load() > 0)
        kill(turn_pid.load(), SIGTERM);
    turn.join();
    EXPECT_TRUE(open);
    EXPECT_STREQ(path, "relay");
    // Every candidate we gave has to be a relayed one; a single host candidate would reveal a
    // direct address and fail here.
    for (const Seen &s : seen_)
        if (s.kind == kNrLocalCandidate) {
            EXPECT_NE(s.text.find(" typ relay"), std::string::npos) << s.text;
        }
    const std::string &turn_log = turn_result.out;
    // The server's own log confirms that an allocation and a permission were requested,
    // independently of what nr_pc_path reports.
    EXPECT_NE(turn_log.find("ALLOCATE"), std::string::npos) << turn_log;
    EXPECT_NE(turn_log.find("CREATE_PERMISSION"), std::string::npos);
    EXPECT_EQ(err.find("s3cret-turn"), std::string::npos) << err;
    EXPECT_EQ(err.find("kdplayer"), std::string::npos) << err;
}

TEST_F(NrPcInterop, ThirtyPercentLossKeepsCtrlWholeAndDropsPlay) {
    if (access("/usr/sbin/nft", X_OK) != 0)
        KDTEST_MISSING("nftables is missing");
    int h = offer_to_aiortc({});
    ASSERT_GT(h, 0);
    ASSERT_TRUE(pump([&] { return count(kNrChannelOpen, 0) && count(kNrChannelOpen, 1); }, 20));
    // Loss only on the way into aiortc: the echoes come back whole, so what
    // is missing was lost on our channel's way out.
    std::string rules = tree_.write_file("loss.nft", "table inet kdloss {\n"
                                                     "  chain in {\n"
                                                     "    type filter hook input priority 0;\n"
                                                     "    meta l4proto udp numgen random mod 100 < 30 drop\n"
                                                     "  }\n"
                                                     "}\n");
    // The rule is loaded only after both channels are open, so it does not disturb the connection
    // setup. The random number runs from 0 to 99 and the values 0 to 29 are dropped.
    RunResult nft = lab_->exec(1, {"/usr/sbin/nft", "-f", rules}, {{"PATH", "/usr/bin:/bin:/usr/sbin"}});
    ASSERT_EQ(nft.status, 0) << nft.err;

    // Bytes 1 and 2 hold the index, high byte first: 300 is sent as 1 and 44, and echoes() joins
    // them again as 1 * 256 + 44.
    auto message = [](int channel, int i) {
        std::vector<uint8_t> m(200, static_cast<uint8_t>(channel));
        m[1] = static_cast<uint8_t>(i >> 8);
        m[2] = static_cast<uint8_t>(i);
        return m;
    };
    // The indices come out in order of arrival, which the order check on ctrl relies on.
    auto echoes = [&](int channel) {
        std::vector<int> got;
        for (const Seen &s : seen_)
            if (s.kind == kNrChannelData && s.value == channel && s.data.size() == 200)
                got.push_back(s.data[1] << 8 | s.data[2]);
        return got;
    };
    const int n = 500;
    auto send_all = [&](int channel) {
        for (int i = 0; i < n; i++) {
            // A refused send is tried again with the same message, so no index is left out. The
            // short pump in between also takes in the echoes that have arrived.
            std::vector<uint8_t> m = message(channel, i);
            // The send queue holds 256: wait for room as a sender would.
            while (!nr_dc_send(h, channel, m.data(), m.size()))
                pump([] { return false; }, 0.01);
        }
    };
    // One channel after the other: with both at once aiortc's receiver
    // stalls the reliable stream behind the abandoned unreliable chunks.
    send_all(kNrChannelCtrl);
    ASSERT_TRUE(pump([&] { return echoes(kNrChannelCtrl).size() >= static_cast<size_t>(n); }, 60))
        << echoes(kNrChannelCtrl).size() << " of " << n << " on ctrl";
    send_all(kNrChannelPlay);
    // What is still on its way after the last send: until the echoes stop.
    size_t last = 0;
    // Ten rounds of 0.2 s in a row without a new echo, so two seconds of silence, end the wait. A
    // single late echo sets the count back to zero.
    for (int quiet = 0; quiet < 10;) {
        pump([] { return false; }, 0.2);
        size_t now = echoes(kNrChannelPlay).size();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    std::vector<int> ctrl = echoes(kNrChannelCtrl);
    // The exact number together with each index in its place rules out loss, duplicates and
    // reordering.
    ASSERT_EQ(ctrl.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        ASSERT_EQ(ctrl[i], i) << "out of order at " << i;
    std::vector<int> play = echoes(kNrChannelPlay);
    // With 350 echoes the loss is 1 - 350/500 = 0.30. If each message travels in a packet of its
    // own, the standard deviation over 500 is about 0.02, so the bounds lie almost six deviations
    // from the mean.
    double lost = 1.0 - static_cast<double>(play.size()) / n;
    EXPECT_GT(lost, 0.18) << play.size() << " of " << n << " came back on play";
    EXPECT_LT(lost, 0.42) << play.size() << " of " << n << " came back on play";
}

// Refusals need no network: the answering side gathers nothing before it
// has an offer it can use.
TEST(NrPc, RefusedDescriptionsFailWithTheirReason) {
    struct Row {
        const char *type;
        std::string sdp;
        const char *reason;
    };
    const std::string fp = "a=fingerprint:sha-256 " + std::string(95, '0').replace(2, 1, ":") + "\r\n";
    // The third row is over the limit of 65536 bytes. The last is refused for its type, because
    // this side has made no offer that could be answered.
    const Row rows[] = {
        {"offer", "v=0\r\nm=audio 9 RTP/AVP 0\r\n", "it has no data-channel section"},
        {"offer", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:abcd\r\na=ice-pwd:x\r\n",
         "it has no sha-256 fingerprint"},
        {"offer", "v=0\r\na=x:" + std::string(70000, 'x') + "\r\n", "it is over 64 KiB"},
        {"answer", "v=0\r\n", "an offer was expected"},
    };
    NrEvent e;
    while (nr_event_pop(&e)) {
        std::free(e.text);
        std::free(e.data);
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        int h = nr_pc_new(nullptr, 0, false, false);
        ASSERT_GT(h, 0);
        testing::internal::CaptureStderr();
        nr_pc_set_remote(h, row.type, row.sdp.c_str());
        std::vector<int> states;
        bool other = false;
        // Waits up to 400 times 5 ms, so two seconds, for the first state. The inner loop empties
        // the queue, so a second state in the same batch would also land in the vector and break
        // the comparison.
        for (int i = 0; i < 400 && states.empty(); i++) {
            while (nr_event_pop(&e)) {
                if (e.handle == h && e.kind == kNrPcState)
                    states.push_back(e.value);
                else if (e.handle == h)
                    other = true;
                std::free(e.text);
                std::free(e.data);
            }
            usleep(5000);
        }
        std::string err = testing::internal::GetCapturedStderr();
        nr_pc_close(h);
        EXPECT_EQ(states, std::vector<int>{kNrPcFailed});
        EXPECT_FALSE(other);
        EXPECT_EQ(err, std::string("uds: [net] the other side's connection description was refused: ") + row.reason +
                           "\n");
    }
}

TEST(NrPc, NothingIsSentWithoutAnOpenChannel) {
    int h = nr_pc_new(nullptr, 0, false, false);
    ASSERT_GT(h, 0);
    static const uint8_t kByte[] = {1};
    // The handle is valid but no channel has opened. The calls after it try an index above and one
    // below the two channels, then a handle that was not given out here; each has to return false.
    EXPECT_FALSE(nr_dc_send(h, kNrChannelCtrl, kByte, 1));
    EXPECT_FALSE(nr_dc_send(h, kNrChannelPlay, kByte, 1));
    EXPECT_FALSE(nr_dc_send(h, 2, kByte, 1));
    EXPECT_FALSE(nr_dc_send(h, -1, kByte, 1));
    EXPECT_FALSE(nr_dc_send(h + 1000, kNrChannelCtrl, kByte, 1));
    // Filled beforehand so that an empty result proves that the call wrote to the buffer.
    char path[8] = "x";
    nr_pc_path(h, path, sizeof path);
    EXPECT_STREQ(path, "");
    nr_pc_close(h);
    nr_pc_close(h); // a second close of the same handle does nothing
    strcpy(path, "x");
    nr_pc_path(h, path, sizeof path);
    EXPECT_STREQ(path, "");
    EXPECT_FALSE(nr_dc_send(h, kNrChannelCtrl, kByte, 1));
}
