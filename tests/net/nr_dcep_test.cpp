// DCEP messages against bytes laid out by hand from the message format, and
// what the connection does with an OPEN by type, label and stream parity.
#include <gtest/gtest.h>

#include "net/rtc/nr_dcep.h"

namespace {

// The fixed part is 12 bytes, with every wider field in big-endian order: type, priority 0x0100,
// reliability, then the two lengths. The label and the protocol follow without terminators. With
// rel 0x01020304 and the label "play", bytes 4 to 7 are 01 02 03 04 and bytes 8 and 9 are 00 04.
std::vector<uint8_t> open_bytes(uint8_t type, uint32_t rel, const std::string &label, const std::string &proto) {
    std::vector<uint8_t> m = {0x03, type, 0x01, 0x00, uint8_t(rel >> 24), uint8_t(rel >> 16), uint8_t(rel >> 8),
                              uint8_t(rel), uint8_t(label.size() >> 8), uint8_t(label.size()),
                              uint8_t(proto.size() >> 8), uint8_t(proto.size())};
    m.insert(m.end(), label.begin(), label.end());
    m.insert(m.end(), proto.begin(), proto.end());
    return m;
}

} // namespace

TEST(NrDcep, MessagesWeWrite) {
    const std::vector<uint8_t> ctrl = {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 'c', 't', 'r', 'l'};
    const std::vector<uint8_t> play = {0x03, 0x81, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 'p', 'l', 'a', 'y'};
    EXPECT_EQ(nr_dcep_open_message(kNrChannelReliable, 0, "ctrl"), ctrl);
    EXPECT_EQ(nr_dcep_open_message(kNrChannelUnorderedRexmit, 0, "play"), play);
    EXPECT_EQ(nr_dcep_ack_message(), std::vector<uint8_t>{0x02});
}

TEST(NrDcep, Parses) {
    struct Row {
        const char *name;
        std::vector<uint8_t> bytes;
        NrDcepKind kind;
        const char *label;
    };
    // The label length still says 4 while only three bytes of it are left.
    std::vector<uint8_t> cut = open_bytes(0x00, 0, "ctrl", "");
    cut.pop_back();
    // The message has 12 + 4 = 16 bytes; with a protocol length of 9 it would need 25.
    std::vector<uint8_t> long_proto = open_bytes(0x00, 0, "ctrl", "");
    long_proto[11] = 9; // protocol length past the end
    // An ack is exactly one byte, so a tail spoils it. The header-only row has 11 bytes, one short
    // of the fixed part, whereas an empty label in a full header is still a valid OPEN.
    const Row rows[] = {
        {"ack", {0x02}, NrDcepKind::ack, ""},
        {"ack with a tail", {0x02, 0x00}, NrDcepKind::bad, ""},
        {"open", open_bytes(0x81, 0, "play", "x-proto"), NrDcepKind::open, "play"},
        {"open cut short", cut, NrDcepKind::bad, ""},
        {"protocol past the end", long_proto, NrDcepKind::bad, ""},
        {"header only", {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NrDcepKind::bad, ""},
        {"empty label", open_bytes(0x00, 0, "", ""), NrDcepKind::open, ""},
        {"other message type", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NrDcepKind::bad, ""},
        {"empty", {}, NrDcepKind::bad, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        NrDcepOpen o;
        ASSERT_EQ(nr_dcep_parse(row.bytes.data(), row.bytes.size(), &o), row.kind);
        if (row.kind == NrDcepKind::open) {
            EXPECT_EQ(o.label, row.label);
        }
    }
    NrDcepOpen o;
    // The values read differently in the wrong byte order: the reliability would come out as
    // 0x04030201 and the priority as 0x0001.
    std::vector<uint8_t> m = open_bytes(0x81, 0x01020304, "play", "x-proto");
    ASSERT_EQ(nr_dcep_parse(m.data(), m.size(), &o), NrDcepKind::open);
    EXPECT_EQ(o.channel_type, 0x81);
    EXPECT_EQ(o.priority, 0x0100);
    EXPECT_EQ(o.reliability, 0x01020304u);
    EXPECT_EQ(o.protocol, "x-proto");
}

TEST(NrDcep, AcceptsByLabelTypeAndParity) {
    // The expected value is the channel index, 0 for "ctrl" and 1 for "play", or one of the two
    // refusal codes.
    struct Row {
        uint8_t type;
        std::string label;
        uint16_t stream;
        bool we_are_client;
        int expect;
    };
    // The other side must open odd streams when we are the client and even ones when we are not. A
    // well-formed OPEN with an unknown label is closed; a wrong parity, an unknown type or a label
    // over 64 bytes is a reset. The last two rows stand on either side of that limit.
    const Row rows[] = {
        {0x00, "ctrl", 1, true, 0},
        {0x81, "play", 3, true, 1},
        {0x00, "ctrl", 0, false, 0},
        {0x81, "play", 2, false, 1},
        {0x02, "play", 5, true, 1},
        {0x00, "chat", 1, true, kNrDcepClose},
        {0x00, "ctrl", 2, true, kNrDcepReset},  // the client's own parity
        {0x00, "ctrl", 1, false, kNrDcepReset}, // the server's own parity
        {0x03, "ctrl", 1, true, kNrDcepReset},  // no such channel type
        {0x7F, "ctrl", 1, true, kNrDcepReset},
        {0x00, std::string(64, 'l'), 1, true, kNrDcepClose},
        {0x00, std::string(65, 'l'), 1, true, kNrDcepReset},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << int(row.type) << " label " << row.label.size() << " stream "
                                        << row.stream);
        NrDcepOpen o;
        o.channel_type = row.type;
        o.label = row.label;
        EXPECT_EQ(nr_dcep_accept(o, row.stream, row.we_are_client), row.expect);
    }
}
