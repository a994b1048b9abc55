// Local wireless inside net/: the one state record that the nwm::UDS commands,
// the network thread and the transport share, and what each calls of the
// others. Not for other folders: they see net/uds.h.
//
// Lock order: the state mutex (UdsState::mutex) first; under it the test
// network's mutex (UdsTestNet::mutex), the room client's or the kernel's
// (event signalling), one at a time. Nothing here is called with the kernel
// mutex held.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "net/uds.h"

// ---- sizes and fixed values ----

constexpr int kUdsNodes = 16;        // node ids 1..16, entry n-1 for node n
constexpr int kUdsBinds = 16;
constexpr int kUdsRingPackets = 64;  // per bind; the 65th drops the oldest
constexpr int kUdsScanMax = 8;
constexpr uint32_t kUdsDataMax = 1478;     // game data bytes in one "data" message
constexpr size_t kUdsMessageMax = 2048;    // a whole datagram
constexpr size_t kUdsHeaderBytes = 6;      // magic, kind, 0
constexpr size_t kUdsPayloadMax = kUdsMessageMax - kUdsHeaderBytes;
constexpr uint16_t kUdsPortBase = 46110;   // the first of eight ports
constexpr int kUdsPortRange = 8;
constexpr uint16_t kUdsEveryNode = 0xFFFF; // a data destination or bind filter
constexpr int kUdsBroadcastMax = 16;       // interface broadcast addresses kept

constexpr size_t kNetworkInfoBytes = 264;
constexpr size_t kNodeInfoBytes = 40;
constexpr size_t kUdsRecordBytes = kNetworkInfoBytes + kUdsNodes * kNodeInfoBytes; // 904

// Fields of the 3DS's NetworkInfo that the system reads or writes; every other
// byte is carried as the game gave it.
constexpr size_t kNetHostMac = 0x00;    // 6 bytes
constexpr size_t kNetChannel = 0x06;    // u8
constexpr size_t kNetOui = 0x0C;        // 3 bytes
constexpr size_t kNetOuiType = 0x0F;    // u8
constexpr size_t kNetWord = 0x10;       // 4 bytes, copied into "search"
constexpr size_t kNetNodeCount = 0x1C;  // u8
constexpr size_t kNetMostNodes = 0x1D;  // u8
constexpr size_t kNetAppLength = 0x3F;  // u8, at most kNetAppMax
constexpr size_t kNetAppData = 0x40;
constexpr size_t kNetAppMax = 200;

// Fields of the 3DS's NodeInfo.
constexpr size_t kNodeIdentity = 0x00;  // u64
constexpr size_t kNodeName = 0x08;      // 10 UTF-16 code units
constexpr size_t kNodeNameUnits = 10;
constexpr size_t kNodeNetworkId = 0x20; // u16, 0 = empty entry

// The first four bytes of every message.
inline constexpr char kUdsMagic[4] = {'K', 'D', 'U', '1'};

enum UdsMessageKind : uint8_t {
    kUdsSearch = 1,
    kUdsBeacon = 2,
    kUdsJoin = 3,
    kUdsJoined = 4,
    kUdsReject = 5,
    kUdsNodesMsg = 6,
    kUdsData = 7,
    kUdsLeave = 8,
    kUdsBye = 9,
    kUdsPing = 10,
    kUdsPong = 11,
};

// ConnectionStatus::status
enum : uint32_t {
    kUdsNotConnected = 3,
    kUdsHosting = 6,
    kUdsConnecting = 7,
    kUdsConnected = 9,
    kUdsSpectator = 10, // never set here; treated as connected
};

// ConnectionStatus::reason
enum : uint32_t { kUdsReasonNone = 0, kUdsReasonMade = 1, kUdsReasonLost = 4 };

// UdsState::join_result
enum : int32_t { kUdsJoinWaiting = 0, kUdsJoinDone = 1, kUdsJoinRejected = -1, kUdsJoinOnlineFailed = -2 };

// ---- records ----

// The 3DS's layout, returned to the game whole.
struct ConnectionStatus {
    uint32_t status;
    uint32_t reason;
    uint16_t own_node;
    uint16_t changed_mask; // bit n-1: node n came or went since the game last read this
    uint16_t slots[kUdsNodes];
    uint8_t node_count;
    uint8_t most_nodes;
    uint16_t node_mask;    // bit n-1: node n is present
};
static_assert(sizeof(ConnectionStatus) == 48);

struct UdsPacket {
    uint16_t source;
    uint16_t length;
    uint8_t data[kUdsDataMax];
};

