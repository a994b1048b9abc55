// DCEP messages are big-endian: type, channel type, priority (16),
// reliability (32), label length (16), protocol length (16), label, protocol.
#include "net/rtc/nr_dcep.h"

namespace {

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The top bit marks unordered delivery and the low bits the reliability rule, so each rule comes
// as a pair of values.
bool known_type(uint8_t t) {
    switch (t) {
    case 0x00: case 0x80: // reliable
    case 0x01: case 0x81: // partial, by retransmissions
    case 0x02: case 0x82: // partial, by time
        return true;
    default:
        return false;
    }
}

} // namespace

NrDcepKind nr_dcep_parse(const uint8_t *data, size_t size, NrDcepOpen *open) {
    if (!data || size == 0)
        return NrDcepKind::bad;
    // An ACK is the type byte alone; with anything after it the message is refused.
    if (data[0] == kNrDcepAck)
        return size == 1 ? NrDcepKind::ack : NrDcepKind::bad;
    if (data[0] != kNrDcepOpen || size < 12)
        return NrDcepKind::bad;
    size_t label_len = be16(data + 8), protocol_len = be16(data + 10);
    // Both lengths are at most 65535, so the sum cannot wrap. A label of 4 and no protocol need 16
    // bytes; bytes past the sum are ignored.
    if (12 + label_len + protocol_len > size)
        return NrDcepKind::bad;
    // Without a target the message is still checked in full, only not copied out.
    if (open) {
        open->channel_type = data[1];
        open->priority = be16(data + 2);
        open->reliability = be32(data + 4);
        open->label.assign(reinterpret_cast<const char *>(data + 12), label_len);
        open->protocol.assign(reinterpret_cast<const char *>(data + 12 + label_len), protocol_len);
    }
    return NrDcepKind::open;
}

std::vector<uint8_t> nr_dcep_open_message(uint8_t channel_type, uint32_t reliability,
                                          const std::string &label) {
    // The length field has 16 bits, so a longer label is cut to 65535 bytes. For "ctrl" n is 4 and
    // the message 16 bytes, with priority and protocol length left at zero.
    size_t n = label.size() > 0xFFFF ? 0xFFFF : label.size();
    std::vector<uint8_t> m(12 + n);
    m[0] = kNrDcepOpen;
    m[1] = channel_type;
    m[2] = 0;
    m[3] = 0;
    m[4] = static_cast<uint8_t>(reliability >> 24);
    m[5] = static_cast<uint8_t>(reliability >> 16);
    m[6] = static_cast<uint8_t>(reliability >> 8);
    m[7] = static_cast<uint8_t>(reliability);
    m[8] = static_cast<uint8_t>(n >> 8);
    m[9] = static_cast<uint8_t>(n);
    m[10] = 0;
    m[11] = 0;
    std::copy(label.begin(), label.begin() + static_cast<long>(n), m.begin() + 12);
    return m;
}

// The braces pick the initializer-list constructor: one byte holding the type, not a vector of
// that many zeros.
std::vector<uint8_t> nr_dcep_ack_message() { return {kNrDcepAck}; }

int nr_dcep_accept(const NrDcepOpen &open, uint16_t stream, bool we_are_dtls_client) {
    if (!known_type(open.channel_type) || open.label.size() > kNrLabelMax)
        return kNrDcepReset;
    // The DTLS client opens even streams, the server odd: an OPEN on one of
    // our own parity would collide with a channel we make.
    bool even = (stream & 1) == 0;
    // As DTLS client we own the even streams, so stream 0 from the other side is reset and stream
    // 1 goes on to the label check; as server it is the reverse.
    if (even == we_are_dtls_client)
        return kNrDcepReset;
    if (open.label == "ctrl")
        return 0;
    if (open.label == "play")
        return 1;
    return kNrDcepClose;
}
