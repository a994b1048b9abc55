// Local-wireless records as a game or a peer would make them: a NetworkInfo
// with the fields the service reads and a node table, written byte by byte
// from the 3DS layout, not by the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kdtest {

struct UdsNetworkFixture {
    uint8_t info[264] = {};
    uint8_t nodes[640] = {};
};

inline void put_le_bytes(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A network of host `mac`, channel, most nodes and `app_length` bytes of
// application data (the length byte as given, the bytes a pattern); node
// table entries 0..filled-1 with identities, names and ids of their own.
inline UdsNetworkFixture uds_network(const uint8_t mac[6], uint8_t channel, uint8_t most_nodes,
                                     uint8_t app_length, int filled) {
    UdsNetworkFixture f;
    std::memcpy(f.info, mac, 6);
    f.info[6] = channel;
    f.info[0x0C] = 0x00;
    f.info[0x0D] = 0x1F;
    f.info[0x0E] = 0x32;
    f.info[0x0F] = 0x15;
    put_le_bytes(f.info + 0x10, 0x00400021u, 4); // the game's network word
    for (int i = 0x14; i < 0x1C; i++)
        f.info[i] = static_cast<uint8_t>(0xA0 + i);
    f.info[0x1C] = static_cast<uint8_t>(filled);
    f.info[0x1D] = most_nodes;
    for (int i = 0x1E; i <= 0x2A; i++)
        f.info[i] = static_cast<uint8_t>(0x50 + i);
    f.info[0x3F] = app_length;
    for (int i = 0; i < 200; i++)
        f.info[0x40 + i] = static_cast<uint8_t>(7 * i + 3);
    for (int n = 0; n < filled && n < 16; n++) {
        uint8_t *e = f.nodes + 40 * n;
        put_le_bytes(e, 0x0000123456789A01ull + 0x1000ull * n, 8);
        const char *name = "Player_ABC";
        for (int u = 0; u < 10; u++)
            put_le_bytes(e + 8 + 2 * u, u < 7 ? static_cast<uint16_t>(name[u] + n) : 0x3042u, 2);
        for (int b = 0x1C; b < 0x20; b++)
            e[b] = 0xEE; // carried bytes the beacon does not carry
        put_le_bytes(e + 0x20, static_cast<uint16_t>(n + 1), 2);
        for (int b = 0x22; b < 0x28; b++)
            e[b] = 0xDD;
    }
    return f;
}

// The vendor tags (0xDD) of a frame body from offset 12: {type, body}
// each, the body from its OUI on; empty when the chain does not end exactly
// at the end of the frame.
struct UdsTag {
    uint8_t number;
    std::vector<uint8_t> body;
};

inline std::vector<UdsTag> uds_frame_tags(const uint8_t *frame, size_t size) {
    std::vector<UdsTag> tags;
    size_t at = 12;
    while (at + 2 <= size) {
        size_t len = frame[at + 1];
        if (at + 2 + len > size)
            return {};
        tags.push_back({frame[at], std::vector<uint8_t>(frame + at + 2, frame + at + 2 + len)});
        at += 2 + len;
    }
    if (at != size)
        return {};
    return tags;
}

} // namespace kdtest
