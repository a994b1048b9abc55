// The glue's address masking and its log bridge.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/rtc/nr.h"
#include "net/rtc/nr_testing.h"

namespace {

struct MaskCase {
    const char *in;
    const char *out;
};

const MaskCase kMaskCases[] = {
    {"from 10.200.0.12 port", "from <address> port"},                   // IPv4 of 11 characters
    {"from 1.2.3.4 port", "from ******* port"},                         // IPv4 of 7
    {"10.200.0.12", "<address>"},                                       // the whole text
    {"a 192.168.100.200:3478 b", "a <address> b"},                      // with its port in the run
    {"pair 10.0.0.1 and 172.16.254.254.", "pair ******** and <address>"}, // two, a dot after
    {"[2001:db8::1]:3478", "[<address>]:3478"},                         // IPv6 in brackets
    {"to fe80::1 now", "to ******* now"},                               // short IPv6 form
    {"version 1.2.3 and ::1", "version 1.2.3 and ::1"},                 // too few dots or digits
    {"deadbeef cafe", "deadbeef cafe"},                                 // hex without separators
    {"abc.def.1.2", "abc.def.1.2"},                                     // letters: not IPv4
    {"", ""},
};

TEST(NrMask, AddressesAreMaskedInPlace) {
    for (const MaskCase &c : kMaskCases) {
        std::string text = c.in;
        text.push_back('\0');
        // Masking can shorten the text without std::string learning of it, so the result is
        // compared as a C string up to its NUL and not by size().
        nr_mask_addresses(text.data());
        EXPECT_STREQ(text.c_str(), c.out) << "from \"" << c.in << "\"";
    }
}

// The bridge's lines as they reach stderr, one string each.
std::vector<std::string> lines_of(const std::string &err) {
    // A last piece without a newline still counts as a line, while a closing newline adds no empty
    // one: "a\nb" gives two lines, "a\n" gives one and an empty text gives none.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos)
            end = err.size();
        out.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

class NrLogBridge : public ::testing::Test {
protected:
    void SetUp() override {
        nr_glue_init();
        // The bridge remembers texts and counts lines from one call to the next. Without a reset
        // on both sides of a test, a text or a total from one would change what the next one logs.
        nr_log_reset_for_testing();
    }
    void TearDown() override { nr_log_reset_for_testing(); }
};

struct BridgeStep {
    int level;
    std::string message;
    const char *line; // what it logs, or null for nothing
};

TEST_F(NrLogBridge, EachTextAtMostTwiceCutMaskedAndHidden) {
    nr_log_hide("turn-user-7");
    nr_log_hide("s3cret");
    const std::string long_text(400, 'q');
    // The order of the steps matters. Repeats are counted on the masked text, so the addresses
    // ending in .12, .13 and .99 are one and the same message: the first is logged, the second
    // carries the note and the third is silent. The fatal level is printed as an error, and a
    // newline inside a message becomes a space so that it stays one line.
    const BridgeStep steps[] = {
        {kNrLogWarning, "binding to 10.200.0.12 failed", "uds: [net] (webrtc warning) binding to <address> failed"},
        {kNrLogWarning, "binding to 10.200.0.13 failed",
         "uds: [net] (webrtc warning) binding to <address> failed (again: not logged after this)"},
        {kNrLogWarning, "binding to 10.200.0.99 failed", nullptr},
        {kNrLogError, "dtls alert", "uds: [net] (webrtc error) dtls alert"},
        {kNrLogFatal, "sctp gone", "uds: [net] (webrtc error) sctp gone"},
        {kNrLogWarning, long_text, nullptr}, // checked below: cut to 300
        {kNrLogWarning, "allocate for turn-user-7 with s3cret refused",
         "uds: [net] (webrtc warning) allocate for <hidden> with <hidden> refused"},
        {kNrLogWarning, "two\nlines", "uds: [net] (webrtc warning) two lines"},
    };
    for (const BridgeStep &s : steps) {
        testing::internal::CaptureStderr();
        nr_log_callback(s.level, s.message.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        // This row has a null line like the silent ones, so it must be handled before the general
        // check, which would expect no output. The limit of 300 applies to the message without its
        // prefix.
        if (s.message == long_text) {
            EXPECT_EQ(err, "uds: [net] (webrtc warning) " + std::string(300, 'q') + "\n");
            continue;
        }
        if (s.line)
            EXPECT_EQ(err, std::string(s.line) + "\n") << s.message;
        else
            EXPECT_EQ(err, "") << s.message;
    }
}

TEST_F(NrLogBridge, TwoHundredLinesAtMost) {
    testing::internal::CaptureStderr();
    // Each text is different, so the repeat rule stays out of it. Message 199 is the 200th line
    // and carries the closing note; messages 200 to 204 leave no output.
    for (int i = 0; i < 205; i++)
        nr_log_callback(kNrLogWarning, ("message " + std::to_string(i)).c_str());
    std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines[0], "uds: [net] (webrtc warning) message 0");
    EXPECT_EQ(lines[198], "uds: [net] (webrtc warning) message 198");
    EXPECT_EQ(lines[199], "uds: [net] (webrtc warning) message 199 (no more of these)");
}

TEST_F(NrLogBridge, LibraryDomainsFromWarningUp) {
    struct DomainCase {
        const char *domain;
        GLogLevelFlags level;
        const char *line;
    };
    // GLib's critical level comes out as an error, while the message and debug levels stay silent.
    // The silent libsoup row repeats the text of the one above it, which has been logged only once
    // by then, so the repeat limit does not explain its silence.
    const DomainCase cases[] = {
        {"libnice", G_LOG_LEVEL_WARNING, "uds: [net] (webrtc warning) libnice says 10.200.0.12"},
        {"GLib-Net", G_LOG_LEVEL_CRITICAL, "uds: [net] (webrtc error) GLib-Net says 10.200.0.12"},
        {"libsoup", G_LOG_LEVEL_WARNING, "uds: [net] (webrtc warning) libsoup says 10.200.0.12"},
        {"libsoup", G_LOG_LEVEL_MESSAGE, nullptr},
        {"libnice", G_LOG_LEVEL_DEBUG, nullptr},
    };
    for (const DomainCase &c : cases) {
        std::string message = std::string(c.domain) + " says 10.200.0.12";
        testing::internal::CaptureStderr();
        // The text goes through "%s" because g_log takes a printf format.
        g_log(c.domain, c.level, "%s", message.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        std::string expect = c.line ? std::string(c.line) + "\n" : "";
        // The bridge masks the address; each domain's text is its own.
        if (c.line)
            expect.replace(expect.find("10.200.0.12"), 11, "<address>");
        EXPECT_EQ(err, expect) << c.domain << " " << c.level;
    }
}

} // namespace
