// The nwm::UDS service: the game's local wireless commands, decoded from the
// IPC command buffer and answered in place, acting on the shared network
// state. Scanning and the beacon data are in uds_scan.cpp.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/guest_memory.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_token.h"
#include "net/room.h"
#include "net/uds.h"
#include "net/uds_internal.h"
#include "net/uds_service_internal.h"
#include "net/uds_service_testing.h"

namespace {

// Null means a real sleep. It is atomic so that it can be replaced while another thread is in
// uds_service_wait.
std::atomic<void (*)(double)> g_sleep{nullptr};

// One pass waits 0.1 seconds, so a LAN join gives up after about 5 seconds and an online one after
// about 22.
constexpr int kConnectPassesLan = 50;
constexpr int kConnectPassesOnline = 220;
// Counted in passes, so a join request is repeated about once a second.
constexpr int kJoinResendEvery = 10;
constexpr size_t kHostingCommandBytes = 60; // words 1-15
constexpr size_t kTraceNetworkBytes = 72;
// In words: a pull handles at most 1480 bytes, whatever size the game gives.
constexpr uint32_t kPullBufferWordsMax = 370;

using Lock = std::lock_guard<std::mutex>;

void put_le(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened before the shift, since an 8-byte value shifts by up to 56 bits.
uint64_t get_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Command words to bytes and back, little-endian as the guest stores them.
void words_to_bytes(const uint32_t *words, uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; i++)
        put_le(bytes + 4 * i, words[i], 4);
}

void bytes_to_words(const uint8_t *bytes, uint32_t *words, size_t count) {
    for (size_t i = 0; i < count; i++)
        words[i] = static_cast<uint32_t>(get_le(bytes + 4 * i, 4));
}

// The plain success reply. It overwrites cmd[0] and cmd[1], so a handler must have read its
// parameters from them before calling this.
void reply_ok(uint32_t *cmd, uint32_t id) {
    cmd[0] = uds_header(id, 1, 0);
    cmd[1] = 0;
}

// A one-shot kernel event and the service's own handle to it.
uint32_t new_event_handle() {
    KernelObject *event = kernel_object_new(kObjEvent);
    event->reset_type = kResetOneShot;
    return kernel_handle_new(event);
}

// Another handle to the object behind `handle`, for the game.
uint32_t game_handle(uint32_t handle) {
    // The game can close its handle without closing the service's, which is still needed for
    // signalling. A handle with no object behind it gives 0.
    KernelObject *object = kernel_handle_get(handle);
    return object ? kernel_handle_new(object) : 0;
}

void trace_command(const uint32_t *cmd) {
    char line[32 + 23 * 9];
    int at = std::snprintf(line, sizeof line, "uds: command %08x:", cmd[0]);
    // The header holds two six-bit word counts: for 0x001B0302 they are 12 and 2, so 14 words are
    // printed. The cap of 23 matches the line buffer, which has 9 characters for each word.
    uint32_t words = ((cmd[0] >> 6) & 0x3F) + (cmd[0] & 0x3F);
    for (uint32_t i = 1; i <= words && i <= 23; i++)
        at += std::snprintf(line + at, sizeof line - at, " %08x", cmd[i]);
    std::fprintf(stderr, "%s\n", line);
}

// The game's network record, with only the passphrase's length: its bytes
// are never read.
void trace_network(const char *what, const uint8_t *network, bool with_length, uint32_t pass_length) {
    char line[64 + kTraceNetworkBytes * 3 + 32];
    int at = std::snprintf(line, sizeof line, "uds: the game's network to %s:", what);
    for (size_t i = 0; i < kTraceNetworkBytes; i++)
        at += std::snprintf(line + at, sizeof line - at, " %02x", network[i]);
    if (with_length)
        std::snprintf(line + at, sizeof line - at, "; passphrase %u", pass_length);
    else
        std::snprintf(line + at, sizeof line - at, "; passphrase");
    std::fprintf(stderr, "%s\n", line);
}

// Each byte takes three characters. The loop stops while there is still room for the terminator,
// and zero length gives an empty string.
void hex_bytes(char *out, size_t size, const uint8_t *data, size_t length) {
    size_t at = 0;
    out[0] = 0;
    for (size_t i = 0; i < length && i < 512 && at + 4 < size; i++)
        at += std::snprintf(out + at, size - at, "%02x ", data[i]);
}

// Spectators count as connected here, so they too announce that they leave. send_to makes its own
// test, which shuts them out.
bool connected(const UdsState &s) {
    return s.status.status == kUdsConnected || s.status.status == kUdsSpectator;
}

// ---- commands ----

void initialize(UdsState &s, uint32_t *cmd, uint32_t id) {
    uint32_t event;
    {
        Lock lock(s.mutex);
        // The event is made once and kept, so a repeated initialize hands out another handle to
        // the same event.
        if (!s.status_event)
            s.status_event = new_event_handle();
        words_to_bytes(cmd + 2, s.own_node, 10);
        // Everything learned in an earlier session is dropped: status, nodes, binds and scan
        // results. A join therefore needs a new scan first.
        s.status = {};
        s.status.status = kUdsNotConnected;
        std::memset(s.nodes, 0, sizeof s.nodes);
        std::memset(s.binds, 0, sizeof s.binds);
        std::memset(s.last_heard, 0, sizeof s.last_heard);
        std::memset(s.scan, 0, sizeof s.scan);
        s.scan_count = 0;
        uds_mac_address(s.own_mac);
        event = s.status_event;
    }
    // The transport is started between the two locked blocks, not under the mutex. An already open
    // socket is kept.
    if (s.socket.load() < 0)
        uds_transport_start();
    {
        Lock lock(s.mutex);
        // The game's node info may arrive without an identity; a zero one is replaced by this
        // run's id, and any other value is left alone.
        if (get_le(s.own_node + kNodeIdentity, 8) == 0)
            put_le(s.own_node + kNodeIdentity, uds_run_id(), 8);
        if (uds_trace()) {
            char line[96 + kNodeInfoBytes * 3];
            int at = std::snprintf(line, sizeof line, "uds: this copy: address %02x:%02x:%02x:%02x:%02x:%02x, node info",
                                   s.own_mac[0], s.own_mac[1], s.own_mac[2], s.own_mac[3], s.own_mac[4],
                                   s.own_mac[5]);
            for (size_t i = 0; i < kNodeInfoBytes; i++)
                at += std::snprintf(line + at, sizeof line - at, " %02x", s.own_node[i]);
            std::fprintf(stderr, "%s\n", line);
        }
    }
    cmd[0] = uds_header(id, 1, 2);
    cmd[1] = 0;
    cmd[2] = 0;
    cmd[3] = game_handle(event);
}

void shutdown(UdsState &s, uint32_t *cmd, uint32_t id) {
    {
        Lock lock(s.mutex);
        // The farewell must go out while the status still tells host from client and the transport
        // is still running; both are undone further down.
        if (s.status.status == kUdsHosting)
            uds_send_bye_all();
        else if (s.status.status == kUdsConnected)
            uds_send_leave();
        s.status.status = kUdsNotConnected;
        s.status.reason = kUdsReasonNone;
    }
    // Called after the lock is released, in the same way as the transport's start.
    if (s.socket.load() >= 0)
        uds_transport_stop();
    reply_ok(cmd, id);
}

void begin_hosting(UdsState &s, uint32_t *cmd, uint32_t id) {
    Lock lock(s.mutex);
    // Clearing first matters because command 0x04 brings only the first 60 bytes, inline in the
    // command words. The rest would otherwise keep data of an earlier network. The other command
    // passes a pointer to a whole record in word 3.
    std::memset(s.network, 0, sizeof s.network);
    if (id == 0x04)
        words_to_bytes(cmd + 1, s.network, kHostingCommandBytes / 4);
    else if (cmd[3] != 0)
        guest_copy_from(s.network, cmd[3], kNetworkInfoBytes);
    if (uds_trace())
        trace_network("host", s.network, id == 0x1D, cmd[1]);

    // From here on the service overrides the game's record: the host address is this copy's own,
    // whatever the game wrote. The trace above runs first so that it shows what the game sent.
    std::memcpy(s.network + kNetHostMac, s.own_mac, 6);
    // A channel of 0 leaves the choice to the service; get_channel falls back to the same 11.
    if (s.network[kNetChannel] == 0)
        s.network[kNetChannel] = 11;
    static const uint8_t kOui[4] = {0x00, 0x1F, 0x32, 0x15};
    std::memcpy(s.network + kNetOui, kOui, 4);
    uint8_t most = s.network[kNetMostNodes];
    // A network needs room for the host and one more, so 0, 1 and anything above kUdsNodes all
    // become kUdsNodes.
    if (most < 2 || most > kUdsNodes)
        most = kUdsNodes;
    s.network[kNetMostNodes] = most;
    s.network[kNetNodeCount] = 1;

    std::memset(s.nodes, 0, sizeof s.nodes);
    // The host is node 1 in slot 0. The id has to be in own_node before it is copied to the table,
    // where node_information searches by id.
    put_le(s.own_node + kNodeNetworkId, 1, 2);
    std::memcpy(s.nodes[0], s.own_node, kNodeInfoBytes);
    std::memset(s.last_heard, 0, sizeof s.last_heard);

    s.status = {};
    s.status.status = kUdsHosting;
    s.status.reason = kUdsReasonMade;
    s.status.own_node = 1;
    // Masks are by slot, not by node id: bit 0 stands for slot 0, the host itself.
    s.status.changed_mask = 1;
    s.status.slots[0] = 1;
    s.status.node_count = 1;
    s.status.most_nodes = most;
    s.status.node_mask = 1;
    std::fprintf(stderr, "uds: hosting a network for up to %d players (port %u)\n", most,
                 static_cast<unsigned>(s.port.load()));
    // Signalled once the status is complete, so that a game woken by the event reads the finished
    // state.
    uds_signal_status();
    reply_ok(cmd, id);
}

void destroy_network(UdsState &s, uint32_t *cmd, uint32_t id) {
    Lock lock(s.mutex);
    if (s.status.status != kUdsHosting)
        return uds_fail(cmd, id, kUdsWrongStatus);
    // Sent before the status is reset, while this copy still counts as host and the node list is
    // intact.
    uds_send_bye_all();
    std::memset(s.last_heard, 0, sizeof s.last_heard);
    s.status = {};
    s.status.status = kUdsNotConnected;
    // The host's node id survives the reset; disconnect_network keeps a client's id in the same
    // way.
    s.status.own_node = 1;
    uds_signal_status();
    uds_release_binds();
    std::fprintf(stderr, "uds: the network closed\n");
    reply_ok(cmd, id);
}

void connect_network(UdsState &s, uint32_t *cmd, uint32_t id) {
    uint8_t network[kNetworkInfoBytes] = {};
    uint8_t type;
    // Command 0x09 carries the record's first 60 bytes in words 1 to 15 and the type in word 16.
    // The other form has the type in word 1 and a pointer to the record in word 4.
    if (id == 0x09) {
        words_to_bytes(cmd + 1, network, kHostingCommandBytes / 4);
        type = static_cast<uint8_t>(cmd[16]);
    } else {
        type = static_cast<uint8_t>(cmd[1]);
        if (cmd[4] != 0)
            guest_copy_from(network, cmd[4], kNetworkInfoBytes);
    }
    if (uds_trace())
        trace_network("join", network, id == 0x1E, cmd[2]);

    int passes;
    {
        Lock lock(s.mutex);
        const UdsScanEntry *found = nullptr;
        // The host address alone identifies the network. The game must have scanned it before,
        // because the network address to send to comes from the scan entry and not from the game's
        // record.
        for (int i = 0; i < s.scan_count && !found; i++)
            if (std::memcmp(s.scan[i].network + kNetHostMac, network + kNetHostMac, 6) == 0)
                found = &s.scan[i];
        if (!found) {
            // A connecting status left by an earlier attempt is cleared; any other status is kept,
            // as this join has not begun.
            if (s.status.status == kUdsConnecting)
                s.status.status = kUdsNotConnected;
            std::fprintf(stderr, "uds: joining the network failed (its host is not known)\n");
            return uds_fail(cmd, id, kUdsNotJoined);
        }
        // Set before the request is sent, and under the same lock, so that a quick answer cannot
        // be overwritten with the waiting value.
        s.join_result = kUdsJoinWaiting;
        s.status = {};
        s.status.status = kUdsConnecting;
        s.host_address = found->source;
        uds_send_join(type);
        // Whether the host is reached through the online room decides how long to wait; such a
        // connection gets more than four times the passes.
        s.host_online = room_is_member_address(s.host_address) != 0;
        passes = s.host_online ? kConnectPassesOnline : kConnectPassesLan;
    }
    int32_t result = kUdsJoinWaiting;
    // The lock is taken anew in each pass, after the wait, so that the answer can be stored from
    // elsewhere in between. Holding it across the loop would keep join_result at waiting until the
    // time ran out.
    for (int pass = 0; pass < passes; pass++) {
        uds_service_wait(0.1);
        Lock lock(s.mutex);
        result = s.join_result;
        if (result != kUdsJoinWaiting)
            break;
        // True on passes 9, 19, 29 and so on, so one lost request does not fail the join.
        if (pass % kJoinResendEvery == kJoinResendEvery - 1)
            uds_send_join(type);
    }
    if (result == kUdsJoinDone)
        return reply_ok(cmd, id);
    {
        Lock lock(s.mutex);
        // Only a join still in progress is undone; a status that has changed since the last pass
        // is left as it is.
        if (s.status.status == kUdsConnecting)
            s.status.status = kUdsNotConnected;
    }
    std::fprintf(stderr, "uds: joining the network %s\n",
                 result == kUdsJoinOnlineFailed ? "failed (no connection to its host)"
                 : result == kUdsJoinRejected   ? "refused (it is full)"
                                                : "timed out");
    uds_fail(cmd, id, kUdsNotJoined);
}

void disconnect_network(UdsState &s, uint32_t *cmd, uint32_t id) {
    Lock lock(s.mutex);
    // A host has to close its network with destroy_network, which says goodbye to all its clients.
    if (s.status.status == kUdsHosting)
        return uds_fail(cmd, id, kUdsWrongStatus);
    // Leaving is announced before the status is cleared. A copy that is in no network skips this
    // and still gets success.
    if (connected(s))
        uds_send_leave();
    uint16_t own = s.status.own_node;
    s.status = {};
    s.status.status = kUdsNotConnected;
    s.status.own_node = own;
    uds_signal_status();
    uds_release_binds();
    reply_ok(cmd, id);
}

void connection_status(UdsState &s, uint32_t *cmd, uint32_t id) {
    ConnectionStatus copy;
    {
        Lock lock(s.mutex);
        // Copying and clearing the mask under one lock reports each change once: a change made
        // after the copy stays for the next call.
        copy = s.status;
        s.status.changed_mask = 0;
    }
    uint8_t bytes[sizeof copy];
    std::memcpy(bytes, &copy, sizeof copy);
    // Thirteen reply words: the result and 12 words, or 48 bytes, of status.
    cmd[0] = uds_header(id, 13, 0);
    cmd[1] = 0;
    bytes_to_words(bytes, cmd + 2, 12);
}

void node_information(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint16_t wanted = static_cast<uint16_t>(cmd[1]);
    uint8_t node[kNodeInfoBytes];
    {
        Lock lock(s.mutex);
        int slot = -1;
        // The search goes by the id stored in the node record, not by slot number, and takes the
        // first match.
        for (int i = 0; i < kUdsNodes && slot < 0; i++)
            if (get_le(s.nodes[i] + kNodeNetworkId, 2) == wanted)
                slot = i;
        if (slot < 0)
            return uds_fail(cmd, id, kUdsNoSuchNode);
        // Copied under the lock, so the reply cannot mix two states of the slot.
        std::memcpy(node, s.nodes[slot], sizeof node);
    }
    cmd[0] = uds_header(id, 11, 0);
    cmd[1] = 0;
    bytes_to_words(node, cmd + 2, 10);
}

void set_application_data(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint32_t length = cmd[1];
    // Refused before the record is touched, so a failed call leaves the earlier application data
    // whole.
    if (length > kNetAppMax)
        return uds_fail(cmd, id, kUdsTooLarge);
    Lock lock(s.mutex);
    s.network[kNetAppLength] = static_cast<uint8_t>(length);
    if (cmd[3] != 0)
        guest_copy_from(s.network + kNetAppData, cmd[3], length);
    reply_ok(cmd, id);
}

void get_application_data(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint32_t size = cmd[1];
    const uint32_t address = cmd[kUdsReceiveBufferWord];
    uint32_t n;
    {
        Lock lock(s.mutex);
        // On a client the record came from the host: its length byte may
        // say more than the record holds.
        n = s.network[kNetAppLength];
        if (n > kNetAppMax)
            n = kNetAppMax;
        // Data that does not fit is not cut short: with 100 bytes stored and a buffer of 64, the
        // game gets success and a length of 0.
        if (size < n)
            n = 0;
        else if (n > 0 && address != 0)
            guest_copy_to(address, s.network + kNetAppData, n);
    }
    cmd[0] = uds_header(id, 2, 2);
    cmd[1] = 0;
    cmd[2] = n;
    // The descriptor carries the bytes returned, not the buffer's size: 4 bytes give 0x10002.
    cmd[3] = n << 14 | 2;
    cmd[4] = address;
}

void bind(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint8_t channel = static_cast<uint8_t>(cmd[3]);
    uint32_t event;
    {
        Lock lock(s.mutex);
        int chosen = -1;
        // A channel already bound is taken over, with its id and filter replaced, so one channel
        // does not use up two slots. Otherwise the first free slot serves.
        for (int i = 0; i < kUdsBinds; i++)
            if (s.binds[i].in_use && s.binds[i].channel == channel)
                chosen = i;
        for (int i = 0; i < kUdsBinds && chosen < 0; i++)
            if (!s.binds[i].in_use)
                chosen = i;
        if (chosen < 0)
            return uds_fail(cmd, id, kUdsNoFreeBind);
        UdsBind &b = s.binds[chosen];
        // unbind leaves the event handle in the slot, so a later bind there reuses it.
        if (!b.event_handle)
            b.event_handle = new_event_handle();
        b.in_use = 1;
        b.bind_id = cmd[1];
        b.channel = channel;
        b.node_filter = static_cast<uint16_t>(cmd[4]);
        // Emptying the queue keeps packets from the slot's previous use away from the new bind.
        b.head = 0;
        b.count = 0;
        event = b.event_handle;
    }
    cmd[0] = uds_header(id, 1, 2);
    cmd[1] = 0;
    cmd[2] = 0;
    cmd[3] = game_handle(event);
}

void unbind(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint32_t bind_id = cmd[1];
    {
        Lock lock(s.mutex);
        // An id that matches no bind is not an error; the reply is the same.
        for (UdsBind &b : s.binds)
            if (b.in_use && b.bind_id == bind_id) {
                b.in_use = 0;
                // Signalled after the slot is freed, so a thread waiting for packets wakes up, and
                // its next pull no longer finds the bind.
                uds_signal_bind(b);
            }
    }
    cmd[0] = uds_header(id, 5, 0);
    cmd[1] = 0;
    cmd[2] = bind_id;
    cmd[3] = cmd[4] = cmd[5] = 0;
}

void pull_packet(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint32_t bind_id = cmd[1];
    // The word count is capped before it is multiplied, so a huge value cannot overflow: 1000
    // words become 370, or 1480 bytes.
    const uint32_t buffer_bytes = (cmd[2] < kPullBufferWordsMax ? cmd[2] : kPullBufferWordsMax) * 4;
    const uint32_t most = cmd[3];
    const uint32_t address = cmd[kUdsReceiveBufferWord];
    // "Most bytes" is the game's word; the buffer it gave may be smaller.
    const uint32_t limit = most < buffer_bytes ? most : buffer_bytes;
    uint32_t length = 0, source = 0;
    {
        Lock lock(s.mutex);
        const uint32_t st = s.status.status;
        UdsBind *b = nullptr;
        // Outside a network no bind is looked up, so a wrong status and an unknown bind id end in
        // the same error.
        if (st == kUdsHosting || st == kUdsConnected || st == kUdsSpectator)
            for (UdsBind &c : s.binds)
                if (!b && c.in_use && c.bind_id == bind_id)
                    b = &c;
        if (!b)
            return uds_fail(cmd, id, kUdsWrongStatus);
        // The packet is only looked at here. One that is too long stays at the front, and the game
        // can pull again with a larger buffer. An empty queue is no error: length and source are
        // both 0.
        if (const UdsPacket *p = uds_ring_front(*b)) {
            if (p->length > limit)
                return uds_fail(cmd, id, kUdsTooLarge);
            length = p->length;
            source = p->source;
            if (address != 0)
                guest_copy_to(address, p->data, length);
            if (uds_trace())
                std::fprintf(stderr, "uds: pulled %u bytes from node %u (buffer %u, max %u)\n", length, source,
                             buffer_bytes, most);
            // Done after the copy, because p points at the packet in the ring.
            uds_ring_pop(*b);
        }
    }
    cmd[0] = uds_header(id, 3, 2);
    cmd[1] = 0;
    cmd[2] = length;
    cmd[3] = source;
    // Unlike get_application_data, this descriptor gives the buffer's size; the packet's length is
    // in word 2.
    cmd[4] = buffer_bytes << 14 | 2;
    cmd[5] = address;
}

void send_to(UdsState &s, uint32_t *cmd, uint32_t id) {
    const uint16_t destination = static_cast<uint16_t>(cmd[2]);
    const uint8_t channel = static_cast<uint8_t>(cmd[3]);
    const uint32_t length = cmd[5];
    const uint8_t flags = static_cast<uint8_t>(cmd[6]);
    // This check also protects the fixed buffer below, which holds kUdsDataMax bytes.
    if (length > kUdsDataMax)
        return uds_fail(cmd, id, kUdsTooLarge);
    uint8_t data[kUdsDataMax] = {};
    if (cmd[8] != 0)
        guest_copy_from(data, cmd[8], length);
    Lock lock(s.mutex);
    // Spectators may pull packets but not send them, so only host and client pass.
    if (s.status.status != kUdsHosting && s.status.status != kUdsConnected)
        return uds_fail(cmd, id, kUdsWrongStatus);
    // Node 0 and this copy's own node are no valid destinations, so a node cannot send to itself.
    if (destination == 0 || destination == s.status.own_node)
        return uds_fail(cmd, id, kUdsNoSuchNode);
    if (uds_trace()) {
        char hex[512 * 3 + 4];
        hex_bytes(hex, sizeof hex, data, length);
        std::fprintf(stderr, "uds: send to %04x, channel %u, flags %02x, %u bytes: %s\n", destination, channel,
                     flags, length, hex);
    }
    uds_send_data(destination, channel, flags, data, static_cast<uint16_t>(length));
    reply_ok(cmd, id);
}

void get_channel(UdsState &s, uint32_t *cmd, uint32_t id) {
    uint32_t channel;
    {
        Lock lock(s.mutex);
        // A connecting copy already counts as having a channel. A record with channel 0 is
        // reported as 11, the default used for hosting.
        channel = s.status.status == kUdsNotConnected ? 0
                  : s.network[kNetChannel]            ? s.network[kNetChannel]
                                                      : 11;
    }
    cmd[0] = uds_header(id, 2, 0);
    cmd[1] = 0;
    cmd[2] = channel;
}

void not_known(UdsState &s, uint32_t *cmd, uint32_t id) {
    {
        Lock lock(s.mutex);
        bool seen = false;
        // The whole header is compared, not only the id, so one id with different word counts is
        // logged once for each form. After 32 different headers new ones go unlogged but still get
        // success.
        for (int i = 0; i < s.unknown_count && !seen; i++)
            seen = s.unknown_headers[i] == cmd[0];
        if (!seen && s.unknown_count < 32) {
            s.unknown_headers[s.unknown_count++] = cmd[0];
            std::fprintf(stderr, "uds: command %08x not known (replying success)\n", cmd[0]);
        }
    }
    reply_ok(cmd, id);
}

} // namespace

