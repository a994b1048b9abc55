// The game's scan: RecvBeaconBroadcastData lists the networks heard as
// beacon frames, DecryptBeaconData turns a frame's node tags back into
// NodeInfo records.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/guest_memory.h"
#include "net/room.h"
#include "net/uds_beacon.h"
#include "net/uds_internal.h"
#include "net/uds_service_internal.h"

namespace {

// The dispatcher sends just this id to uds_recv_beacon_data, so the reply header is built from the
// constant and not from cmd[0].
constexpr uint32_t kRecvBeaconId = 0x0F;
// In seconds, between asking for beacons and reading the list. The state mutex is released
// meanwhile.
constexpr double kScanWait = 0.15;
// A network not heard for longer is not shown, though it stays stored.
constexpr double kHeardWithin = 8.0;
constexpr int kOnlineRoomsMax = 8;

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A filter of all 0 or all 0xFF bytes lets every network through.
bool filter_is_none(const uint8_t mac[6]) {
    bool zero = true, ones = true;
    for (int i = 0; i < 6; i++) {
        zero = zero && mac[i] == 0;
        ones = ones && mac[i] == 0xFF;
    }
    return zero || ones;
}

// A tag body from the guest: its size from the descriptor, at most what
// the node data can use.
size_t read_tag(uint32_t descriptor, uint32_t address, uint8_t *out, size_t cap) {
    if (address == 0)
        return 0;
    // The size sits above the low 14 bits, so 0x00010002 means 4 bytes. Capping it before the copy
    // keeps a large descriptor from running past the caller's buffer.
    uint64_t size = descriptor >> 14;
    if (size > cap)
        size = cap;
    return guest_copy_from(out, address, size);
}

} // namespace

void uds_recv_beacon_data(uint32_t *cmd) {
    UdsState &s = uds_state();
    const uint32_t size = cmd[1];
    const uint32_t address = cmd[20];
    uint8_t filter[6];
    for (int i = 0; i < 4; i++)
        filter[i] = static_cast<uint8_t>(cmd[4] >> (8 * i));
    filter[4] = static_cast<uint8_t>(cmd[5]);
    filter[5] = static_cast<uint8_t>(cmd[5] >> 8);

    {
        std::lock_guard<std::mutex> lock(s.mutex);
        uds_search();
        s.beacons_asked = uds_now();
        sockaddr_in rooms[kOnlineRoomsMax];
        // Static storage keeps these 7232 bytes off the stack but shares them between calls, so
        // they must be stored before the lock is released.
        static uint8_t records[kOnlineRoomsMax][904]; // under the state mutex
        int n = room_join(rooms, records, kOnlineRoomsMax);
        for (int i = 0; i < n && i < kOnlineRoomsMax; i++)
            uds_scan_store(rooms[i], records[i]);
    }
    uds_service_wait(kScanWait);

    const bool any = filter_is_none(filter);
    // Entries start after the 12-byte header, which is written last because it holds their totals:
    // two entries of 300 bytes give offset 612 and count 2.
    uint32_t offset = 12, count = 0;
    int changed = -1;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const double now = uds_now();
        uint8_t entry[kUdsBeaconEntryHeader + kUdsBeaconFrameMax];
        for (int i = 0; i < s.scan_count; i++) {
            const UdsScanEntry &e = s.scan[i];
            if (now - e.heard > kHeardWithin)
                continue;
            if (!any && std::memcmp(e.network + kNetHostMac, filter, 6) != 0)
                continue;
            const size_t n = uds_beacon_entry(e.network, &e.nodes[0][0], entry);
            // The sum is taken in 64 bits so it cannot wrap. The first entry that does not fit
            // ends the list, even if a later one is shorter.
            if (uint64_t{offset} + n > size)
                break;
            // With a null address nothing is copied, but entries still count towards the logged
            // total.
            if (address != 0 && uint64_t{address} + offset < kGuestSpaceBytes)
                guest_copy_to(address + offset, entry, n);
            offset += static_cast<uint32_t>(n);
            count++;
        }
        // Only a changed total is logged, and it is printed after the lock is released; -1 means
        // no change.
        if (static_cast<int>(count) != s.last_scan_found) {
            s.last_scan_found = static_cast<int>(count);
            changed = static_cast<int>(count);
        }
    }
    // The header needs all 12 bytes; a smaller buffer gets nothing.
    if (address != 0 && size > 11) {
        uint8_t header[12];
        put_le32(header, size);
        put_le32(header + 4, offset);
        put_le32(header + 8, count);
        guest_copy_to(address, header, sizeof header);
    }
    if (changed >= 0)
        std::fprintf(stderr, "uds: a scan finds %d network%s\n", changed, changed == 1 ? "" : "s");
    cmd[0] = uds_header(kRecvBeaconId, 1, 2);
    cmd[1] = 0;
    // Here the size goes above four low bits, not fourteen: 0x400 becomes 0x400C.
    cmd[2] = size << 4 | 0xC;
    cmd[3] = address;
}

void uds_decrypt_beacon_data(uint32_t *cmd) {
    // Two command ids lead here, so the reply echoes the one received.
    const uint32_t id = cmd[0] >> 16;
    uint8_t first[4 + kUdsNodeDataMax], second[4 + kUdsNodeDataMax];
    const size_t first_size = read_tag(cmd[3], cmd[4], first, sizeof first);
    const size_t second_size = read_tag(cmd[5], cmd[6], second, sizeof second);
    // Only this one byte of the network record is read; it stays 0 when the game passes no record.
    uint8_t most = 0;
    if (cmd[2] != 0)
        guest_copy_from(&most, cmd[2] + static_cast<uint32_t>(kNetMostNodes), 1);
    uint8_t nodes[kUdsNodeTableBytes];
    uds_beacon_nodes(first, first_size, second, second_size, uds_beacon_node_count(most), nodes);
    const uint32_t address = cmd[kUdsReceiveBufferWord];
    if (address != 0)
        guest_copy_to(address, nodes, sizeof nodes);
    cmd[0] = uds_header(id, 1, 2);
    cmd[1] = 0;
    cmd[2] = static_cast<uint32_t>(kUdsNodeTableBytes) << 14 | 2;
    cmd[3] = address;
}
