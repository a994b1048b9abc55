// The room service's WebSocket through the glue, against a websockets server
// over TLS in a namespace: a test CA and certificates made by the openssl
// CLI, the CA and the service's name given through the namespace's /etc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/missing_device.h"
#include "support/netns.h"

using namespace kdtest;

namespace {

// The same interpreter answers the import check in SetUp and runs the case script, so a module
// found there is also there for the run.
const char *kPython = "/usr/bin/python3";
const std::string kCase = std::string(KORDYN_SOURCE_DIR) + "/tests/support/ws_case.py";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A prefix match: rfind from position 0 can hit only the very start of a line. "received hello"
// therefore also accepts a longer line, and a prefix that should end at a word needs its trailing
// space, as in "late ".
bool has_line(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

int count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

// The probe's event lines, without the handle, in order.
std::vector<std::string> events_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        if (l.rfind("event ", 0) != 0)
            continue;
        // "event K handle H value V size N text T" -> "K V T"
        std::istringstream in(l);
        // For "event 2 handle 5 value 0 size 5 text hello" the reads into word discard the labels
        // and the handle, leaving kind 2 and value 0; the result is "2 0 hello".
        std::string word, kind, value, text;
        in >> word >> kind >> word >> word >> word >> value;
        // The text is cut from the raw line, not read from the stream, so spaces inside it
        // survive. The first " text " is the label, and 6 is its length. An empty text adds no
        // trailing space: the event is then just "1 0".
        size_t at = l.find(" text ");
        text = at == std::string::npos ? "" : l.substr(at + 6);
        out.push_back(kind + " " + value + (text.empty() ? "" : " " + text));
    }
    return out;
}

// argv must hold at least the program, which is split off from its arguments here. The file names
// in the openssl calls are relative, so cwd decides where they are read and written.
bool run_tool(const std::vector<std::string> &argv, const std::string &cwd) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    RunResult r = run_process(argv[0], args, {{"PATH", "/usr/bin:/bin"}}, cwd);
    return r.status == 0;
}

// A CA and three server certificates: room.test, other.test, and room.test
// expired a year ago.
struct Certificates {
    bool ok = false;
    std::string dir, ca;
};

