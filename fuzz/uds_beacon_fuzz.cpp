// DecryptBeaconData's gathering of the two node tags over arbitrary sizes and
// contents must stay inside its buffers; and a frame built from any network
// record must give its first entries back through its own tags.
#include <cstring>

#include "net/uds_beacon.h"

namespace {

// The node tag of `type` in a frame body, from its OUI; null when absent.
// The search starts past the network's own tag, whose type byte is the
// record's and may be anything.
const uint8_t *node_tag(const uint8_t *frame, size_t size, uint8_t type, size_t *length) {
    size_t at = 0x1F + 2 + frame[0x20];
    while (at + 2 <= size) {
        const size_t len = frame[at + 1];
        if (at + 2 + len > size)
            __builtin_trap(); // the chain must end exactly at the frame's end
        if (frame[at] == 0xDD && len >= 4 && frame[at + 5] == type) {
            *length = len;
            return frame + at + 2;
        }
        at += 2 + len;
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    // Two tags of the input's sizes, cut from its own bytes, unpadded so
    // that a read past either one is caught.
    const int k = data[0] % 20;
    size_t split = (static_cast<size_t>(data[1]) << 8 | data[2]) % (size - 2);
    uint8_t nodes[kUdsNodeTableBytes];
    uds_beacon_nodes(data + 3, split, data + 3 + split, size - 3 - split, k, nodes);
    uds_beacon_nodes(nullptr, 0, data + 3, size - 3, k, nodes);

    if (size < 3 + kUdsRecordBytes)
        return 0;
    const uint8_t *info = data + 3;
    const uint8_t *table = info + kNetworkInfoBytes;
    uint8_t frame[kUdsBeaconFrameMax];
    const size_t n = uds_beacon_frame(info, table, frame);
    if (n > kUdsBeaconFrameMax)
        __builtin_trap();
    size_t first_length = 0, second_length = 0;
    const uint8_t *first = node_tag(frame, n, 0x18, &first_length);
    const uint8_t *second = node_tag(frame, n, 0x19, &second_length);
    if (!first)
        __builtin_trap();
    const int count = uds_beacon_node_count(info[kNetMostNodes]);
    uds_beacon_nodes(first, first_length, second, second_length, count, nodes);
    for (int i = 0; i < 16; i++) {
        const uint8_t *got = nodes + i * kNodeInfoBytes;
        const uint8_t *want = table + i * kNodeInfoBytes;
        if (i < count) {
            if (std::memcmp(got, want, 0x1C) != 0 || std::memcmp(got + 0x20, want + 0x20, 2) != 0)
                __builtin_trap();
        } else {
            for (size_t b = 0; b < kNodeInfoBytes; b++)
                if (got[b])
                    __builtin_trap();
        }
    }
    return 0;
}
