// Beacon frames against Wireshark's 802.11 dissector and Python's SHA-1, and
// the node list back through the tags.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "net/uds_beacon.h"
#include "support/missing_device.h"
#include "support/shell_run.h"
#include "net/uds_net_fixture.h"

namespace {

using kdtest::uds_network;

constexpr uint8_t kHostMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct FrameCase {
    uint8_t most_nodes;
    uint8_t app_length;   // the byte as the record says it
    int filled;
    int data_tag;         // expected length byte of the 0x14-following tag
    int first_nodes_tag;  // length byte of the type 0x18 tag
    int second_nodes_tag; // of the type 0x19 tag, -1 for none
};

// D = 18 + 30k; the first node tag takes at most 250 bytes of it.
const FrameCase kFrames[] = {
    {8, 0, 3, 0x34, 254, 12},
    {7, 0, 7, 0x34, 232, -1},
    {16, 200, 16, 0xFC, 254, 252},
    {0, 17, 2, 0x34 + 17, 254, 252},   // most nodes 0 advertises 16
    {255, 255, 1, 0xFC, 254, 252},     // a length byte over 200 stops at 200
    {1, 1, 1, 0x35, 52, -1},
    {2, 0, 2, 0x34, 82, -1},
};

std::vector<uint8_t> frame_of(const kdtest::UdsNetworkFixture &f) {
    std::vector<uint8_t> out(kUdsBeaconFrameMax + 64, 0xCC);
    size_t n = uds_beacon_frame(f.info, f.nodes, out.data());
    EXPECT_LE(n, kUdsBeaconFrameMax);
    out.resize(n);
    return out;
}

// A pcap of link type 105 (802.11 without radio header): each body behind a
// beacon's MAC header from the host to everyone.
std::string write_pcap(const std::vector<std::vector<uint8_t>> &bodies) {
    char path[] = "/tmp/kdtest_beacon_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> file;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        file.push_back(static_cast<uint8_t>(v));
        file.push_back(static_cast<uint8_t>(v >> 8));
    };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(105);
    uint32_t second = 1;
    for (const auto &body : bodies) {
        std::vector<uint8_t> frame = {0x80, 0x00, 0x00, 0x00};
        frame.insert(frame.end(), 6, 0xFF);
        frame.insert(frame.end(), kHostMac, kHostMac + 6);
        frame.insert(frame.end(), kHostMac, kHostMac + 6);
        frame.push_back(0x10);
        frame.push_back(0x00);
        frame.insert(frame.end(), body.begin(), body.end());
        u32(second++);
        u32(0);
        u32(static_cast<uint32_t>(frame.size()));
        u32(static_cast<uint32_t>(frame.size()));
        file.insert(file.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fd);
    return path;
}

std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// Wireshark 4.0 reads every vendor tag of Nintendo's OUI as a chain of
// sub-elements, which the game's tags are not ("0A 00 00" ends in a lone
// byte), and gives up on the frame there. The tag chain is therefore read a
// second time with each tag's OUI moved to a private one, every other byte
// as built.
std::vector<uint8_t> with_private_oui(std::vector<uint8_t> body) {
    size_t at = 12;
    while (at + 2 <= body.size()) {
        if (body[at] == 0xDD && body[at + 1] >= 3 && at + 5 <= body.size() && body[at + 2] == 0x00 &&
            body[at + 3] == 0x1F && body[at + 4] == 0x32) {
            body[at + 2] = 0xAC;
            body[at + 3] = 0xDE;
            body[at + 4] = 0x48;
        }
        at += 2 + body[at + 1];
    }
    return body;
}

std::vector<std::vector<std::string>> tshark_rows(const std::string &pcap, const std::string &fields,
                                                  size_t columns) {
    std::string out;
    int rc = kdtest::run_shell("/usr/bin/tshark -n -r " + pcap +
                                   " -T fields -E separator=/t -E aggregator=, " + fields,
                               &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : split(out, '\n'))
        if (!line.empty() && line.find('\t') != std::string::npos) {
            rows.push_back(split(line, '\t'));
            rows.back().resize(columns);
        }
    return rows;
}

TEST(UdsBeaconFrame, WiresharkReadsEveryTagToTheEnd) {
    if (access("/usr/bin/tshark", X_OK) != 0)
        KDTEST_MISSING("tshark is not installed");
    std::vector<std::vector<uint8_t>> bodies, private_bodies;
    for (const FrameCase &c : kFrames) {
        bodies.push_back(frame_of(uds_network(kHostMac, 0, c.most_nodes, c.app_length, c.filled)));
        private_bodies.push_back(with_private_oui(bodies.back()));
    }
    std::string pcap = write_pcap(bodies);
    std::string private_pcap = write_pcap(private_bodies);
    auto real = tshark_rows(pcap, "-e wlan.ssid -e wlan.tag.length -e wlan.tag.oui -e wlan.vs.nintendo.type", 4);
    auto chain = tshark_rows(private_pcap,
                             "-e frame.len -e wlan.tag.number -e wlan.tag.length -e wlan.tag.oui"
                             " -e wlan.tag.vendor.oui.type -e _ws.malformed -e _ws.expert.severity",
                             7);
    // Python reads the digest tag straight from the capture and hashes it.
    std::string digests;
    int rc = kdtest::run_shell(
        "/usr/bin/python3 -c '\n"
        "import hashlib, struct, sys\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "at = 24\n"
        "while at < len(d):\n"
        "    size = struct.unpack_from(\"<I\", d, at + 8)[0]\n"
        "    body = d[at + 16 + 24:at + 16 + size]\n"
        "    n = body[0x20]\n"
        "    tag = bytearray(body[0x21:0x21 + n])\n"
        "    got = bytes(tag[0x1F:0x33])\n"
        "    tag[0x1F:0x33] = bytes(20)\n"
        "    print(\"ok\" if hashlib.sha1(tag).digest() == got and len(tag) == n else \"bad\", n)\n"
        "    at += 16 + size\n"
        "' " + pcap,
        &digests);
    if (!std::getenv("KDTEST_KEEP")) {
        unlink(pcap.c_str());
        unlink(private_pcap.c_str());
    }
    ASSERT_EQ(rc, 0) << digests;
    ASSERT_EQ(real.size(), std::size(kFrames));
    ASSERT_EQ(chain.size(), std::size(kFrames));
    std::vector<std::string> digest_lines = split(digests, '\n');
    ASSERT_EQ(digest_lines.size(), std::size(kFrames)) << digests;
    for (size_t i = 0; i < std::size(kFrames); i++) {
        const FrameCase &c = kFrames[i];
        SCOPED_TRACE(i);
        // What Wireshark reads before the Nintendo sub-elements: an SSID of
        // eight bytes and the first vendor tag of Nintendo's OUI.
        EXPECT_EQ(real[i][0], "0000000000000000");
        EXPECT_EQ(real[i][1].substr(0, 3), "8,7");
        EXPECT_EQ(split(real[i][2], ',')[0], "7986"); // 0x001f32
        EXPECT_NE(real[i][3], "");
        // The whole body is tags after the 12 fixed bytes: their lengths add
        // up to the frame exactly, and nothing is malformed.
        const std::vector<std::string> &col = chain[i];
        std::vector<std::string> numbers = split(col[1], ',');
        std::vector<std::string> lengths = split(col[2], ',');
        ASSERT_EQ(numbers.size(), lengths.size());
        long total = 24 + 12;
        for (const std::string &l : lengths)
            total += 2 + std::stol(l);
        EXPECT_EQ(std::to_string(total), col[0]);
        std::vector<std::string> want_numbers = {"0", "221", "221", "221"};
        std::vector<std::string> want_lengths = {"8", "7", std::to_string(c.data_tag),
                                                 std::to_string(c.first_nodes_tag)};
        std::string want_types = "20,21,24";
        if (c.second_nodes_tag >= 0) {
            want_numbers.push_back("221");
            want_lengths.push_back(std::to_string(c.second_nodes_tag));
            want_types += ",25";
        }
        EXPECT_EQ(numbers, want_numbers);
        EXPECT_EQ(lengths, want_lengths);
        EXPECT_EQ(col[4], want_types);
        EXPECT_EQ(col[5], "");
        EXPECT_EQ(col[6], "");
        EXPECT_EQ(digest_lines[i], "ok " + std::to_string(c.data_tag));
    }
}

} // namespace