void uds_service_wait(double seconds) {
    // The kernel token is given up during the wait so that other guest threads can run.
    // connect_network and uds_recv_beacon_data both release the state mutex before they call this;
    // keeping it would block whoever must store the answer they wait for.
    kernel_token_leave("uds: waiting on the network");
    // Loaded once, so the pointer tested is the one called even if it is replaced meanwhile.
    if (void (*fn)(double) = g_sleep.load())
        fn(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kernel_token_reenter();
}

// Lets a test run the waits without real time passing; null brings the real sleep back.
void uds_service_test_set_sleep(void (*fn)(double)) { g_sleep.store(fn); }

void nwm_uds_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    UdsState &s = uds_state();
    // The id is taken from the header before a handler replaces it with the reply's. Handlers
    // write their reply over the same words, so the trace also has to come first.
    const uint32_t id = cmd[0] >> 16;
    if (uds_trace())
        trace_command(cmd);
    // Ids that share a handler are two forms of one command; the handler looks at the id where
    // their parameters differ.
    switch (id) {
    case 0x01:
    case 0x1B:
        return initialize(s, cmd, id);
    case 0x03:
        return shutdown(s, cmd, id);
    case 0x04:
    case 0x1D:
        return begin_hosting(s, cmd, id);
    // The mutex is taken here because there is no handler to do it. The reply is success whether
    // or not the node was present.
    case 0x05: {
        Lock lock(s.mutex);
        uds_eject(static_cast<uint16_t>(cmd[1]));
        return reply_ok(cmd, id);
    }
    // Accepted without any effect on the network state.
    case 0x06:
    case 0x07:
    case 0x15:
        return reply_ok(cmd, id);
    case 0x08:
        return destroy_network(s, cmd, id);
    case 0x09:
    case 0x1E:
        return connect_network(s, cmd, id);
    case 0x0A:
        return disconnect_network(s, cmd, id);
    case 0x0B:
        return connection_status(s, cmd, id);
    case 0x0D:
        return node_information(s, cmd, id);
    case 0x0E:
    case 0x1F:
        // This handler and the next get no state or id; they fetch what they need themselves.
        return uds_decrypt_beacon_data(cmd);
    case 0x0F:
        return uds_recv_beacon_data(cmd);
    case 0x10:
        return set_application_data(s, cmd, id);
    case 0x11:
        return get_application_data(s, cmd, id);
    case 0x12:
        return bind(s, cmd, id);
    case 0x13:
        return unbind(s, cmd, id);
    case 0x14:
        return pull_packet(s, cmd, id);
    case 0x17:
        return send_to(s, cmd, id);
    case 0x1A:
        return get_channel(s, cmd, id);
    default:
        return not_known(s, cmd, id);
    }
}