Certificates make_certificates(const TempTree &tree) {
    Certificates c;
    c.dir = tree.path();
    tree.write_file("room.ext", "subjectAltName=DNS:room.test\n");
    tree.write_file("other.ext", "subjectAltName=DNS:other.test\n");
    const std::string o = "/usr/bin/openssl";
    // Leaves name.key and name.csr in the directory; sign reads the request from there, so this
    // has to run first for each name.
    auto key_and_request = [&](const std::string &name, const std::string &cn) {
        return run_tool({o, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                         name + ".key", "-out", name + ".csr", "-subj", "/CN=" + cn},
                        c.dir);
    };
    // before is put in front of the openssl command, which lets faketime wrap it: {} signs at the
    // present time, while "-400d" gives a certificate whose 30 days ended 370 days ago. ext names
    // the file with the subjectAltName, the host name the certificate is good for.
    auto sign = [&](const std::vector<std::string> &before, const std::string &name, const std::string &ext) {
        std::vector<std::string> argv = before;
        for (const std::string &a : {o, std::string("x509"), std::string("-req"), std::string("-in"), name + ".csr",
                                     std::string("-CA"), std::string("ca.pem"), std::string("-CAkey"),
                                     std::string("ca.key"), std::string("-CAcreateserial"), std::string("-out"),
                                     name + ".pem", std::string("-days"), std::string("30"),
                                     std::string("-extfile"), ext})
            argv.push_back(a);
        return run_tool(argv, c.dir);
    };
    // The order matters: each sign needs ca.pem and ca.key from the first command. The chain stops
    // at the first tool that fails and leaves ok false.
    c.ok = run_tool({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Kordyn Test Room CA"},
                    c.dir) &&
           key_and_request("good", "room.test") && sign({}, "good", "room.ext") &&
           key_and_request("other", "other.test") && sign({}, "other", "other.ext") &&
           key_and_request("expired", "room.test") &&
           // Made 400 days ago, valid for 30: long expired.
           sign({"/usr/bin/faketime", "-f", "-400d"}, "expired", "room.ext");
    c.ca = tree.read_file("ca.pem");
    return c;
}

struct WsCase {
    const char *name;
    const char *mode; // of ws_case.py
    const char *cert; // good, other, expired
    const char *url;
    const char *ping;
    const char *hold;
    std::vector<std::string> texts;
    std::vector<std::string> events; // "kind value [text]", in order, exactly
    // Null when the case expects no failure; check then compares all events exactly.
    const char *failure_text;        // part of event 3's text when it failed
};

class NrWebSocket : public ::testing::Test {
protected:
    void SetUp() override {
        if (!netns_have_root())
            GTEST_SKIP() << kNetnsNeedsRoot;
        for (const char *tool : {kPython, "/usr/bin/openssl", "/usr/bin/faketime"})
            if (access(tool, X_OK) != 0)
                KDTEST_MISSING(std::string(tool) + " is missing");
        // access can only find programs, so the Python module is tested by importing it.
        RunResult have = run_process(kPython, {"-c", "import websockets"}, {}, "/");
        if (have.status != 0)
            KDTEST_MISSING("python3-websockets is missing");
    }

    // Runs one case in a namespace of its own; the probe's and server's lines.
    std::vector<std::string> run_case(const WsCase &c, bool with_roots = true, double timeout = 40) {
        // Declared before lab and so destroyed after it: the certificate files are named by path
        // in the server's arguments.
        TempTree tree;
        Certificates certs = make_certificates(tree);
        EXPECT_TRUE(certs.ok) << "openssl could not make the test certificates";
        NetnsLab lab(1);
        // This function returns a value, so gtest's ASSERT macros, which return nothing, can't be
        // used. The EXPECTs record the failure and the explicit return below ends the case with no
        // lines.
        EXPECT_TRUE(lab.ready()) << lab.error();
        if (!certs.ok || !lab.ready())
            return {};
        // room.test resolves to the namespace's own address, so the URL can carry the name that
        // the certificate is checked against.
        lab.write_etc(0, "hosts", "127.0.0.1 localhost\n" + lab.address(0) + " room.test\n");
        // The test CA is the root that vouches for the server. Without it the namespace gets an
        // ssl directory with only a README.
        if (with_roots)
            lab.write_etc(0, "ssl/certs/ca-certificates.crt", certs.ca);
        else
            lab.write_etc(0, "ssl/README", "no roots here\n");
        std::vector<std::string> argv{kPython, kCase, c.mode, certs.dir + "/" + c.cert + ".pem",
                                      certs.dir + "/" + c.cert + ".key", KORDYN_NR_WS_PROBE, c.url, c.ping,
                                      c.hold};
        // The texts go last because their number varies; everything before them has a fixed
        // position.
        argv.insert(argv.end(), c.texts.begin(), c.texts.end());
        RunOptions options;
        options.timeout_s = timeout;
        RunResult r = lab.exec(0, argv, {}, options);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        // Checked apart from the script's own exit status above: the script must also have printed
        // this line.
        EXPECT_TRUE(has_line(lines, "status 0")) << c.name << "\n" << r.out << r.err;
        return lines;
    }

    void check(const WsCase &c, const std::vector<std::string> &lines) {
        std::string all;
        for (const std::string &l : lines)
            all += l + "\n";
        std::vector<std::string> events = events_of(lines);
        // ASSERT leaves check here on a different count, which keeps the index into both lists
        // valid below. The caller still goes on with its own checks.
        ASSERT_EQ(events.size(), c.events.size()) << c.name << "\n" << all;
        for (size_t i = 0; i < events.size(); i++) {
            // With a failure_text, "3 1" in the table stands for "3 1 " and a reason containing
            // that text. Other events of the same case, such as the "1 0" before an oversized
            // message, must still match exactly.
            if (c.failure_text && c.events[i] == "3 1") {
                EXPECT_EQ(events[i].rfind("3 1 ", 0), 0u) << c.name << ": " << events[i];
                EXPECT_NE(events[i].find(c.failure_text), std::string::npos) << c.name << ": " << events[i];
            } else {
                EXPECT_EQ(events[i], c.events[i]) << c.name << "\n" << all;
            }
        }
        // Nothing of the handle after its close.
        EXPECT_FALSE(has_line(lines, "late ")) << c.name << "\n" << all;
        // Every frame we sent came masked, as a client's must.
        int unmasked = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("frame ", 0) == 0 && l.find(" unmasked") != std::string::npos;
        }));
        EXPECT_EQ(unmasked, 0)            << c.name << "\n" << all;
        EXPECT_FALSE(has_line(lines, "err: uds: [net] (webrtc")) << c.name << "\n" << all;
    }
};

TEST_F(NrWebSocket, TextsBothWaysMaskedFramesAndPings) {
    // The middle text is refused when sent, so three texts give only two echoes. No event 3 is
    // listed: our own close at the end of the hold must not report one. The space after \xff also
    // ends the hex escape.
    const WsCase c{"good", "echo", "good", "wss://room.test:8443/rooms", "1", "3.5", {"hello", "\xff not UTF-8", "world"},
                   {"1 0", "2 0 hello", "2 0 world"}, nullptr};
    std::vector<std::string> lines = run_case(c);
    check(c, lines);
    EXPECT_TRUE(has_line(lines, "received hello"));
    EXPECT_TRUE(has_line(lines, "received world"));
    EXPECT_EQ(count_prefix(lines, "send 1"), 2);
    EXPECT_EQ(count_prefix(lines, "send 0"), 1); // a text frame must be UTF-8
    EXPECT_EQ(count_prefix(lines, "frame 1 masked"), 2); // the two texts
    // Pings each second for 3.5 s: at least two, each masked.
    EXPECT_GE(count_prefix(lines, "frame 9 masked"), 2);
    EXPECT_EQ(count_prefix(lines, "frame 9 unmasked") + count_prefix(lines, "frame 1 unmasked"), 0);
    EXPECT_TRUE(has_line(lines, "closed"));
}

