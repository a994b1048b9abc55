// Outside datagrams through the local-wireless receive path in each status:
// byte 0 picks the status, byte 1 the source (node 2, the host, a stranger),
// the rest is the datagram. No socket is open, so nothing is sent; what the
// state becomes must stay within the game's layout whatever a peer sends.
#include <arpa/inet.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/uds_internal.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

sockaddr_in address(uint8_t last, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | last);
    a.sin_port = htons(port);
    return a;
}

void reset(uint32_t status) {
    UdsState &st = uds_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.status = {};
    st.status.status = status;
    std::memset(st.network, 0, sizeof st.network);
    std::memset(st.nodes, 0, sizeof st.nodes);
    std::memset(st.last_heard, 0, sizeof st.last_heard);
    st.scan_count = 0;
    st.join_result = 0;
    for (UdsBind &b : st.binds) {
        b.in_use = 0;
        b.count = b.head = 0;
    }
    st.binds[0].in_use = 1;
    st.binds[0].channel = 1;
    st.binds[0].node_filter = kUdsEveryNode;
    st.host_address = address(9, 46110);
    st.host_heard = 1;
    if (status == kUdsHosting) {
        st.network[kNetMostNodes] = st.status.most_nodes = 8;
        st.status.own_node = 1;
        st.status.node_mask = 0x3;
        st.network[kNetNodeCount] = st.status.node_count = 2;
        st.node_address[1] = address(2, 46111);
        st.last_heard[1] = 1;
    } else if (status == kUdsConnected || status == kUdsSpectator) {
        st.status.own_node = 2;
        st.status.node_mask = 0x3;
        st.status.node_count = 2;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    static const uint32_t kStatuses[] = {kUdsNotConnected, kUdsHosting, kUdsConnecting, kUdsConnected,
                                         kUdsSpectator};
    reset(kStatuses[data[0] % 5]);
    sockaddr_in from = data[1] % 3 == 0 ? address(2, 46111) : data[1] % 3 == 1 ? address(9, 46110)
                                                                                : address(77, 5000);
    uds_receive_message(from, data + 2, size - 2);

    UdsState &st = uds_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    // A client's count is the host's table's nonzero ids, duplicates and all;
    // a host's own bookkeeping keeps count and mask together.
    check(st.status.node_count <= kUdsNodes);
    if (st.status.status == kUdsHosting)
        check(st.status.node_count == std::popcount(st.status.node_mask));
    check(st.status.most_nodes <= kUdsNodes);
    check(st.network[kNetAppLength] <= kNetAppMax);
    check(st.scan_count >= 0 && st.scan_count <= kUdsScanMax);
    for (int i = 0; i < st.scan_count; i++) {
        check(st.scan[i].network[kNetMostNodes] >= 2 && st.scan[i].network[kNetMostNodes] <= kUdsNodes);
        check(st.scan[i].network[kNetAppLength] <= kNetAppMax);
    }
    for (const UdsBind &b : st.binds) {
        check(b.count <= kUdsRingPackets);
        for (uint32_t i = 0; i < b.count; i++)
            check(b.ring[(b.head + i) % kUdsRingPackets].length <= kUdsDataMax);
    }
    for (int n = 1; n <= kUdsNodes; n++)
        if (st.status.node_mask & (1u << (n - 1)))
            check(st.status.slots[n - 1] == 0 || st.status.slots[n - 1] == n || st.status.status != kUdsHosting);
    return 0;
}
