// The nwm::UDS commands through the service table, each in a network
// namespace of its own: their reply words and result codes, and the waits
// of a connect on a host that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_token.h"
#include "main/env_switch.h"
#include "net/uds.h"
#include "net/uds_driver.h"
#include "net/uds_internal.h"
#include "net/uds_net_fixture.h"
#include "net/uds_net_support.h"
#include "net/uds_service_testing.h"
#include "services/sysservices_support.h"

namespace {

using kdtest::UdsDriver;
using kdtest::UdsStep;

// Matches any nonzero word (a handle).
constexpr uint32_t kAny = 0xA5A5A5A5;

// Result codes expected in reply word 1. In the cases below, a command that fails answers with the
// shortest reply: a header ending in 0x0040 and one of these codes, with no further words.
constexpr uint32_t kWrongStatus = 0xC8E107F9;
constexpr uint32_t kNoSuchNode = 0xC8A107FA;
constexpr uint32_t kTooLarge = 0xE0A107FC;
constexpr uint32_t kNotJoined = 0xC92107FE;
constexpr uint32_t kNoFreeBind = 0xC86107F8;

// The hosting helper, the connect helper and the scan record all use this one address, so a
// connect in the tests can find the host that a scan stored under the same MAC.
constexpr uint8_t kPeerMac[6] = {0x02, 0x44, 0x55, 0x66, 0x77, 0x88};

// The game's own NodeInfo in words 2-11: identity 0x1122334455667788, a
// name, node id 0 and carried bytes.
std::vector<uint32_t> init_words(uint32_t id, uint64_t identity = 0x1122334455667788ull) {
    // A command header holds the command id in its upper half, the count of plain words from bit 6
    // and the count of translated words in the low bits. For id 0x1B this gives 0x001B0302: 12
    // plain words and 2 translated ones.
    std::vector<uint32_t> w = {id << 16 | 12 << 6 | 2, 0x1000};
    // The low half of the identity goes first, so the default puts 0x55667788 in word 2 and
    // 0x11223344 in word 3.
    w.push_back(static_cast<uint32_t>(identity));
    w.push_back(static_cast<uint32_t>(identity >> 32));
    for (uint32_t v : {0x00650048u, 0x006C006Cu, 0x0000006Fu, 0u, 0u, 0x0000AAAAu, 0xBBBB0000u, 0x0000CCCCu})
        w.push_back(v);
    return w;
}

// BeginHostingNetwork with the first 60 bytes of a NetworkInfo: channel and
// most nodes as given.
std::vector<uint32_t> host_words(uint8_t channel, uint8_t most) {
    kdtest::UdsNetworkFixture f = kdtest::uds_network(kPeerMac, channel, most, 0, 0);
    std::vector<uint32_t> w = {0x00040400};
    // Packs 15 little-endian words, 60 bytes: bytes 01 02 03 04 become 0x04030201. They land in
    // words 1 to 15, right after the header.
    for (int i = 0; i < 15; i++)
        w.push_back(static_cast<uint32_t>(f.info[4 * i] | f.info[4 * i + 1] << 8 | f.info[4 * i + 2] << 16 |
                                          f.info[4 * i + 3] << 24));
    return w;
}

std::vector<uint32_t> connect_words(const uint8_t mac[6]) {
    kdtest::UdsNetworkFixture f = kdtest::uds_network(mac, 1, 8, 0, 1);
    std::vector<uint32_t> w = {0x00090440};
    for (int i = 0; i < 15; i++)
        w.push_back(static_cast<uint32_t>(f.info[4 * i] | f.info[4 * i + 1] << 8 | f.info[4 * i + 2] << 16 |
                                          f.info[4 * i + 3] << 24));
    // This lands in word 16, behind the 60 bytes of NetworkInfo. The silent-host test finds the
    // same value again in byte 12 of each join datagram.
    w.push_back(1); // connection type
    return w;
}

// The length appears twice, as a plain word and inside the buffer descriptor, which holds the size
// from bit 14 and buffer id 1 at bit 10. Ten bytes give 0x00028402.
std::vector<uint32_t> send_words(uint16_t to, uint32_t length, uint32_t address = kdtest::kUdsScratch) {
    return {0x00170182, 0, to, 1, 0, length, 0, length << 14 | 0x402, address};
}

// With the default filter, bind 7 takes a packet from node 2, which the PullPacket test depends
// on.
std::vector<uint32_t> bind_words(uint32_t bind_id, uint8_t channel, uint16_t filter = 0xFFFF) {
    return {0x00120100, bind_id, 0x2000, channel, filter};
}

// The two limits have different units: buffer_words counts 4-byte words, while most counts bytes.
// A buffer of 370 words is 1480 bytes, enough for the longest payload of 1478.
std::vector<uint32_t> pull_words(uint32_t bind_id, uint32_t buffer_words, uint32_t most) {
    return {0x00140100, bind_id, buffer_words, most};
}

const UdsStep kInit{"Initialize", init_words(0x1B)};
// Asks for 17 nodes on channel 0. The expected replies show 16 nodes (the 0x10 in 0x00011001) and
// channel 11, so the cases built on this step also cover the limit and the default channel.
const UdsStep kHost{"BeginHostingNetwork", host_words(0, 17)};
const UdsStep kStatus{"GetConnectionStatus", {0x000B0000}};

// Fresh kernel, services and local-wireless state in a namespace of the
// test's; the service's Initialize starts the transport.
class UdsService : public kdtest::UdsNetTest {
protected:
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before any kernel or service state is touched.
    void SetUp() override {
        kdtest::UdsNetTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        fresh();
    }
    // The driver goes first, while the base fixture is still up, and the base is torn down last.
    // Clearing the sleep hook keeps one test's fake wait out of the next. This also runs after a
    // skipped SetUp, when driver_ is still null.
    void TearDown() override {
        driver_.reset();
        uds_service_test_set_sleep(nullptr);
        kdtest::UdsNetTest::TearDown();
    }
    // A first start of the kernel, the services and the service's state.
    void fresh() {
        // The driver belongs to the kernel state about to be replaced, so it is dropped before the
        // reset. The next call() builds a new one on the fresh state.
        driver_.reset();
        kdtest::services_fresh();
        kdtest::uds_reset_state();
        // The counters are cleared so that log lines depend only on the current test or case. No
        // scan can find -1 networks, so the first result always differs from the last one
        // recorded.
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_state().unknown_count = 0;
        uds_state().scan_count = 0;
        uds_state().last_scan_found = -1;
    }
    void start() { driver_ = std::make_unique<UdsDriver>(); }
    // Starts the driver on first use, so a test or case can begin straight after fresh(). The
    // reply comes back whole: header in word 0, result code in word 1.
    std::vector<uint32_t> call(const UdsStep &step) {
        if (!driver_)
            start();
        return driver_->call(step.words, step.receive);
    }
    std::unique_ptr<UdsDriver> driver_;
};

// One row of the command table. The replies of the `before` steps are not checked; only the reply
// to `step` is compared with `want`, word for word, where kAny accepts any nonzero word.
struct CommandCase {
    const char *name;
    std::vector<UdsStep> before;
    UdsStep step;
    std::vector<uint32_t> want;
};

// Guest memory shared by the tests for input and output. Where a case needs both, they are kept
// apart by an offset, such as data set from kBuf and read back at kBuf + 0x100.
const uint32_t kBuf = kdtest::kUdsScratch;

// The status after hosting: 6, reason 1, own node 1 with its changed bit,
// slot 0 = 1, one node of 16, mask 1.
const std::vector<uint32_t> kHostedStatus = {0x000B0340, 0, 6, 1, 0x00010001, 1, 0, 0, 0, 0, 0, 0, 0, 0x00011001};

// Builds the table at run time because two expected replies are derived from others. Each row
// starts from a fresh state, so rows can be added or reordered freely, but a row must list every
// step it depends on.
std::vector<CommandCase> command_cases() {
    // Reading the status clears the changed bits, so a second read differs only in word 4:
    // 0x00010001 becomes 0x00000001.
    std::vector<uint32_t> read_again = kHostedStatus;
    read_again[4] = 0x00000001;
    // The reply holds a result and the ten NodeInfo words, 11 plain words in all, hence 0x02C0 (11
    // << 6). Request and reply both have two words ahead of the NodeInfo, so its word positions
    // match.
    std::vector<uint32_t> own_node = {0x000D02C0, 0};
    std::vector<uint32_t> init = init_words(0x1B);
    own_node.insert(own_node.end(), init.begin() + 2, init.end());
    // Only the low half of word 10 is the node id. The upper half is carried data and must come
    // back untouched, so 0xBBBB0000 becomes 0xBBBB0001.
    own_node[10] = (own_node[10] & 0xFFFF0000u) | 1; // node id 1 as host
    // Limits are tested on both sides: 200 and 201 bytes of application data, 1478 and 1479 bytes
    // to send. A returned buffer is described by size << 14 | 2, so five bytes read as 0x00014002
    // and a too small buffer gives size 0. PullPacket with 400 words (1600 bytes) still describes
    // only 1480. Sending to an absent node succeeds, while node 0 and the sender itself are
    // refused.
    return {
        {"Initialize", {}, kInit, {0x001B0042, 0, 0, kAny}},
        {"Initialize (0x01)", {}, {"Initialize", init_words(0x01)}, {0x00010042, 0, 0, kAny}},
        {"Shutdown", {kInit}, {"Shutdown", {0x00030000}}, {0x00030040, 0}},
        {"hosting status", {kInit, kHost}, kStatus, kHostedStatus},
        {"status read twice", {kInit, kHost, kStatus}, kStatus, read_again},
        {"most nodes 0 hosts for 16", {kInit, {"host", host_words(3, 0)}}, kStatus, kHostedStatus},
        {"channel 0 reads 11", {kInit, kHost}, {"GetChannel", {0x001A0000}}, {0x001A0080, 0, 11}},
        {"channel 3 reads 3", {kInit, {"host", host_words(3, 4)}}, {"GetChannel", {0x001A0000}}, {0x001A0080, 0, 3}},
        {"channel outside a network", {kInit}, {"GetChannel", {0x001A0000}}, {0x001A0080, 0, 0}},
        {"BeginHostingNetwork", {kInit}, kHost, {0x00040040, 0}},
        {"EjectClient", {kInit, kHost}, {"EjectClient", {0x00050040, 0xFFFF}}, {0x00050040, 0}},
        {"EjectSpectator", {kInit}, {"EjectSpectator", {0x00060000}}, {0x00060040, 0}},
        {"UpdateNetworkAttribute", {kInit}, {"UpdateNetworkAttribute", {0x00070080, 1, 1}}, {0x00070040, 0}},
        {"SetMaxSendDelay", {kInit}, {"SetMaxSendDelay", {0x00150080, 1, 1}}, {0x00150040, 0}},
        {"DestroyNetwork not hosting", {kInit}, {"DestroyNetwork", {0x00080000}}, {0x00080040, kWrongStatus}},
        {"DestroyNetwork", {kInit, kHost}, {"DestroyNetwork", {0x00080000}}, {0x00080040, 0}},
        {"status after DestroyNetwork", {kInit, kHost, {"DestroyNetwork", {0x00080000}}}, kStatus,
         {0x000B0340, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"DisconnectNetwork hosting", {kInit, kHost}, {"DisconnectNetwork", {0x000A0000}}, {0x000A0040, kWrongStatus}},
        {"DisconnectNetwork", {kInit}, {"DisconnectNetwork", {0x000A0000}}, {0x000A0040, 0}},
        {"ConnectNetwork to an unseen host", {kInit}, {"ConnectNetwork", connect_words(kPeerMac)},
         {0x00090040, kNotJoined}},
        {"ConnectToNetwork to no network", {kInit}, {"ConnectToNetwork", {0x001E0102, 1, 0, 0, 0, 0, 0}},
         {0x001E0040, kNotJoined}},
        {"GetNodeInformation of the host", {kInit, kHost}, {"GetNodeInformation", {0x000D0040, 1}}, own_node},
        {"GetNodeInformation of no node", {kInit, kHost}, {"GetNodeInformation", {0x000D0040, 5}},
         {0x000D0040, kNoSuchNode}},
        {"SetApplicationData 200", {kInit, kHost}, {"SetApplicationData", {0x00100042, 200, 0, kBuf}}, {0x00100040, 0}},
        {"SetApplicationData 201", {kInit, kHost}, {"SetApplicationData", {0x00100042, 201, 0, kBuf}},
         {0x00100040, kTooLarge}},
        {"GetApplicationData, buffer too small",
         {kInit, kHost, {"set", {0x00100042, 5, 0, kBuf}}},
         {"GetApplicationData", {0x00110040, 4}, kBuf + 0x100},
         {0x00110082, 0, 0, 2, kBuf + 0x100}},
        {"GetApplicationData",
         {kInit, kHost, {"set", {0x00100042, 5, 0, kBuf}}},
         {"GetApplicationData", {0x00110040, 5}, kBuf + 0x100},
         {0x00110082, 0, 5, 5 << 14 | 2, kBuf + 0x100}},
        {"Bind", {kInit}, {"Bind", bind_words(7, 1)}, {0x00120042, 0, 0, kAny}},
        {"Unbind", {kInit, {"Bind", bind_words(7, 1)}}, {"Unbind", {0x00130040, 7}}, {0x00130140, 0, 7, 0, 0, 0}},
        {"Unbind of no bind", {kInit}, {"Unbind", {0x00130040, 9}}, {0x00130140, 0, 9, 0, 0, 0}},
        {"PullPacket outside a network", {kInit, {"Bind", bind_words(7, 1)}}, {"PullPacket", pull_words(7, 370, 1478), kBuf},
         {0x00140040, kWrongStatus}},
        {"PullPacket from an unbound id", {kInit, kHost}, {"PullPacket", pull_words(8, 370, 1478), kBuf},
         {0x00140040, kWrongStatus}},
        {"PullPacket of an empty ring", {kInit, kHost, {"Bind", bind_words(7, 1)}},
         {"PullPacket", pull_words(7, 400, 1478), kBuf}, {0x001400C2, 0, 0, 0, 1480 << 14 | 2, kBuf}},
        {"SendTo outside a network", {kInit}, {"SendTo", send_words(2, 10)}, {0x00170040, kWrongStatus}},
        {"SendTo 1479 bytes", {kInit, kHost}, {"SendTo", send_words(2, 1479)}, {0x00170040, kTooLarge}},
        {"SendTo node 0", {kInit, kHost}, {"SendTo", send_words(0, 10)}, {0x00170040, kNoSuchNode}},
        {"SendTo oneself", {kInit, kHost}, {"SendTo", send_words(1, 10)}, {0x00170040, kNoSuchNode}},
        {"SendTo an absent node", {kInit, kHost}, {"SendTo", send_words(5, 1478)}, {0x00170040, 0}},
        {"SendTo everyone", {kInit, kHost}, {"SendTo", send_words(0xFFFF, 10)}, {0x00170040, 0}},
        {"DecryptBeaconData without tags", {kInit}, {"DecryptBeaconData", {0x000E0000, 0, 0, 0, 0, 0, 0}, kBuf},
         {0x000E0042, 0, 640 << 14 | 2, kBuf}},
        {"DecryptBeaconData (0x1F)", {kInit}, {"DecryptBeaconData", {0x001F0000, 0, 0, 0, 0, 0, 0}, kBuf},
         {0x001F0042, 0, 640 << 14 | 2, kBuf}},
        {"RecvBeaconBroadcastData of nothing", {kInit},
         {"RecvBeaconBroadcastData", {0x000F0404, 0x100, 0, 0, 0, 0}},
         {0x000F0042, 0, 0x100 << 4 | 0xC, 0}},
        {"command 0x02", {kInit}, {"0x02", {0x00020000}}, {0x00020040, 0}},
        {"command 0x00", {}, {"0x00", {0x00000000}}, {0x00000040, 0}},
        {"command 0x0C", {kInit}, {"0x0C", {0x000C0000}}, {0x000C0040, 0}},
        {"command 0x16", {kInit}, {"0x16", {0x00160000}}, {0x00160040, 0}},
        {"command 0x18", {kInit}, {"0x18", {0x00180000}}, {0x00180040, 0}},
        {"command 0x19", {kInit}, {"0x19", {0x00190000}}, {0x00190040, 0}},
        {"command 0x1C", {kInit}, {"0x1C", {0x001C0000}}, {0x001C0040, 0}},
        {"command 0x20", {kInit}, {"0x20", {0x00200000}}, {0x00200040, 0}},
    };
}

TEST_F(UdsService, EveryCommandRepliesWithItsWords) {
    // Commands that wait go through this hook, so an empty one lets the whole table run without
    // real delays.
    uds_service_test_set_sleep([](double) {});
    for (const CommandCase &c : command_cases()) {
        SCOPED_TRACE(c.name);
        // Without this, a case would inherit hosting, binds or application data from the one
        // before it.
        fresh();
        for (const UdsStep &s : c.before)
            call(s);
        std::vector<uint32_t> got = call(c.step);
        // The loop below indexes both vectors with one counter, so a reply of another length must
        // stop the test here. That also ends the remaining cases.
        ASSERT_EQ(got.size(), c.want.size()) << kdtest::uds_reply_text(got);
        for (size_t i = 0; i < got.size(); i++) {
            if (c.want[i] == kAny)
                EXPECT_NE(got[i], 0u) << "word " << i;
            else
                EXPECT_EQ(got[i], c.want[i]) << "word " << i << ":" << kdtest::uds_reply_text(got);
        }
    }
}

// Covers the zero half of the rule; the GetNodeInformation row in the table covers the other half,
// where a nonzero identity comes back unchanged. Hosting is needed first so that node 1 exists to
// be read.
TEST_F(UdsService, InitializeFillsAnIdentityOfZeroOnly) {
    call({"Initialize", init_words(0x1B, 0)});
    call(kHost);
    std::vector<uint32_t> node = call({"node", {0x000D0040, 1}});
    ASSERT_EQ(node.size(), 12u);
    const uint64_t id = uds_run_id();
    EXPECT_EQ(node[2], static_cast<uint32_t>(id));
    EXPECT_EQ(node[3], static_cast<uint32_t>(id >> 32));
    // Each Initialize gives another handle to the one status event.
    std::vector<uint32_t> first = call(kInit), second = call(kInit);
    EXPECT_NE(first[3], second[3]);
    // The handles differ but resolve to the same kernel object, so a signal reaches a waiter on
    // either one.
    EXPECT_EQ(kernel_handle_get(first[3]), kernel_handle_get(second[3]));
}

// Bind 2 replaces bind 1 on channel 1 and keeps its event, so the two use one slot. Channels 2 to
// 16 then fill 15 more, 16 in total, and the bind on channel 17 finds none free. If the takeover
// used a second slot, channel 16 would already fail.
TEST_F(UdsService, BindTakesOverItsChannelAndRunsOutAtSixteen) {
    call(kInit);
    std::vector<uint32_t> a = call({"Bind", bind_words(1, 1)});
    std::vector<uint32_t> b = call({"Bind", bind_words(2, 1)});
    EXPECT_EQ(kernel_handle_get(a[3]), kernel_handle_get(b[3]));
    for (uint8_t ch = 2; ch <= 16; ch++)
        EXPECT_EQ(call({"Bind", bind_words(ch, ch)})[1], 0u) << int(ch);
    EXPECT_EQ(call({"Bind", bind_words(17, 17)}), (std::vector<uint32_t>{0x00120040, kNoFreeBind}));
}

// A packet waiting in bind 7's ring, as the network delivers it.
void queue_packet(uint16_t source, uint16_t length) {
    uint8_t data[kUdsDataMax];
    for (int i = 0; i < length; i++)
        data[i] = static_cast<uint8_t>(i * 5 + source);
    std::lock_guard<std::mutex> lock(uds_state().mutex);
    uds_queue_packet(source, 1, 1, data, length);
}

// Two refused pulls followed by a fitting one: a refusal must neither write to the guest's buffer
// nor remove the packet, so the caller can try again with more room.
TEST_F(UdsService, PullPacketLeavesALongerPacketQueued) {
    call(kInit);
    call(kHost);
    call({"Bind", bind_words(7, 1)});
    queue_packet(2, 100);
    std::vector<uint8_t> canary(200, 0x77);
    guest_copy_to(kBuf, canary.data(), canary.size());
    // "Most bytes" below the packet, then a buffer of 10 words (40 bytes)
    // under a most-bytes word that would let it through.
    EXPECT_EQ(call({"pull", pull_words(7, 370, 99), kBuf}), (std::vector<uint32_t>{0x00140040, kTooLarge}));
    // Ten words hold 40 bytes, less than the 100 queued, so the buffer size has to be checked
    // separately from the most-bytes word.
    EXPECT_EQ(call({"pull", pull_words(7, 10, 1478), kBuf}), (std::vector<uint32_t>{0x00140040, kTooLarge}));
    std::vector<uint8_t> after(200);
    guest_copy_from(after.data(), kBuf, after.size());
    EXPECT_EQ(after, canary);
    // Both limits fit exactly: 25 words are 100 bytes, and most is 100. Reply word 2 is the length
    // and word 3 the source node.
    EXPECT_EQ(call({"pull", pull_words(7, 25, 100), kBuf}),
              (std::vector<uint32_t>{0x001400C2, 0, 100, 2, 100 << 14 | 2, kBuf}));
    guest_copy_from(after.data(), kBuf, after.size());
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(after[i], static_cast<uint8_t>(i * 5 + 2)) << i;
    // The canary byte just past the packet shows that nothing beyond its 100 bytes was written.
    EXPECT_EQ(after[100], 0x77);
    // A length of 0 means the ring is empty, so the successful pull removed the packet.
    EXPECT_EQ(call({"pull", pull_words(7, 25, 100), kBuf})[2], 0u);
}

// All three calls must still get the success reply; only the log line is limited to the first. The
// counter is zeroed in fresh(), so earlier tests don't use up that line.
TEST_F(UdsService, AnUnknownCommandIsLoggedOnce) {
    call(kInit);
    std::string err = kdtest::stderr_of([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(call({"0x02", {0x00020000}}), (std::vector<uint32_t>{0x00020040, 0}));
    });
    EXPECT_EQ(kdtest::count_of(err, "uds: command 00020000 not known (replying success)\n"), 1) << err;
}

// A silent host on loopback: a socket of the test's that the scan heard and
// that reads the joins.
int g_passes = 0;

TEST_F(UdsService, AConnectToASilentHostTimesOutAfterFiftyPasses) {
    call(kInit);
    // Non-blocking, so that the recv loop at the end stops with an error once the queue is empty
    // instead of hanging.
    int host = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(host, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one. getsockname then writes it into `at`,
    // the address under which the scan stores this host and to which the joins are sent.
    ASSERT_EQ(bind(host, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(host, reinterpret_cast<sockaddr *>(&at), &len), 0);
    kdtest::UdsNetworkFixture f = kdtest::uds_network(kPeerMac, 1, 8, 0, 1);
    // A scan record is the NetworkInfo followed directly by the node table. Its MAC is the one in
    // connect_words, which is how the connect finds this address.
    uint8_t record[kUdsRecordBytes];
    std::memcpy(record, f.info, sizeof f.info);
    std::memcpy(record + sizeof f.info, f.nodes, sizeof f.nodes);
    {
        std::lock_guard<std::mutex> lock(uds_state().mutex);
        uds_scan_store(at, record);
    }
    g_passes = 0;
    // Each pass asks for 0.1 s, so the 50 passes checked below stand for a five-second timeout.
    // The hook only counts and returns at once.
    uds_service_test_set_sleep([](double s) {
        EXPECT_DOUBLE_EQ(s, 0.1);
        g_passes++;
    });
    std::vector<uint32_t> reply;
    std::string err = kdtest::stderr_of([&] { reply = call({"ConnectNetwork", connect_words(kPeerMac)}); });
    EXPECT_EQ(reply, (std::vector<uint32_t>{0x00090040, kNotJoined}));
    EXPECT_EQ(g_passes, 50);
    EXPECT_NE(err.find("uds: joining the network timed out\n"), std::string::npos) << err;
    int joins = 0;
    uint8_t datagram[2048];
    ssize_t n;
    // Drains the joins left in the socket after the command has returned. Each is 53 bytes: 6 of
    // prefix, 6 of MAC, 1 of connection type and 40 of NodeInfo.
    while ((n = recv(host, datagram, sizeof datagram, 0)) > 0) {
        // "KDU1", kind 3, 0, the MAC, the type, the NodeInfo.
        ASSERT_EQ(n, 53);
        EXPECT_EQ(std::memcmp(datagram, "KDU1\x03\x00", 6), 0);
        EXPECT_EQ(datagram[12], 1);
        joins++;
    }
    close(host);
    // Joins are repeated, but not on every pass: 50 passes send six.
    EXPECT_EQ(joins, 6);
    // State 3 is also what the status shows after DestroyNetwork, so a failed connect leaves the
    // service idle rather than stuck in joining.
    EXPECT_EQ(call(kStatus)[2], 3u);
}


// The time is global so that the test and heard() can both move it. It reaches the service only
// where a test installs a clock that reads it, as the scan listing test does.
double g_now = 0;

// A network heard at `when` on the injected clock, from a loopback port.
kdtest::UdsNetworkFixture heard(const uint8_t mac[6], uint8_t most, int filled, double when) {
    kdtest::UdsNetworkFixture f = kdtest::uds_network(mac, 0, most, 30, filled);
    uint8_t record[kUdsRecordBytes];
    std::memcpy(record, f.info, sizeof f.info);
    std::memcpy(record + sizeof f.info, f.nodes, sizeof f.nodes);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No test here opens this port, so a connect to a network stored this way gets no answer.
    from.sin_port = htons(47000);
    // The clock has to move before the store, which stamps the record with the current time.
    g_now = when;
    std::lock_guard<std::mutex> lock(uds_state().mutex);
    uds_scan_store(from, record);
    return f;
}

// The top byte is widened before the shift because a value of 0x80 or more would otherwise run
// into the sign bit of an int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Builds the full 21 words: the header, 16 plain words and 4 translated ones. The MAC filter is
// split over words 4 and 5, so one ending in 00 A1 gives 0x0000A100 in word 5. The buffer address
// is the last word, and the rest stay zero.
std::vector<uint32_t> recv_words(uint32_t size, const uint8_t filter[6]) {
    std::vector<uint32_t> w(21, 0);
    w[0] = 0x000F0404;
    w[1] = size;
    w[4] = le32(filter);
    w[5] = static_cast<uint32_t>(filter[4] | filter[5] << 8);
    w[20] = kBuf;
    return w;
}

// The scan reply in guest memory: {used, host MACs in order}.
struct Listed {
    uint32_t used;
    // Holds the last byte of each MAC, in listing order. The scan test's addresses differ only
    // there (A1, B2, C3), so one byte identifies a network.
    std::vector<uint8_t> first_mac_bytes;
    uint32_t count;
};

// Reads the 12-byte head, with the used size in its second word and the count in its third, then
// steps through the entries by their own size. An empty listing therefore has used = 12.
Listed read_listing() {
    uint8_t head[12];
    guest_copy_from(head, kBuf, 12);
    Listed l{le32(head + 4), {}, le32(head + 8)};
    uint32_t at = 12;
    for (uint32_t i = 0; i < l.count; i++) {
        uint8_t entry[28];
        guest_copy_from(entry, kBuf + at, 28);
        // An entry states its size at offset 0 and again at 0x14. The word at 0x18 is 28, the
        // offset at which the beacon frame begins.
        EXPECT_EQ(le32(entry), le32(entry + 0x14));
        EXPECT_EQ(le32(entry + 0x18), 28u);
        EXPECT_EQ(entry[5], 11); // channel 0 shows as 11
        l.first_mac_bytes.push_back(entry[8 + 5]);
        at += le32(entry);
    }
    // The entries must add up to exactly the used size, which catches gaps as well as a wrong
    // count.
    EXPECT_EQ(at, l.used);
    return l;
}

// What a wait of the service found: the run token given up and the state
// mutex free, on every pass.
GuestThread *g_waiter = nullptr;
// Goes up once for a token still held and once for a mutex still held, so a single pass can add
// two.
int g_waits_holding = 0;

// Stands in for the sleep and checks the locks at the moment the service would be waiting. The
// kernel lock is released before the state mutex is tried, so the check never holds both.
void check_wait(double) {
    g_passes++;
    {
        std::lock_guard<std::mutex> lock(kernel_lock());
        if (kernel_token_holder() == g_waiter)
            g_waits_holding++;
    }
    if (uds_state().mutex.try_lock())
        uds_state().mutex.unlock();
    else
        g_waits_holding++;
}

// A wait that kept the run token would stop other guest threads, and one that kept the state mutex
// would block delivery from the network. The scan and the connect are both checked, as each has
// its own wait.
TEST_F(UdsService, WaitsGiveUpTheRunTokenAndHoldNoMutex) {
    call(kInit);
    quiet_thread(); // nothing but the service takes the state mutex now
    g_waiter = driver_->thread();
    {
        // The thread holds the token, as a guest thread inside a command does.
        std::lock_guard<std::mutex> lock(kernel_lock());
        // Without this the token would never belong to g_waiter, and the check in check_wait would
        // pass without proving anything.
        kernel_token_take(g_waiter);
    }
    heard(kPeerMac, 8, 1, 0);
    g_passes = 0;
    g_waits_holding = 0;
    uds_service_test_set_sleep(check_wait);
    const uint8_t every[6] = {};
    call({"scan", recv_words(0x1000, every)});
    EXPECT_EQ(call({"ConnectNetwork", connect_words(kPeerMac)}), (std::vector<uint32_t>{0x00090040, kNotJoined}));
    // One wait for the scan plus the 50 passes of the connect that times out.
    EXPECT_EQ(g_passes, 51);
    EXPECT_EQ(g_waits_holding, 0);
    std::lock_guard<std::mutex> lock(kernel_lock());
    EXPECT_EQ(kernel_token_holder(), g_waiter); // taken back after each wait
}

// At time 100, network a is 8.5 s old and drops out, while b at 5 s and c at 1 s stay. The second
// half checks the buffer limit and feeds b's own beacon tags to the decrypt command.
TEST_F(UdsService, AScanListsTheNetworksHeardWithinEightSeconds) {
    uds_set_clock([] { return g_now; }); // the test moves it between stores
    uds_service_test_set_sleep([](double s) { EXPECT_DOUBLE_EQ(s, 0.15); });
    call(kInit);
    const uint8_t a[6] = {0x02, 0, 0, 0, 0, 0xA1}, b[6] = {0x02, 0, 0, 0, 0, 0xB2}, c[6] = {0x02, 0, 0, 0, 0, 0xC3};
    heard(a, 4, 2, 91.5);
    kdtest::UdsNetworkFixture fb = heard(b, 8, 3, 95.0);
    heard(c, 7, 1, 99.0);
    g_now = 100.0;
    // Two filters match every network: the broadcast address and all zeros. The scans with each
    // must list the same two.
    const uint8_t every[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, none[6] = {};
    std::string err = kdtest::stderr_of([&] {
        EXPECT_EQ(call({"scan", recv_words(0x1000, every)}),
                  (std::vector<uint32_t>{0x000F0042, 0, 0x1000 << 4 | 0xC, kBuf}));
    });
    Listed l = read_listing();
    EXPECT_EQ(l.count, 2u);
    EXPECT_EQ(l.first_mac_bytes, (std::vector<uint8_t>{0xB2, 0xC3}));
    EXPECT_EQ(err, "uds: a scan finds 2 networks\n");
    // The result is still two networks, so nothing is logged. The next scan finds one, and the
    // changed count brings the line back.
    err = kdtest::stderr_of([&] { call({"scan", recv_words(0x1000, none)}); });
    EXPECT_EQ(read_listing().count, 2u);
    EXPECT_EQ(err, "");
    err = kdtest::stderr_of([&] { call({"scan", recv_words(0x1000, c)}); });
    l = read_listing();
    EXPECT_EQ(l.first_mac_bytes, (std::vector<uint8_t>{0xC3}));
    EXPECT_EQ(err, "uds: a scan finds 1 network\n");
    // B's entry is 28 + its frame; one byte less and nothing fits.
    uint8_t entry[28];
    call({"scan", recv_words(0x1000, b)});
    guest_copy_from(entry, kBuf + 12, 28);
    const uint32_t b_size = le32(entry);
    // The buffer must hold the 12-byte head plus the whole entry. One byte short, the entry is
    // left out entirely rather than cut, yet the head is still written with used = 12.
    call({"scan", recv_words(12 + b_size - 1, b)});
    l = read_listing();
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.used, 12u);
    call({"scan", recv_words(12 + b_size, b)});
    EXPECT_EQ(read_listing().count, 1u);

    // The node tags of B's frame, fed back as the game does, give its
    // first eight node-table entries without the bytes the beacon leaves out.
    std::vector<uint8_t> frame(b_size - 28);
    // Skips the 12-byte list head and the 28-byte entry head to reach the frame itself.
    guest_copy_from(frame.data(), kBuf + 12 + 28, frame.size());
    std::vector<kdtest::UdsTag> tags = kdtest::uds_frame_tags(frame.data(), frame.size());
    // Must stop the test on a mismatch, since tags 3 and 4 are indexed next.
    ASSERT_EQ(tags.size(), 5u); // SSID, 0x14, the data tag, the node tags
    ASSERT_EQ(tags[3].body[3], 0x18);
    ASSERT_EQ(tags[4].body[3], 0x19);
    guest_copy_to(kBuf + 0x2000, tags[3].body.data(), tags[3].body.size());
    guest_copy_to(kBuf + 0x2400, tags[4].body.data(), tags[4].body.size());
    guest_copy_to(kBuf + 0x3000, fb.info, sizeof fb.info);
    // The output area starts out nonzero, so the zeros expected below prove that the command
    // writes all 640 bytes, including the unused entries.
    std::vector<uint8_t> junk(640, 0x5A);
    guest_copy_to(kBuf + 0x4000, junk.data(), junk.size());
    const uint32_t d1 = static_cast<uint32_t>(tags[3].body.size()), d2 = static_cast<uint32_t>(tags[4].body.size());
    EXPECT_EQ(call({"decrypt", {0x001F0580, 0, kBuf + 0x3000, d1 << 14 | 2, kBuf + 0x2000, d2 << 14 | 2 | 1 << 10,
                                kBuf + 0x2400}, kBuf + 0x4000}),
              (std::vector<uint32_t>{0x001F0042, 0, 640 << 14 | 2, kBuf + 0x4000}));
    uint8_t got[640];
    guest_copy_from(got, kBuf + 0x4000, sizeof got);
    // The output is 16 entries of 40 bytes. In the first eight, only bytes 0x00 to 0x1B and 0x20
    // to 0x21 come back; the rest of each entry, and all of the last eight, must be zero.
    uint8_t want[640] = {};
    for (int i = 0; i < 8; i++) {
        std::memcpy(want + 40 * i, fb.nodes + 40 * i, 0x1C);
        std::memcpy(want + 40 * i + 0x20, fb.nodes + 40 * i + 0x20, 2);
    }
    for (int i = 0; i < 640; i++)
        ASSERT_EQ(got[i], want[i]) << "byte " << i;
}


// The trace of a hosting command may show the passphrase's length but not its bytes. The bytes are
// searched for in both likely hex forms, spaced and run together.
TEST_F(UdsService, ThePassphraseIsTracedByItsLengthOnly) {
    call(kInit);
    kdtest::UdsNetworkFixture f = kdtest::uds_network(kPeerMac, 0, 4, 0, 0);
    guest_copy_to(kBuf, f.info, sizeof f.info);
    const char secret[] = "\x5e\xc7\x3e\x7a\x11\xab\xcd\xef";
    // Copies the 8 passphrase bytes without the terminator, matching the length given in word 1 of
    // the command.
    guest_copy_to(kBuf + 0x400, secret, 8);
    env_switch_test_override("TRV_UDS_TRACE", "1");
    std::string err = kdtest::stderr_of([&] {
        EXPECT_EQ(call({"host", {0x001D0044, 8, 0, kBuf, 0, kBuf + 0x400}}), (std::vector<uint32_t>{0x001D0040, 0}));
    });
    // Tracing is switched off before the checks so that it doesn't leak into later calls or tests.
    // The check inside the capture is an EXPECT, so this point is reached even if it fails.
    env_switch_test_override("TRV_UDS_TRACE", nullptr);
    EXPECT_NE(err.find("uds: the game's network to host: 02 44 55 66 77 88 00"), std::string::npos) << err;
    EXPECT_NE(err.find("; passphrase 8\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("5e c7 3e 7a"), std::string::npos) << err;
    EXPECT_EQ(err.find("5ec73e7a"), std::string::npos) << err;
    // State 6 is hosting, the same value as in kHostedStatus, so the command did its work and did
    // not merely log it.
    EXPECT_EQ(call(kStatus)[2], 6u);
}

} // namespace