struct UdsBind {
    uint32_t in_use;
    uint32_t bind_id;      // the game's
    uint8_t channel;
    uint16_t node_filter;  // a node id, or kUdsEveryNode
    uint32_t event_handle; // 0 until the first Bind that uses this bind
    UdsPacket ring[kUdsRingPackets];
    uint32_t head;         // the oldest packet
    uint32_t count;
};

// A network heard from a beacon (or the room list): NetworkInfo then nodes.
struct UdsScanEntry {
    sockaddr_in source;
    uint8_t network[kNetworkInfoBytes];
    uint8_t nodes[kUdsNodes][kNodeInfoBytes];
    double heard;
};

struct UdsNodeStats {
    uint32_t packets_sent;
    uint32_t packets_received;
    uint64_t bytes_sent;     // game data only, no message headers
    uint64_t bytes_received;
    double ping_sum;         // seconds
    double ping_shortest;
    double ping_longest;
    uint32_t pongs;
    uint32_t pings_sent;
};

// One queued datagram of the test network; its bytes follow the record in the
// same heap block, freed once sent.
struct UdsDelayedPacket {
    UdsDelayedPacket *next;
    double due;              // seconds on the uds clock
    sockaddr_in to;
    uint32_t length;
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// The test network: delays, jitters and drops outgoing datagrams. Every field
// but the settings and `on` is guarded by its own mutex; the settings and
// `on` change only while no sender runs (transport start and stop).
struct UdsTestNet {
    double delay = 0;   // seconds
    double jitter = 0;  // seconds
    double loss = 0;    // percent, 0..100
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::condition_variable wake;
    uint32_t random = 0;
    uint32_t dropped = 0;
    UdsDelayedPacket *head = nullptr;
    UdsDelayedPacket *tail = nullptr;
    double last_due = 0;
    bool stop = false;
    std::thread thread;
};

// A join-address host name and what the network thread last resolved it to.
// Names resolve off the state mutex: a slow resolver would otherwise stall
// every guest thread inside a UDS command.
struct UdsNameEntry {
    char host[256];
    in_addr address;
    bool resolved;      // address is good
    bool tried;         // looked up at least once
    double looked_up;   // when, on the uds clock; refreshed at most every 10 s
};
constexpr int kUdsNameCache = 16;

// Who got an answer to "search" or "ping" lately: each source at most once
// per 250 ms, and 64 answers a second in all, so a spoofed request cannot
// turn this copy into an amplifier.
struct UdsAnswerSlot {
    uint32_t address; // network byte order
    uint16_t port;    // network byte order
    double last;      // 0 = free
};
constexpr int kUdsAnswerSlots = 64;

// One per process, made once and never destroyed: the network thread and the
// delayed-send thread may still touch it while the process exits. Every field
// is guarded by `mutex` unless its comment says otherwise.
struct UdsState {
    std::mutex mutex;

    uint32_t status_event = 0;        // kernel handle, made by the first Initialize
    uint8_t own_node[kNodeInfoBytes] = {};
    uint8_t own_mac[6] = {};

    ConnectionStatus status = {};
    uint8_t network[kNetworkInfoBytes] = {};
    uint8_t nodes[kUdsNodes][kNodeInfoBytes] = {};

    UdsBind binds[kUdsBinds] = {};

    // Transport. The socket is read by every sender, with the mutex or not.
    std::atomic<int> socket{-1};
    std::atomic<uint16_t> port{0};    // bound port, 0 until bound
    std::atomic<bool> net_running{false};
    std::thread net_thread;
    UdsTestNet testnet;

    sockaddr_in node_address[kUdsNodes] = {};
    double last_heard[kUdsNodes] = {};  // > 0 while the node is present

    sockaddr_in host_address = {};      // the host a client joins or joined
    double host_heard = 0;
    bool host_online = false;           // host_address is an online member's
    int32_t join_result = kUdsJoinWaiting;

    UdsScanEntry scan[kUdsScanMax] = {};
    int scan_count = 0;
    int last_scan_found = -1;           // networks the previous scan listed; -1 none yet

    UdsNodeStats stats[kUdsNodes] = {};
    double stats_time = 0;              // 0 = none yet
    double beacons_asked = 0;           // the game last scanned; 0 = never
    double second_step = 0;             // the network thread's last once-a-second step

    // Unrecognised command headers already logged.
    uint32_t unknown_headers[32] = {};
    int unknown_count = 0;

    // Search: the join-address text last seen and the last host that failed.
    char join_text[1024] = {};
    char failed_host[256] = {};
    UdsNameEntry names[kUdsNameCache] = {};
    int name_count = 0;

    UdsAnswerSlot answered[kUdsAnswerSlots] = {};
    double answer_window = 0;           // start of the current second
    int answers_in_window = 0;