TEST_F(NrWebSocket, FailuresEndWithAMaskedReason) {
    // The first three fail before the socket opens, so event 3 stands alone; the big message comes
    // over an open one, after "1 0". The case with nothing listening dials a bare address, which
    // the reason must show as "<address>".
    const WsCase cases[] = {
        {"another host's certificate", "echo", "other", "wss://room.test:8443/", "20", "1", {}, {"3 1"},
         "Unacceptable TLS certificate"},
        {"expired certificate", "echo", "expired", "wss://room.test:8443/", "20", "1", {}, {"3 1"},
         "Unacceptable TLS certificate"},
        {"nothing listening", "echo", "good", "wss://10.200.0.2:8444/", "20", "1", {}, {"3 1"}, "<address>"},
        {"a 2 MiB message", "big", "good", "wss://room.test:8443/", "20", "5", {}, {"1 0", "3 1"}, "larger than"},
    };
    for (const WsCase &c : cases) {
        std::vector<std::string> lines = run_case(c);
        check(c, lines);
        EXPECT_TRUE(has_line(lines, "send-after-end 0")) << c.name;
        // Looks through all captured lines, not just the events, so the address may not turn up in
        // logged errors either.
        for (const std::string &l : lines)
            EXPECT_EQ(l.find("10.200.0.2"), std::string::npos) << c.name << ": " << l;
    }
}

// The limit is checked by the reason's text, not by a clock; run_case's default of 40 s leaves
// room for it.
TEST_F(NrWebSocket, AServerThatNeverAnswersFailsAfterTenSeconds) {
    const WsCase c{"silent", "silent", "good", "wss://room.test:8443/", "20", "1", {}, {"3 1"},
                   "did not answer within 10 s"};
    check(c, run_case(c));
}

TEST_F(NrWebSocket, BinaryFramesAreDroppedAndAServerCloseIsAClose) {
    // "after-binary" as the only event 2 shows both that the binary frame was dropped and that the
    // socket stayed open after it.
    const WsCase binary{"binary", "binary", "good", "wss://room.test:8443/", "20", "1", {}, {"1 0", "2 0 after-binary"},
                        nullptr};
    check(binary, run_case(binary));
    // A close by the server is event 3 with value 0 and no text, where a failure has value 1 and a
    // reason.
    const WsCase closing{"close", "close", "good", "wss://room.test:8443/", "20", "5", {}, {"1 0", "2 0 bye", "3 0"},
                         nullptr};
    std::vector<std::string> lines = run_case(closing);
    check(closing, lines);
    EXPECT_TRUE(has_line(lines, "send-after-end 0"));
}

TEST_F(NrWebSocket, WithoutRootsNothingOpensAndOneLineSaysWhy) {
    // The probe opens twice: the line comes once.
    const WsCase c{"no roots", "echo", "good", "wss://room.test:8443/", "-20", "1", {}, {}, nullptr};
    // An open refused at once gives handle 0 and no event at all, hence the empty event list in
    // the case.
    std::vector<std::string> lines = run_case(c, false);
    check(c, lines);
    EXPECT_TRUE(has_line(lines, "handle 0"));
    EXPECT_EQ(count_prefix(lines, "err: uds: [net] no trusted root certificates found on this system: the room "
                                  "service can't be reached"),
              1);
}

// Not on the fixture: these addresses are refused before any connection, so no root, namespace or
// server is needed.
TEST(NrWebSocketAddress, OnlyWssOfAtMost511Characters) {
    struct AddressCase {
        std::string url;
        const char *why;
    };
    const AddressCase cases[] = {
        {"ws://room.test:8443/", "the address does not begin with wss://"},
        {"https://room.test/", "the address does not begin with wss://"},
        {"wss://room.test/" + std::string(495, 'a') + "/", "the address is over 511 characters"},
        {"wss://", "the address can't be read"},
    };
    ASSERT_EQ(cases[2].url.size(), 512u);
    for (const AddressCase &c : cases) {
        RunResult r = run_process(KORDYN_NR_WS_PROBE, {c.url, "20", "1"}, {{"PATH", "/usr/bin:/bin"}}, "/");
        // Without root certificates the probe complains about those instead of the address, and
        // the case can't be judged.
        if (r.err.find("no trusted root certificates") != std::string::npos)
            KDTEST_MISSING("the system's CA bundle is missing");
        // The whole output is compared, so any event line would fail the case too.
        EXPECT_EQ(r.out, "handle 0\n") << c.url;
        EXPECT_EQ(r.err, std::string("uds: [net] can't open the room service's socket: ") + c.why + "\n") << c.url;
    }
}

} // namespace
