// Beacon frame bodies in the layout the game parses, and the way back from
// their node tags. The node list is not enciphered: "decrypting" only turns
// big-endian entries back into NodeInfo records.
#include "net/uds_beacon.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

// First three body bytes of the two node tags; the large tag takes its OUI from the network record
// instead.
constexpr uint8_t kNintendoOui[3] = {0x00, 0x1F, 0x32};

void put_le(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_be(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t get_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint64_t get_be(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | p[i];
    return v;
}

// A vendor tag header: 0xDD, length, the OUI and the type.
uint8_t *vendor_tag(uint8_t *p, size_t body, uint8_t type) {
    p[0] = 0xDD;
    // The length counts the OUI and type as well, so a body may be at most 251 bytes; the 250-byte
    // split gives 254.
    p[1] = static_cast<uint8_t>(4 + body);
    std::memcpy(p + 2, kNintendoOui, 3);
    p[5] = type;
    return p + 6;
}

} // namespace

int uds_beacon_node_count(uint8_t most_nodes) {
    // 0 or 17 gives 16. The result bounds both the node-table reads and the node data buffer.
    return most_nodes >= 1 && most_nodes <= 16 ? most_nodes : 16;
}

size_t uds_beacon_frame(const uint8_t *info, const uint8_t *nodes, uint8_t *out) {
    // Anyone on the network sends these records: the length byte may say more
    // than the record holds.
    const size_t n = std::min<size_t>(info[kNetAppLength], kNetAppMax);
    const int k = uds_beacon_node_count(info[kNetMostNodes]);

    // Later steps rely on these zeros: the SSID bytes and the digest field are not written before
    // the digest is taken.
    std::memset(out, 0, kUdsBeaconFrameMax);
    put_le(out + 0, 900000000, 8);
    put_le(out + 8, 100, 2);
    put_le(out + 0x0A, 0x0431, 2);
    out[0x0C] = 0x00; // SSID, eight zero bytes
    out[0x0D] = 8;
    static const uint8_t kFirstTag[9] = {0xDD, 7, 0x00, 0x1F, 0x32, 0x14, 0x0A, 0x00, 0x00};
    std::memcpy(out + 0x16, kFirstTag, sizeof kFirstTag);
    out[0x1F] = 0xDD;
    // 0x34 is 31 copied record bytes, 20 of digest and 1 of length; with n at its cap of 200 the
    // tag length is 252, which still fits the byte.
    out[0x20] = static_cast<uint8_t>(0x34 + n);
    std::memcpy(out + 0x21, info + kNetOui, 31);
    out[0x54] = static_cast<uint8_t>(n);
    std::memcpy(out + 0x55, info + kNetAppData, n);
    // The digest covers the tag's body with its own 20 bytes still zero.
    unsigned int digest_size = 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    // The hashed range ends at 0x55 + n, so the length byte and application data must already be
    // in place. If hashing fails, the field stays zero and the frame is still built.
    if (EVP_Digest(out + 0x21, 0x34 + n, digest, &digest_size, EVP_sha1(), nullptr) == 1 &&
        digest_size == 20)
        std::memcpy(out + 0x40, digest, 20);

    uint8_t data[kUdsNodeDataMax] = {};
    // Two nodes give 78 bytes, sixteen give 498.
    const size_t d = 18 + 30 * static_cast<size_t>(k);
    for (int i = 0; i < k; i++) {
        const uint8_t *node = nodes + i * kNodeInfoBytes;
        uint8_t *e = data + 18 + 30 * i;
        // Each entry packs 40 record bytes into 30: identity, ten name units and network id,
        // turned from little-endian to big-endian. The record's other bytes are not sent.
        put_be(e, get_le(node, 8), 8);
        for (int u = 0; u < 10; u++)
            put_be(e + 8 + 2 * u, get_le(node + 8 + 2 * u, 2), 2);
        put_be(e + 28, get_le(node + kNodeNetworkId, 2), 2);
    }
    // The split ignores entry boundaries. With 8 nodes d is 258, so the last entry has 22 bytes in
    // the first tag and 8 in the second.
    const size_t d1 = std::min(d, kUdsNodeTagSplit);
    uint8_t *p = vendor_tag(out + 0x55 + n, d1, 0x18);
    std::memcpy(p, data, d1);
    p += d1;
    if (d > kUdsNodeTagSplit) {
        p = vendor_tag(p, d - kUdsNodeTagSplit, 0x19);
        std::memcpy(p, data + kUdsNodeTagSplit, d - kUdsNodeTagSplit);
        p += d - kUdsNodeTagSplit;
    }
    return static_cast<size_t>(p - out);
}

size_t uds_beacon_entry(const uint8_t *info, const uint8_t *nodes, uint8_t *out) {
    const size_t frame = uds_beacon_frame(info, nodes, out + kUdsBeaconEntryHeader);
    const size_t size = kUdsBeaconEntryHeader + frame;
    std::memset(out, 0, kUdsBeaconEntryHeader);
    put_le(out + 0, size, 4);
    // A record with channel 0 is listed on channel 11.
    out[5] = info[kNetChannel] ? info[kNetChannel] : 11;
    std::memcpy(out + 8, info, 6);
    put_le(out + 0x14, size, 4);
    put_le(out + 0x18, kUdsBeaconEntryHeader, 4);
    return size;
}

void uds_beacon_nodes(const uint8_t *first, size_t first_size, const uint8_t *second,
                      size_t second_size, int k, uint8_t out[kUdsNodeTableBytes]) {
    uint8_t area[kUdsNodeDataMax] = {};
    size_t got = 0;
    if (first && first_size > 4) {
        // Skips the OUI and type. Both bodies are joined before decoding because an entry may
        // straddle them.
        got = std::min(first_size - 4, kUdsNodeDataMax);
        std::memcpy(area, first + 4, got);
    }
    if (second && second_size > 4 && got < kUdsNodeDataMax) {
        const size_t more = std::min(second_size - 4, kUdsNodeDataMax - got);
        std::memcpy(area + got, second + 4, more);
        got += more;
    }
    // Cleared before the early return, so short or missing tags yield a table of empty entries.
    std::memset(out, 0, kUdsNodeTableBytes);
    if (got < 18 + 30)
        return;
    k = std::clamp(k, 1, 16);
    // Only whole entries are decoded: a full first tag alone holds 250 bytes, so seven entries
    // (228 bytes) come back and the eighth, ending at 258, stays zero.
    for (int i = 0; i < k && 18 + 30 * static_cast<size_t>(i + 1) <= got; i++) {
        const uint8_t *e = area + 18 + 30 * i;
        uint8_t *node = out + i * kNodeInfoBytes;
        put_le(node, get_be(e, 8), 8);
        for (int u = 0; u < 10; u++)
            put_le(node + 8 + 2 * u, get_be(e + 8 + 2 * u, 2), 2);
        put_le(node + kNodeNetworkId, get_be(e + 28, 2), 2);
    }
}