    // Passes of the network thread's loop and once-a-second steps so far, for
    // tests that wait for the thread on an injected clock.
    std::atomic<uint64_t> passes{0};
    std::atomic<uint64_t> second_steps{0};
};

// The state record, made on first use.
UdsState &uds_state();

// Little-endian u16 fields of messages and records.
inline uint16_t uds_rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void uds_wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// The network record hosts advertise: NetworkInfo then the node table. State mutex held.
void uds_record_of(uint8_t out[kUdsRecordBytes]);

// TRV_UDS_TRACE is set: the service's and the network's trace lines.
bool uds_trace();

// ---- clock ----

// Seconds on the monotonic clock, or on the test clock while one is set. Every
// timer of local wireless reads this.
double uds_now();
// Tests: read this instead of the monotonic clock (nullptr: the real one).
using UdsClockFn = double (*)();
void uds_set_clock(UdsClockFn fn);

// ---- identity ----

// The run identity for a real-time clock reading and a process id, and the MAC
// address made from an identity (uds_run_id and uds_mac_address use these).
uint64_t uds_run_id_from(int64_t seconds, int64_t nanoseconds, int64_t pid);
void uds_mac_from_id(uint64_t id, uint8_t out[6]);

// ---- transport ----

// Socket, ports, test network and the network thread. Called without the state
// mutex by Initialize (when there is no socket) and Shutdown (when there is).
void uds_transport_start();
void uds_transport_stop();

// The base port: TRV_UDS_PORT when it parses to more than 0, else 46110.
uint16_t uds_base_port();

// One message to `to`: built, offered to the room client, then sent or queued
// on the test network. Nothing leaves without a socket or past 2048 bytes.
// With the state mutex held or not.
void uds_send_message(const sockaddr_in &to, uint8_t kind, const void *payload, size_t length);
// A finished datagram to the test network (dropped, or queued with its due time).
void uds_send_raw(const sockaddr_in &to, const uint8_t *bytes, size_t length);
// The delayed-send thread's body.
void uds_send_thread();
// The IPv4 broadcast addresses of this machine's interfaces (port 0); at most 16.
int uds_broadcast_addresses(sockaddr_in out[kUdsBroadcastMax]);
// One pass of searches: the range's other local ports, broadcasts, and the
// join addresses. State mutex held.
void uds_search();

// ---- network protocol (state mutex held unless said) ----

// One received message; takes the state mutex itself.
void uds_receive_message(const sockaddr_in &from, const uint8_t *message, size_t size);
// A message from an online member's data channel; takes the state mutex itself.
void uds_deliver_online(const sockaddr_in &member, const uint8_t *message, size_t size);
// An online member's connection went away; takes the state mutex itself.
void uds_peer_left(const sockaddr_in &member, const char *reason);

void uds_queue_packet(uint16_t source, uint16_t destination, uint8_t channel, const uint8_t *data,
                      uint16_t length);
void uds_send_nodes(int except_node);
void uds_status_from_nodes();
void uds_node_add(int node);
void uds_node_remove(int node);
void uds_host_gone(const char *reason);
void uds_scan_store(const sockaddr_in &source, const uint8_t record[kUdsRecordBytes]);
void uds_stats_clear(double now);

// Signals the connection-status event / a bind's receive event (no-op at 0).
void uds_signal_status();
void uds_signal_bind(const UdsBind &bind);
// Every bind in use released and its event signalled.
void uds_release_binds();

// A present node (last heard > 0); false for ids outside 1..16.
bool uds_node_present(int node);
// The message to node n's recorded address (nothing for ids outside 2..16).
void uds_send_to_node(int node, uint8_t kind, const void *payload, size_t length);
// The message to the client's host address.
void uds_send_to_host(uint8_t kind, const void *payload, size_t length);

// Service operations on the network.
// "join" {own MAC, connection type, own NodeInfo} to the host address.
void uds_send_join(uint8_t connection_type);
// "bye" to every present node 2..16.
void uds_send_bye_all();
// "leave" {own node id} to the host.
void uds_send_leave();
// EjectClient: "bye" to and removal of node k (0xFFFF every client) when
// hosting, then "nodes" to the rest and the status event signalled.
void uds_eject(uint16_t node);
// SendTo after its checks: the "data" payload built and sent to the present
// destination node(s) when hosting, to the host when connected, each counted
// in the statistics. `data` may be null (zeros are sent).
void uds_send_data(uint16_t destination, uint8_t channel, uint8_t flags, const uint8_t *data, uint16_t length);
// The bind's oldest packet (null when its ring is empty), and its removal.
const UdsPacket *uds_ring_front(const UdsBind &bind);
void uds_ring_pop(UdsBind &bind);

// ---- network thread ----

void uds_net_thread();
// The once-a-second step at `now`, state mutex held (the thread calls it; tests may too).
void uds_net_second(double now);
