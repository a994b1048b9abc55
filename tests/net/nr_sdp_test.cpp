// Our connection descriptions read by aiortc, aiortc's read by us, the
// refusals, and the candidate lines.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "net/rtc/nr_sdp.h"
#include "support/harness.h"
#include "support/missing_device.h"
#include "support/netns.h"

using namespace kdtest;

namespace {

const char *kPython = "/usr/bin/python3";
// Built from the source directory as a full path, because the processes here are started in "/"
// and a relative path would not be found.
const std::string kOracle = std::string(KORDYN_SOURCE_DIR) + "/tests/support/sdp_oracle.py";

// Tries the import in a fresh interpreter and goes by the exit status, so a missing interpreter or
// a missing module both have to show up as a non-zero status. The tests that need aiortc call this
// first.
bool have_aiortc() {
    RunResult r = run_process(kPython, {"-c", "import aiortc"}, {}, "/");
    return r.status == 0;
}

// The oracle's "key value" lines; repeated keys keep the last.
std::map<std::string, std::string> oracle_read(const std::string &sdp) {
    // The file lies in this tree, so the tree must stay in scope until the oracle has read it.
    TempTree tree;
    std::string path = tree.write_file("in.sdp", sdp);
    // The shell is there for its redirection, which puts the description on the oracle's standard
    // input.
    RunResult r = run_process("/bin/sh", {"-c", std::string(kPython) + " " + kOracle + " read < " + path}, {}, "/");
    // Not fatal: a failing oracle is recorded, and whatever it printed is still parsed and
    // returned.
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t end = r.out.find('\n', pos);
        // Without a final newline, end is npos and substr takes the rest of the text; pos then
        // moves to the end and the loop stops.
        std::string line = r.out.substr(pos, end - pos);
        pos = end == std::string::npos ? r.out.size() : end + 1;
        // Splits at the first space, so a value may hold more of them: "fingerprint sha-256 F0:E9"
        // gives the key "fingerprint" and the value "sha-256 F0:E9". A line without a space is
        // dropped.
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            out[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return out;
}

// Fixed values, so the tests can compare against literals. Changing one here means changing the
// expected strings in AiortcReadsOurOfferAndAnswer.
NrSdpLocal sample_local(bool offer) {
    NrSdpLocal l;
    l.ufrag = "Wq3z";
    l.pwd = "h7+Fp/0aQkLm2nB4cD5eG6";
    // Falls by 7 from 0xF0 without wrapping: 0xF0, 0xE9, 0xE2 and so on to 240 - 217 = 23, which
    // is 0x17. All 32 bytes differ, so a swapped or repeated byte would show.
    for (int i = 0; i < 32; i++)
        l.fingerprint[i] = static_cast<uint8_t>(0xF0 - i * 7);
    l.offer = offer;
    l.session_id = 7788;
    return l;
}

// One line of 32 bytes, split over two literals that the compiler joins. It has no line ending, so
// each user adds its own.
const char *kFp = "a=fingerprint:sha-256 8D:2E:93:6D:89:3E:30:A4:B2:5E:A9:27:47:15:4A:B1:"
                  "02:92:D1:71:6A:44:06:C8:25:54:0D:60:E4:3F:1B:11";

// A browser-style answer with audio before the data channel.
std::string remote_sdp(const std::string &extra_media, const std::string &section_attrs) {
    // extra_media lands before the application section and section_attrs after its c= line, so the
    // attributes belong to that section. Both must bring their own line endings.
    return "v=0\r\no=- 5 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + extra_media +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + section_attrs;
}

} // namespace

TEST(NrSdp, AiortcReadsOurOfferAndAnswer) {
    if (!have_aiortc())
        KDTEST_MISSING("python3-aiortc is missing");
    for (bool offer : {true, false}) {
        NrSdpLocal l = sample_local(offer);
        std::string sdp = nr_sdp_write(l);
        auto got = oracle_read(sdp);
        // Indexing the map with a key the oracle did not print yields an empty string, so a
        // missing field fails its comparison.
        EXPECT_EQ(got["applications"], "1");
        EXPECT_EQ(got["port"], "9");
        EXPECT_EQ(got["profile"], "UDP/DTLS/SCTP");
        EXPECT_EQ(got["fmt"], "webrtc-datachannel");
        EXPECT_EQ(got["ufrag"], "Wq3z");
        EXPECT_EQ(got["pwd"], "h7+Fp/0aQkLm2nB4cD5eG6");
        EXPECT_EQ(got["options"], "trickle");
        EXPECT_EQ(got["fingerprint"], "sha-256 F0:E9:E2:DB:D4:CD:C6:BF:B8:B1:AA:A3:9C:95:8E:87:"
                                      "80:79:72:6B:64:5D:56:4F:48:41:3A:33:2C:25:1E:17");
        // aiortc's names for the setup roles: auto corresponds to actpass and client to active.
        // The offer leaves the DTLS role open and the answer takes the active side.
        EXPECT_EQ(got["role"], offer ? "auto" : "client");
        EXPECT_EQ(got["mid"], "0");
        EXPECT_EQ(got["sctp"], "5000");
        EXPECT_EQ(got["max"], "65536");
        // Every line ends in CRLF.
        for (size_t i = 0; i < sdp.size(); i++)
            if (sdp[i] == '\n') {
                ASSERT_TRUE(i > 0 && sdp[i - 1] == '\r') << "bare line feed at " << i;
            }
    }
}

TEST(NrSdp, ReadsAiortcsOwnOffer) {
    if (!have_aiortc())
        KDTEST_MISSING("python3-aiortc is missing");
    if (!netns_have_root())
        GTEST_SKIP() << kNetnsNeedsRoot;
    // aiortc gathers on the host's addresses: those of a namespace of ours.
    NetnsLab lab(1);
    ASSERT_TRUE(lab.ready()) << lab.error();
    RunResult r = lab.exec(0, {kPython, kOracle, "offer"}, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(r.status, 0) << r.err;
    NrSdpRemote remote;
    std::string why;
    ASSERT_TRUE(nr_sdp_parse(r.out, &remote, &why)) << why << "\n" << r.out;
    // aiortc writes the older "DTLS/SCTP 5000" form with a=sctpmap.
    EXPECT_EQ(remote.sctp_port, 5000);
    EXPECT_EQ(remote.setup, "actpass");
    EXPECT_EQ(remote.mid, "0");
    EXPECT_TRUE(remote.end_of_candidates);
    ASSERT_FALSE(remote.candidates.empty());
    // A null result pointer asks the parser only whether the line is usable.
    for (const std::string &c : remote.candidates)
        EXPECT_TRUE(nr_candidate_parse(c, nullptr)) << c;
    // Finds the ufrag by plain text search, independent of the parser under test. The prefix
    // "a=ice-ufrag:" is 12 characters long, so with the line starting at 100 and ending at 116 the
    // value is the 4 characters from 112.
    size_t at = r.out.find("a=ice-ufrag:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(remote.ufrag, r.out.substr(at + 12, r.out.find_first_of("\r\n", at) - at - 12));
}

TEST(NrSdp, ReadsTheSectionAmongOthers) {
    struct Row {
        const char *name;
        std::string text;
        const char *ufrag;
        uint16_t sctp_port;
        size_t candidates;
    };
    // The sctp-port of 5001 differs from the default of 5000, so the rows show whether the
    // attribute was really read.
    const std::string attrs = std::string("a=ice-ufrag:uf01\r\na=ice-pwd:pw0123456789012345678901\r\n") + kFp +
                              "\r\na=setup:active\r\na=mid:data\r\na=sctp-port:5001\r\n";
    std::string lf = remote_sdp("", attrs);
    // Erases the carriage return of each pair and keeps the line feed, until no pair is left.
    for (size_t i; (i = lf.find("\r\n")) != std::string::npos;)
        lf.erase(i, 1);
    // The credentials stand before the first m= line and the section has none of its own, so they
    // must be inherited. No sctp-port is given either, which is why the row expects 5000.
    std::string session_level = "v=0\r\ns=-\r\na=ice-ufrag:sess\r\na=ice-pwd:sesspwd0123456789012345\r\n" +
                                std::string(kFp) + "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    // Forty well-formed candidates with ports 1000 to 1039. The parser is expected to keep 32 and
    // still accept the description instead of refusing it.
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "a=candidate:" + std::to_string(i) + " 1 udp 100 10.0.0.1 " + std::to_string(1000 + i) +
                " typ host\r\n";
    // In the first row the audio section has a ufrag of its own, which must not replace that of
    // the data section. In the last, the m= line says 5000 and a=sctpmap says 5002, and the
    // sctpmap value wins.
    const Row rows[] = {
        {"crlf after audio", remote_sdp("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=ice-ufrag:audio\r\n", attrs), "uf01",
         5001, 0},
        {"line feeds only", lf, "uf01", 5001, 0},
        {"session-level credentials", session_level, "sess", 5000, 0},
        {"candidates capped at 32", remote_sdp("", attrs + many + "a=end-of-candidates\r\n"), "uf01", 5001, 32},
        {"older form", "v=0\r\nm=application 9 DTLS/SCTP 5000\r\na=ice-ufrag:old1\r\na=ice-pwd:oldpwd0123456789012345\r\n" +
                           std::string(kFp) + "\r\na=sctpmap:5002 webrtc-datachannel 1024\r\n",
         "old1", 5002, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        NrSdpRemote r;
        std::string why;
        ASSERT_TRUE(nr_sdp_parse(row.text, &r, &why)) << why;
        EXPECT_EQ(r.ufrag, row.ufrag);
        EXPECT_EQ(r.sctp_port, row.sctp_port);
        EXPECT_EQ(r.candidates.size(), row.candidates);
        // The first and last bytes of kFp: checking both ends shows that the fingerprint was
        // decoded in order and to its full length.
        EXPECT_EQ(r.fingerprint[0], 0x8D);
        EXPECT_EQ(r.fingerprint[31], 0x11);
    }
}

TEST(NrSdp, RefusesWhatItCannotUse) {
    const std::string ufrag = "a=ice-ufrag:uf01\r\n", pwd = "a=ice-pwd:pw0123456789012345678901\r\n";
    const std::string fp = std::string(kFp) + "\r\n";
    std::string huge = remote_sdp("", ufrag + pwd + fp);
    // The description is complete before the padding is added, so its size is the one ground for
    // refusal.
    huge += "a=x-pad:" + std::string(kNrSdpMax, 'p') + "\r\n";
    struct Row {
        const char *name;
        std::string text;
        const char *reason;
    };
    // Most rows spoil one thing in an otherwise usable description. A malformed value counts as
    // absent: a two-byte fingerprint or a ufrag with a space gives the same reason as none. The
    // last row lacks all three credentials in its section and expects the fingerprint to be named,
    // which fixes that check ahead of those for ufrag and pwd.
    const Row rows[] = {
        {"over 64 KiB", huge, "it is over 64 KiB"},
        {"no application section",
         "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + ufrag + pwd + fp, "it has no data-channel section"},
        {"no fingerprint", remote_sdp("", ufrag + pwd), "it has no sha-256 fingerprint"},
        {"only a sha-1 fingerprint",
         remote_sdp("", ufrag + pwd + "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"),
         "it has no sha-256 fingerprint"},
        {"short fingerprint", remote_sdp("", ufrag + pwd + "a=fingerprint:sha-256 8D:2E\r\n"),
         "it has no sha-256 fingerprint"},
        {"no ufrag", remote_sdp("", pwd + fp), "it has no ice-ufrag"},
        {"ufrag with a space", remote_sdp("", "a=ice-ufrag:a b\r\n" + pwd + fp), "it has no ice-ufrag"},
        {"no pwd", remote_sdp("", ufrag + fp), "it has no ice-pwd"},
        {"credentials only in another section",
         "v=0\r\nm=audio 9 RTP/AVP 0\r\n" + ufrag + pwd + fp + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
         "it has no sha-256 fingerprint"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string why;
        NrSdpRemote r;
        // A marker that shows whether a refused description still wrote to the caller's result.
        r.ufrag = "untouched";
        EXPECT_FALSE(nr_sdp_parse(row.text, &r, &why));
        EXPECT_EQ(why, row.reason);
        EXPECT_EQ(r.ufrag, "untouched");
    }
}

TEST(NrSdp, CandidateLines) {
    struct Row {
        const char *line;
        bool ok;
        const char *address;
        uint16_t port;
        int type;
    };
    // The types are 0 for host, 1 for srflx, 2 for prflx and 3 for relay. The "a=" and
    // "candidate:" prefixes are optional, the transport may be in either case and a trailing CRLF
    // is ignored. Among the refusals are TCP, component 2, a .local name in place of an address,
    // ports 0 and 65536, and a priority of 99999999999, which exceeds the 32-bit maximum of
    // 4294967295.
    const Row rows[] = {
        {"candidate:1 1 udp 2130706431 10.200.0.2 40000 typ host", true, "10.200.0.2", 40000, 0},
        {"a=candidate:1 1 UDP 2130706431 10.200.0.2 40000 typ host\r\n", true, "10.200.0.2", 40000, 0},
        {"candidate:f9 1 udp 1694498815 203.0.113.5 5000 typ srflx raddr 10.0.0.2 rport 4000", true, "203.0.113.5",
         5000, 1},
        {"candidate:r 1 udp 16777215 10.200.0.9 49152 typ relay raddr 0.0.0.0 rport 0", true, "10.200.0.9", 49152, 3},
        {"candidate:6 1 udp 2130706431 fd00::2 58935 typ host", true, "fd00::2", 58935, 0},
        {"1 1 udp 5 10.0.0.1 9 typ prflx", true, "10.0.0.1", 9, 2},
        {"candidate:1 1 tcp 2130706431 10.200.0.2 9 typ host tcptype active", false, "", 0, 0},
        {"candidate:1 2 udp 2130706431 10.200.0.2 40000 typ host", false, "", 0, 0},
        {"candidate:1 1 udp 2130706431 3c5f1a0e-1b2c.local 40000 typ host", false, "", 0, 0},
        {"candidate:1 1 udp 2130706431 10.200.0.2 0 typ host", false, "", 0, 0},
        {"candidate:1 1 udp 2130706431 10.200.0.2 65536 typ host", false, "", 0, 0},
        {"candidate:1 1 udp 2130706431 10.200.0.2 40000 typ bogus", false, "", 0, 0},
        {"candidate:1 1 udp 2130706431 10.200.0.2 40000 type host", false, "", 0, 0},
        {"candidate:1 1 udp 99999999999 10.200.0.2 40000 typ host", false, "", 0, 0},
        {"candidate:1 1 udp", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        NrCandidate c;
        ASSERT_EQ(nr_candidate_parse(row.line, &c), row.ok);
        // A refused line has no result to compare; the address, port and type in those rows are
        // fillers.
        if (!row.ok)
            continue;
        EXPECT_EQ(c.address, row.address);
        EXPECT_EQ(c.port, row.port);
        EXPECT_EQ(c.type, row.type);
        EXPECT_EQ(c.component, 1u);
    }
}

TEST(NrSdp, IceServerUrls) {
    struct Row {
        const char *url;
        bool ok;
        bool turn;
        const char *host;
        uint16_t port;
    };
    // A URL without a port gets 3478 for both stun and turn. Brackets around an IPv6 address are
    // removed from the host, and they keep its colons apart from the one before the port. A
    // transport of udp is accepted and tcp refused, as are an empty host, the turns and http
    // schemes, and a port with letters in it.
    const Row rows[] = {
        {"stun:stun.example.org", true, false, "stun.example.org", 3478},
        {"stun:10.0.0.1:19302", true, false, "10.0.0.1", 19302},
        {"stun:10.0.0.1:0", false, false, "", 0},
        {"stun:10.0.0.1:65536", false, false, "", 0}, // low 16 bits are 0
        {"stun:10.0.0.1:65537", true, false, "10.0.0.1", 1},
        {"turn:relay.example.org:3479?transport=udp", true, true, "relay.example.org", 3479},
        {"turn:relay.example.org:3479?transport=tcp", false, false, "", 0},
        {"turn:relay.example.org?transport=udp", true, true, "relay.example.org", 3478},
        {"turn:[2001:db8::5]:3480", true, true, "2001:db8::5", 3480},
        {"stun:[2001:db8::5]", true, false, "2001:db8::5", 3478},
        {"turn::3478", false, false, "", 0},
        {"stun:", false, false, "", 0},
        {"turns:relay.example.org:5349", false, false, "", 0},
        {"http://relay.example.org", false, false, "", 0},
        {"stun:10.0.0.1:12ab", false, false, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.url);
        // Starts as the opposite of the expected value, so the check below passes only if the
        // parser really set it.
        bool turn = !row.turn;
        std::string host;
        uint16_t port = 0;
        ASSERT_EQ(nr_ice_url_parse(row.url, &turn, &host, &port), row.ok);
        if (!row.ok)
            continue;
        EXPECT_EQ(turn, row.turn);
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(port, row.port);
    }
}
