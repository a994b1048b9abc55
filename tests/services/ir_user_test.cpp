// The Circle Pad Pro over "ir:USER": the replies, the link bytes, the packet
// ring, the timed reports and the "IR  " section.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_lock.h"
#include "kernel/state_io.h"
#include "services/input_host.h"
#include "services/input_testing.h"
#include "services/ir_user.h"
#include "services/ir_user_testing.h"
#include "support/harness.h"
#include "sysservices_support.h"

namespace {

using kdtest::count_of;
using kdtest::send;
using kdtest::stderr_of;

// The shared block covers 0x10080000 to 0x10080FFF. The request data sits well past its end, so
// writing a request cannot disturb the bytes the tests check in the block.
constexpr uint32_t kShm = 0x10080000;
constexpr uint32_t kSendAt = 0x10090000;
constexpr uint32_t kShmSize = 0x1000;

using Bytes = std::vector<uint8_t>;

// Returns a copy, so a result taken earlier keeps its bytes when the guest memory changes later.
// The range is not checked.
Bytes guest_bytes(uint32_t at, size_t n) { return Bytes(guest_base + at, guest_base + at + n); }
uint32_t guest_u32(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, guest_base + at, 4);
    return v;
}

struct IrFixture : testing::Test {
    KernelObject *session = nullptr;
    uint32_t block_handle = 0;

    void SetUp() override {
        kdtest::services_fresh();
        ir_test_reset();
        input_test_reset();
        // Sticks straight through, so 32767 is 1.0.
        input_set_aim_tuning(1, 0, 0.0f, 0.0f, 1.0f);
        // The filler lets a test tell bytes that were written, even with 0, from bytes that were
        // left alone.
        std::memset(guest_base + kShm, 0xEE, kShmSize);
        KernelObject *block = kernel_object_new(kObjMemoryBlock);
        block->block_address = kShm;
        block->block_size = kShmSize;
        // The link's set-up takes a handle and not an address, so the block needs one in the
        // handle table.
        block_handle = kernel_handle_new(block);
        session = kdtest::open_session("ir:USER");
    }
    void TearDown() override {
        ir_test_reset();
        input_test_reset();
        env_switch_test_clear();
    }

    // Sends one command and returns its reply: word 0 is the reply header, word 1 the result, and
    // any values follow from word 2.
    std::vector<uint32_t> request(const std::vector<uint32_t> &words) { return send(session, words, 4); }
    // The buffer size covers the packet table as well as the data. With 0x100 bytes and 8 packets,
    // the table takes 64 and leaves 192 for the ring.
    std::vector<uint32_t> set_up(uint32_t buffer_size, uint32_t packets, uint32_t handle) {
        return request({0x00180182, 0, buffer_size, packets, 0, 0, 0, 0, handle});
    }
    std::vector<uint32_t> transfer(const Bytes &data) {
        // The command carries an address and a length, so the bytes must be in guest memory before
        // the request goes out.
        std::memcpy(guest_base + kSendAt, data.data(), data.size());
        return request({0x000D0042, static_cast<uint32_t>(data.size()), 0, kSendAt});
    }
    // Sets the link up first, since a connection needs one, then connects device 1. A failed
    // ASSERT here leaves this helper but not the test that called it.
    void connect(uint32_t buffer_size = 0x200, uint32_t packets = 16) {
        ASSERT_EQ(set_up(buffer_size, packets, block_handle)[1], 0u);
        ASSERT_EQ(request({0x00060040, 1})[1], 0u);
    }
    // The ring follows a 0x20-byte header and a table of 8 bytes per packet. With 4 packets it
    // starts at kShm + 0x40, so the packet count used here must match the one given at set-up.
    uint32_t ring_at(uint32_t packets) const { return kShm + 0x20 + 8 * packets; }
    // start, end, count, 0
    std::vector<uint32_t> buffer_info() const {
        return {guest_u32(kShm + 0x10), guest_u32(kShm + 0x14), guest_u32(kShm + 0x18), guest_u32(kShm + 0x1C)};
    }
    KernelObject *event_of(uint32_t command) {
        // The reply carries a new handle each time but names the same event, so a test may ask
        // again without losing track of the object.
        std::vector<uint32_t> r = request({command << 16});
        return kernel_handle_get(r[3]);
    }
    int32_t signalled(KernelObject *o) {
        std::lock_guard<std::mutex> lock(kernel_lock());
        int32_t v = o->signalled;
        // Reading also clears the signal, so each call tells whether the event was signalled since
        // the last look. A test that wants to ignore earlier signals calls this once and drops the
        // result.
        o->signalled = 0;
        return v;
    }
};

const Bytes kRestPacket = {0xA5, 0x00, 0x06, 0x10, 0x00, 0x08, 0x80, 0xFF, 0x00, 0x9D};

TEST_F(IrFixture, EveryCommandRepliesAsItsTableSays) {
    struct Case {
        const char *name;
        // The state to bring about before the request. The link comes first, as connecting without
        // one replies with success but makes no connection.
        bool linked, connected;
        std::vector<uint32_t> request;
        // Compared from word 0 for as many words as are listed, and the rest of the reply is
        // ignored.
        std::vector<uint32_t> reply; // the first words
    };
    const uint32_t h = block_handle;
    const std::vector<Case> cases = {
        {"finalise", true, true, {0x00020000}, {0x00020040, 0}},
        {"clear receive", true, false, {0x00030000}, {0x00030040, 0}},
        {"clear send", false, false, {0x00040000}, {0x00040040, 0}},
        {"connect unlinked", false, false, {0x00060040, 1}, {0x00060040, 0}},
        {"connect", true, false, {0x00060040, 1}, {0x00060040, 0}},
        {"disconnect", true, true, {0x00090000}, {0x00090040, 0}},
        {"send unconnected", true, false, {0x000D0042, 3, 0, kSendAt}, {0x000D0040, kIrResultNotConnected}},
        {"status connected", true, true, {0x00130000}, {0x00130080, 0, 2}},
        {"status unlinked", false, false, {0x00130000}, {0x00130080, 0, 0}},
        {"set up", false, false, {0x00180182, 0, 0x200, 16, 0, 0, 0, 0, h}, {0x00180040, 0}},
        {"set up no block", false, false, {0x00180182, 0, 0x200, 16, 0, 0, 0, 0, 0x1FFF}, {0x00180040, kResultInvalidHandle}},
        {"release too many", true, true, {0x00190040, 1}, {0x00190040, kIrResultReleaseTooMany}},
        {"release none", true, true, {0x00190040, 0}, {0x00190040, 0}},
        {"unknown", false, false, {0x00010182, 7}, {0x00010040, 0}},
        {"unknown high", true, true, {0x00270040, 7}, {0x00270040, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without a link, so neither a connection nor a packet carries over from
        // the case before.
        ir_test_reset();
        stderr_of([&] {
            if (c.linked) {
                ASSERT_EQ(set_up(0x200, 16, block_handle)[1], 0u);
            }
            if (c.connected) {
                ASSERT_EQ(request({0x00060040, 1})[1], 0u);
            }
        });
        std::vector<uint32_t> r;
        // Captured so that the expected log lines stay out of the test output. The text itself is
        // checked in other tests.
        stderr_of([&] { r = request(c.request); });
        for (size_t i = 0; i < c.reply.size(); i++)
            EXPECT_EQ(r[i], c.reply[i]) << "word " << i;
    }
    // The three events: a reply with a fresh handle to the same event each time.
    for (uint32_t id : {0x000Au, 0x000Bu, 0x000Cu}) {
        // Asks twice to show that the handles differ while the object behind them stays the same.
        // A waiter on an older handle therefore still sees the signals.
        std::vector<uint32_t> a = request({id << 16}), b = request({id << 16});
        EXPECT_EQ(a[0], id << 16 | 0x42);
        EXPECT_EQ(a[1], 0u);
        EXPECT_EQ(a[2], 0u);
        EXPECT_NE(a[3], b[3]);
        KernelObject *o = kernel_handle_get(a[3]);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->type, uint32_t{kObjEvent});
        EXPECT_EQ(o->reset_type, kResetOneShot);
        EXPECT_EQ(o, kernel_handle_get(b[3]));
    }
}

TEST_F(IrFixture, UnknownCommandsAreLoggedOnceInAListOf32) {
    std::string out = stderr_of([&] {
        request({0x00010000});
        request({0x00010000});
        // The list is keyed by the whole header word and not the command id, so this one gets its
        // own line.
        request({0x00010040}); // another header word of the same id
    });
    EXPECT_EQ(count_of(out, "svc: unhandled ir:USER command 00010000 (replying success)\n"), 1);
    EXPECT_EQ(count_of(out, "svc: unhandled ir:USER command 00010040 (replying success)\n"), 1);
    // Two entries are in use, so these 30 different words bring the list to its limit of 32.
    out = stderr_of([&] {
        for (uint32_t i = 0; i < 30; i++)
            request({0x00300000 + i});
    });
    EXPECT_EQ(count_of(out, "svc: unhandled ir:USER command"), 30);
    // The thirty-third word finds the list full: it gets the usual success reply but no line.
    out = stderr_of([&] {
        std::vector<uint32_t> r = request({0x00500000});
        EXPECT_EQ(r[0], 0x00500040u);
        EXPECT_EQ(r[1], 0u);
    });
    EXPECT_EQ(out, "");
}

TEST_F(IrFixture, LinkSetUpConnectionAndPeriodLines) {
    std::string out = stderr_of([&] { set_up(0x100, 8, block_handle); });
    EXPECT_EQ(out, "ir: the Circle Pad Pro's link set up (8 packets, 192 bytes, at 10080000)\n");
    // Set-up overwrites the filler in the first 16 bytes with zeros, apart from a 1 at offset
    // 0x0E.
    Bytes head(16, 0);
    head[0x0E] = 1;
    EXPECT_EQ(guest_bytes(kShm, 16), head);
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 0, 0, 0}));

    // Another device keeps trying.
    out = stderr_of([&] { request({0x00060040, 2}); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(guest_bytes(kShm + 8, 5), (Bytes{1, 2, 0, 0, 0}));
    // A request for another device leaves the link trying, as the bytes above show, but neither
    // the status reply nor the record counts as connected.
    EXPECT_EQ(request({0x00130000})[2], 0u);
    EXPECT_EQ(ir_test_snapshot().connected, 0u);

    KernelObject *status = event_of(0x000C);
    out = stderr_of([&] {
        request({0x00060040, 0x101}); // the low byte names the device
        request({0x00060040, 1});
    });
    EXPECT_EQ(out, "ir: the Circle Pad Pro connected\n");
    EXPECT_EQ(guest_bytes(kShm + 8, 5), (Bytes{2, 2, 2, 0, 1}));
    // The event is signalled by the connection. Reading it clears the flag, so the check after the
    // disconnect sees a new signal.
    EXPECT_EQ(signalled(status), 1);

    out = stderr_of([&] {
        transfer({1, 0, 0});
        // The first request's period byte of 0 is logged as 1 ms. The second changes the period to
        // 16 without another line, so the log shows the first period and the snapshot the current
        // one.
        transfer({1, 16, 0});
    });
    EXPECT_EQ(out, "ir: the Circle Pad Pro reports every 1 ms (its right stick, ZL, ZR)\n");
    EXPECT_EQ(ir_test_snapshot().period, 16u);
    // Only three bytes are a period request.
    transfer({1, 20, 0, 0});
    EXPECT_EQ(ir_test_snapshot().period, 16u);

    request({0x00090000});
    // Disconnecting signals the same status event, clears the connection bytes and the period, and
    // leaves the two bytes between them at 2.
    EXPECT_EQ(signalled(status), 1);
    EXPECT_EQ(guest_bytes(kShm + 8, 5), (Bytes{0, 2, 2, 0, 0}));
    EXPECT_EQ(ir_test_snapshot().period, 0u);
    EXPECT_EQ(transfer({1, 8, 0})[1], kIrResultNotConnected);

    // Connected once per process.
    out = stderr_of([&] { request({0x00060040, 1}); });
    EXPECT_EQ(out, "");
}

TEST_F(IrFixture, ASetUpWithoutABlockLeavesNoLink) {
    // The handle is good but names an event, so this tests the object's type and not just whether
    // the handle exists.
    KernelObject *event = kernel_object_new(kObjEvent);
    uint32_t not_a_block = kernel_handle_new(event);
    std::string out = stderr_of([&] {
        EXPECT_EQ(set_up(0x100, 8, not_a_block)[1], kResultInvalidHandle);
        request({0x00060040, 1});
    });
    EXPECT_EQ(out, "ir: the Circle Pad Pro's link set up (8 packets, 192 bytes, at 00000000)\n");
    EXPECT_EQ(ir_test_snapshot().connected, 0u);
    // The filler is intact, so the failed set-up wrote nothing to the shared block.
    EXPECT_EQ(guest_bytes(kShm, 16), Bytes(16, 0xEE));
}

TEST_F(IrFixture, ALargePacketCountLeavesNoRing) {
    // 8 x 0x20000001 wraps to 8 in 32 bits; in 64 it is far past the buffer.
    stderr_of([&] { set_up(0x100, 0x20000001, block_handle); });
    EXPECT_EQ(ir_test_snapshot().data_size, 0u);
    stderr_of([&] { request({0x00060040, 1}); });
    stderr_of([&] { transfer({1, 8, 0}); });
    ir_report_frame(10.0);
    // The period request is accepted, but with a data size of 0 no report can fit, and the ring's
    // start, end and count stay where set-up put them.
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(IrFixture, TheReportAtRestAndWithTheTriggers) {
    stderr_of([&] {
        connect(0x200, 4);
        transfer({1, 8, 0});
    });
    KernelObject *receive = event_of(0x000A);
    ir_report_frame(10.0);
    // With 4 slots the ring starts at kShm + 0x40. The table's first slot then holds this packet's
    // ring offset, 0, and its size, 10.
    EXPECT_EQ(guest_bytes(ring_at(4), 10), kRestPacket);
    EXPECT_EQ(guest_u32(kShm + 0x20), 0u);
    EXPECT_EQ(guest_u32(kShm + 0x24), 10u);
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(signalled(receive), 1);

    // Byte 7 of the packet is 0xFF at rest and a pressed trigger clears a bit in it. Trigger 0
    // takes out 0x20, leaving 0xDF, and trigger 1 takes out 0x40, leaving 0xBF.
    input_set_trigger(0, 1);
    // 10 ms after the last report, so the 8 ms period has passed and another packet is due.
    ir_report_frame(10.01);
    EXPECT_EQ(guest_bytes(ring_at(4) + 10, 10)[7], 0xDF);
    input_set_trigger(0, 0);
    input_set_trigger(1, 1);
    ir_report_frame(10.02);
    EXPECT_EQ(guest_bytes(ring_at(4) + 20, 10)[7], 0xBF);
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 3, 3, 0}));

    // The network id byte goes into every packet (and the CRC changes with it).
    input_set_trigger(1, 0);
    // Written straight into the shared memory, as the game could do. The next packet must pick it
    // up, so the byte is read when a packet is built and not once at connection.
    guest_base[kShm + 0x0D] = 0x3C;
    ir_report_frame(10.03);
    Bytes p = guest_bytes(ring_at(4) + 30, 10);
    EXPECT_EQ(p[1], 0x3C);
    EXPECT_EQ(p[9], ir_crc8(p.data(), 9));
}

TEST(IrReport, StickPositionsInTwelveBits) {
    struct Case {
        float x, y;
        // Each axis is 2048 plus 2047 times the position, cut to an integer. X fills the second
        // byte and the low half of the third, Y the high half of the third and the fourth. For 0.5
        // and -0.25 that is 0xBFF and 0x600, packed as FF 0B 60.
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {0.0f, 0.0f, {0x10, 0x00, 0x08, 0x80, 0xFF, 0x00}},
        {1.0f, 0.0f, {0x10, 0xFF, 0x0F, 0x80, 0xFF, 0x00}},  // X = 0xFFF
        {-1.0f, 0.0f, {0x10, 0x01, 0x00, 0x80, 0xFF, 0x00}}, // X = 0x001
        {0.0f, 1.0f, {0x10, 0x00, 0xF8, 0xFF, 0xFF, 0x00}},
        {0.5f, -0.25f, {0x10, 0xFF, 0x0B, 0x60, 0xFF, 0x00}}, // 0xBFF, 0x600 (trunc 1536.25)
    };
    for (const Case &c : cases) {
        uint8_t out[6];
        ir_report_payload(c.x, c.y, 0, 0, out);
        EXPECT_EQ(Bytes(out, out + 6), c.payload) << c.x << "," << c.y;
    }
}

TEST_F(IrFixture, TheStickReachesTheReport) {
    stderr_of([&] {
        connect(0x200, 4);
        transfer({1, 8, 0});
    });
    input_set_right_stick(32767, 0);
    ir_report_frame(10.0);
    input_set_right_stick(-32767, 0);
    ir_report_frame(10.01);
    EXPECT_EQ(guest_bytes(ring_at(4) + 4, 2), (Bytes{0xFF, 0x0F}));
    // The second packet starts 10 bytes into the ring, and its stick bytes are 4 further on.
    EXPECT_EQ(guest_bytes(ring_at(4) + 14, 2), (Bytes{0x01, 0x00}));
}

TEST_F(IrFixture, CalibrationReads) {
    stderr_of([&] { connect(0x200, 4); });
    KernelObject *receive = event_of(0x000A), *sent = event_of(0x000B);
    // Offset 0x30 (with low bits the game may set), length 0x10: row 3.
    EXPECT_EQ(transfer({2, 0, 0x3F, 0x00, 0x10, 0x00})[1], 0u);
    // The payload is 21 bytes: one type byte, the offset and length just as they were asked for,
    // then 16 bytes of data. The offset comes back as 0x3F although the data is read from 0x30.
    Bytes expect = {0xA5, 0x00, 21, 0x11, 0x3F, 0x00, 0x10, 0x00, 0xFF, 0x00, 0x08, 0x80, 0x85,
                    0xEB, 0x11, 0x3F, 0x85, 0xEB, 0x11, 0x3F, 0xFF, 0xFF, 0xFF, 0x65};
    expect.push_back(ir_crc8(expect.data(), static_cast<uint32_t>(expect.size())));
    EXPECT_EQ(guest_bytes(ring_at(4), expect.size()), expect);
    EXPECT_EQ(signalled(receive), 1);
    EXPECT_EQ(signalled(sent), 1);

    // Past the table's 64 bytes: no packet, and the send event all the same.
    EXPECT_EQ(transfer({2, 0, 0x30, 0x00, 0x20, 0x00})[1], 0u);
    // 0x30 + 0x20 is 0x50, past the end at 0x40, so the packet from before is still the one in the
    // ring.
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 1, 1, 0}));
    EXPECT_EQ(signalled(receive), 0);
    EXPECT_EQ(signalled(sent), 1);

    // The whole table: a 69-byte payload with the two-byte length.
    request({0x00190040, 1});
    EXPECT_EQ(transfer({2, 0, 0x00, 0x00, 0x40, 0x00})[1], 0u);
    // The ring is empty again, so the packet starts it: 4 header bytes, the
    // payload and the CRC, 74 bytes in all (one more than a one-byte length).
    Bytes whole = guest_bytes(ring_at(4), 74);
    // A payload of 64 bytes or more takes two length bytes. Here they are 0x40 and 69, and the
    // payload starts with the byte after them.
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 5), (Bytes{0xA5, 0x00, 0x40, 69, 0x11}));
    EXPECT_EQ(whole[73], ir_crc8(whole.data(), 73));
    EXPECT_EQ(guest_bytes(kShm + 0x20 + 8 + 4, 4), (Bytes{74, 0, 0, 0})); // the second slot's size
}

// A ring of `data` bytes and `slots` packet slots; sends are 10-byte reports
// ('r') or calibration reads of n bytes ('c'), releases 'x' n.
TEST_F(IrFixture, RingWrapDropsAndReleases) {
    struct Step {
        // The byte count of a calibration read or the number of packets to release. A report
        // ignores it.
        char op;
        uint32_t n;
    };
    struct Case {
        const char *name;
        uint32_t data, slots;
        std::vector<Step> steps;
        std::vector<uint32_t> info;                        // start, end, count, 0
        // Lists the slots from 0 up, and those not listed are not checked. A released slot keeps
        // its old offset and size until it is used again.
        std::vector<std::pair<uint32_t, uint32_t>> table; // slot offset and size, from slot 0
        std::vector<std::pair<uint32_t, uint8_t>> ring;   // ring offset -> byte
    };
    // In the 29-byte case two reports fill 0 to 19 and the release frees the first ten. The third
    // report takes 20 to 28 and byte 0, which leaves 9 bytes free, one short, so the fourth is
    // dropped and byte 1 still belongs to the first packet. With 32 bytes the same packet size
    // fits, ending at byte 7.
    const std::vector<Case> cases = {
        {"16 bytes drop the second", 16, 4, {{'r', 0}, {'r', 0}}, {0, 1, 1, 0}, {{0, 10}}, {{0, 0xA5}, {10, 0xEE}}},
        {"16 bytes after a release", 16, 4, {{'r', 0}, {'x', 1}, {'r', 0}}, {1, 2, 1, 0}, {{0, 10}, {0, 10}}, {{0, 0xA5}}},
        {"wrap around the ring", 24, 4, {{'r', 0}, {'r', 0}, {'x', 1}, {'r', 0}}, {1, 3, 2, 0},
         {{0, 10}, {10, 10}, {20, 10}}, {{20, 0xA5}, {21, 0x00}, {22, 0x06}, {23, 0x10}, {0, 0x00}, {5, 0x9D}}},
        {"full table", 0x100, 2, {{'r', 0}, {'r', 0}, {'r', 0}}, {0, 0, 2, 0}, {{0, 10}, {10, 10}}, {{20, 0xEE}}},
        {"table slots wrap", 0x100, 2, {{'r', 0}, {'r', 0}, {'x', 2}, {'r', 0}}, {0, 1, 1, 0}, {{0, 10}}, {{0, 0xA5}}},
        {"release too many changes nothing", 0x100, 4, {{'r', 0}, {'x', 2}}, {0, 1, 1, 0}, {{0, 10}}, {}},
        {"exact fit", 20, 4, {{'r', 0}, {'r', 0}}, {0, 2, 2, 0}, {{0, 10}, {10, 10}}, {{10, 0xA5}, {19, 0x9D}}},
        {"larger than the ring", 20, 4, {{'c', 0x10}}, {0, 0, 0, 0}, {}, {{0, 0xEE}}},
        {"room left after a partial release", 32, 4, {{'r', 0}, {'r', 0}, {'r', 0}, {'x', 1}, {'r', 0}},
         {1, 0, 3, 0}, {{0, 10}, {10, 10}, {20, 10}, {30, 10}}, {{30, 0xA5}, {31, 0x00}, {0, 0x06}, {7, 0x9D}}},
        // One byte short: the oldest packet's room ends before the new one would.
        {"no room after a partial release", 29, 4, {{'r', 0}, {'r', 0}, {'x', 1}, {'r', 0}, {'r', 0}},
         {1, 3, 2, 0}, {{0, 10}, {10, 10}, {20, 10}, {0, 0}}, {{20, 0xA5}, {0, 0x9D}, {1, 0x00}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ir_test_reset();
        std::memset(guest_base + kShm, 0xEE, kShmSize);
        stderr_of([&] {
            // The buffer size includes the table, so its 8 bytes per slot are added to get a ring
            // of exactly the case's data size.
            connect(c.data + 8 * c.slots, c.slots);
            transfer({1, 8, 0});
        });
        // Clears the table after the connection, so that an unused slot reads 0, 0. The ring keeps
        // its filler, which shows where no packet was written.
        std::memset(guest_base + kShm + 0x20, 0, 8 * c.slots);
        double now = 100.0;
        for (const Step &s : c.steps) {
            if (s.op == 'r') {
                ir_report_frame(now);
                // 10 ms is longer than the 8 ms period, so each 'r' step finds a report due, and a
                // missing packet means it had no room.
                now += 0.01;
            } else if (s.op == 'c') {
                // The packet is 9 bytes longer than the data read: 3 header bytes, 5 bytes ahead
                // of the data and the CRC. Sixteen bytes thus need 25, more than a ring of 20 can
                // hold.
                transfer({2, 0, 0, 0, static_cast<uint8_t>(s.n), 0});
            } else {
                request({0x00190040, s.n});
            }
        }
        EXPECT_EQ(buffer_info(), c.info);
        for (size_t i = 0; i < c.table.size(); i++) {
            EXPECT_EQ(guest_u32(kShm + 0x20 + 8 * i), c.table[i].first) << "slot " << i;
            EXPECT_EQ(guest_u32(kShm + 0x24 + 8 * i), c.table[i].second) << "slot " << i;
        }
        for (auto [offset, byte] : c.ring)
            EXPECT_EQ(guest_base[ring_at(c.slots) + offset], byte) << "ring byte " << offset;
        // Nothing past the ring is touched.
        EXPECT_EQ(guest_base[ring_at(c.slots) + c.data], 0xEE);
    }
}

TEST_F(IrFixture, TheReportScheduleDoesNotBunchUp) {
    stderr_of([&] {
        connect(0x1000, 64);
        transfer({1, 8, 0});
    });
    struct Tick {
        double now;
        bool report;
        double next;
    };
    // At once, then every 8 ms; 3 ms late keeps the schedule, 30 ms late
    // starts again from now, a long stall too.
    const std::vector<Tick> ticks = {
        {50.0, true, 50.008},      {50.004, false, 50.008},   {50.0081, true, 50.016},
        {50.0191, true, 50.024},   {50.0241, true, 50.032},   {50.0621, true, 50.0701},
        {50.0691, false, 50.0701}, {50.0702, true, 50.0781},  {52.0, true, 52.008},
    };
    uint32_t count = 0;
    for (const Tick &t : ticks) {
        ir_report_frame(t.now);
        // Nothing is released here and 64 slots are more than enough, so the ring's count equals
        // the number of reports so far.
        count += t.report ? 1 : 0;
        EXPECT_EQ(ir_test_snapshot().count, count) << t.now;
        EXPECT_NEAR(ir_test_snapshot().next_report, t.next, 1e-9) << t.now;
    }
}

TEST_F(IrFixture, NoReportsWithoutALinkAConnectionOrAPeriod) {
    stderr_of([&] { connect(0x200, 4); });
    ir_report_frame(10.0); // no period yet
    stderr_of([&] { transfer({1, 8, 0}); });
    // Finalising comes after a period was set, so the next frame tests the missing link and not
    // the missing period.
    request({0x00020000}); // finalised
    ir_report_frame(11.0);
    EXPECT_EQ(ir_test_snapshot().count, 0u);
    // The first ring byte still has the filler, so neither frame wrote a packet, not even one that
    // went uncounted.
    EXPECT_EQ(guest_bytes(ring_at(4), 1), Bytes{0xEE});
}

TEST(IrCrc, RandomPacketsAgainstCrcmod) {
    kdtest::TempTree tree;
    // The seed is fixed, so a failing packet comes back on the next run.
    std::mt19937 rng(23);
    std::string lines;
    std::vector<uint8_t> ours;
    for (int i = 0; i < 200; i++) {
        // Lengths run from 0 to 69, which covers both sides of the change to a two-byte length at
        // 64.
        Bytes payload(rng() % 70);
        for (uint8_t &b : payload)
            b = static_cast<uint8_t>(rng());
        uint8_t packet[80];
        uint32_t n = ir_packet_build(static_cast<uint8_t>(rng()), payload.data(),
                                     static_cast<uint32_t>(payload.size()), packet);
        ASSERT_EQ(n, payload.size() + (payload.size() < 64 ? 4 : 5));
        char hex[3];
        // Stops before the last byte. That is our own CRC, which is kept in ours and compared with
        // what the script works out from the rest.
        for (uint32_t k = 0; k + 1 < n; k++) {
            std::snprintf(hex, sizeof hex, "%02x", packet[k]);
            lines += hex;
        }
        lines += "\n";
        ours.push_back(packet[n - 1]);
    }
    // A known packet, the report at rest without its CRC, so the check does not rest on random
    // data alone.
    lines += "a5000610000880ff00\n";
    ours.push_back(0x9D);
    // An empty payload may come with no buffer.
    uint8_t empty[4];
    ASSERT_EQ(ir_packet_build(0x07, nullptr, 0, empty), 4u);
    EXPECT_EQ(Bytes(empty, empty + 3), (Bytes{0xA5, 0x07, 0x00}));
    lines += "a50700\n";
    ours.push_back(empty[3]);
    tree.write_file("packets.txt", lines);
    // crcmod takes the polynomial with its top bit written out, so 0x107 is a CRC of 8 bits. It
    // prints one two-digit line per packet, the same form as expect is built in below.
    tree.write_file("crc.py", "import crcmod, sys\n"
                              "f = crcmod.mkCrcFun(0x107, initCrc=0, rev=False, xorOut=0)\n"
                              "for line in open(sys.argv[1]):\n"
                              "    print('%02x' % f(bytes.fromhex(line.strip())))\n");
    // Debian's own python3, where python3-crcmod is installed.
    std::string cmd = "/usr/bin/python3 " + tree.path() + "/crc.py " + tree.path() + "/packets.txt";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t got;
    // Reads to the end before pclose, so the script cannot stall on a full pipe and the output is
    // complete when its exit status is checked.
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, got);
    ASSERT_EQ(pclose(p), 0) << "python3-crcmod missing? " << out;
    std::string expect;
    for (uint8_t c : ours) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x\n", c);
        expect += hex;
    }
    EXPECT_EQ(out, expect);
}

// Lays the words out in the host's own byte order, as the snapshot test reads them back with the
// same plain copy.
std::vector<uint8_t> section_of(const std::vector<uint32_t> &words) {
    std::vector<uint8_t> b(words.size() * 4);
    std::memcpy(b.data(), words.data(), b.size());
    return b;
}

TEST_F(IrFixture, StateRoundTripWhileConnectedGoesOnReporting) {
    stderr_of([&] {
        // The table's 32 bytes are added to the size, so the saved data size comes out as a round
        // 0x200.
        connect(0x200 + 8 * 4, 4);
        transfer({1, 8, 0});
    });
    KernelObject *receive = event_of(0x000A);
    ir_report_frame(10.0);
    StateWriter w{};
    ir_state_save(&w);
    ASSERT_EQ(w.size, uint64_t{kIrStateBytes});
    IrSnapshot before = ir_test_snapshot();
    // The section is 11 words: address, slots, data size, start, end, count, connected, period and
    // the three event handles. A change to this order breaks states already saved.
    std::vector<uint32_t> words(11);
    std::memcpy(words.data(), w.data, 44);
    EXPECT_EQ(words, (std::vector<uint32_t>{kShm, 4, 0x200, 0, 1, 1, 1, 8, before.receive_event,
                                            before.send_event, before.status_event}));

    // Something else happens, then the load puts it back.
    stderr_of([&] { request({0x00020000}); });
    StateReader r{w.data, w.size, 0, 0};
    std::string out = stderr_of([&] { ir_state_load(&r); });
    EXPECT_EQ(out, "ir: the Circle Pad Pro as the state left it (connected)\n");
    EXPECT_EQ(r.damaged, 0u);
    IrSnapshot after = ir_test_snapshot();
    EXPECT_EQ(after.address, kShm);
    EXPECT_EQ(after.connected, 1u);
    EXPECT_EQ(after.period, 8u);
    EXPECT_EQ(after.count, 1u);
    // The schedule is not part of the section and starts from 0, so a report is due on the first
    // frame after a load.
    EXPECT_EQ(after.next_report, 0.0);
    // The first report follows at once, without a new set-up.
    signalled(receive);
    // Just 1 ms after the earlier report, too soon under the old schedule. The packet appears
    // because the load started the schedule again.
    ir_report_frame(10.001);
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 2, 2, 0}));
    // The signal reaches the object fetched before the save, so the saved handle still names the
    // same event.
    EXPECT_EQ(signalled(receive), 1);
    state_writer_free(&w);

    // Unconnected, and a state without the section.
    stderr_of([&] { request({0x00090000}); });
    ir_state_save(&w);
    StateReader r2{w.data, w.size, 0, 0};
    out = stderr_of([&] { ir_state_load(&r2); });
    EXPECT_EQ(out, "ir: the Circle Pad Pro as the state left it\n");
    state_writer_free(&w);
    // A null reader stands for a state without this section. The link is forgotten, and the later
    // frame leaves the ring as it was.
    out = stderr_of([] { ir_state_load(nullptr); });
    EXPECT_EQ(out, "ir: the Circle Pad Pro starts again (an older state: the game sets its link up anew)\n");
    EXPECT_EQ(ir_test_snapshot().address, 0u);
    ir_report_frame(20.0);
    EXPECT_EQ(buffer_info(), (std::vector<uint32_t>{0, 2, 2, 0}));
}

TEST_F(IrFixture, CraftedSectionsLoadDamagedWithAnEmptyRing) {
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        bool damaged;
    };
    // With 4 slots the start and end may be 0 to 3 and the count 0 to 4, so the bad rows break one
    // limit each. The last two look at packets with no room to hold them and at a handle whose
    // object has the wrong type.
    const std::vector<Case> cases = {
        {"sound", {kShm, 4, 0x100, 3, 1, 2, 1, 8, 0, 0, 0}, false},
        {"no link", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"start past the table", {kShm, 4, 0x100, 4, 0, 0, 1, 8, 0, 0, 0}, true},
        {"end past the table", {kShm, 4, 0x100, 0, 9, 1, 1, 8, 0, 0, 0}, true},
        {"count past the table", {kShm, 4, 0x100, 0, 0, 5, 1, 8, 0, 0, 0}, true},
        {"data size 0 with packets", {kShm, 4, 0, 0, 1, 1, 1, 8, 0, 0, 0}, true},
        {"packets without a table", {kShm, 0, 0x100, 0, 0, 1, 1, 8, 0, 0, 0}, true},
        {"an event handle naming a block", {kShm, 4, 0x100, 0, 0, 0, 1, 8, block_handle, 0, 0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ir_test_reset();
        std::vector<uint8_t> b = section_of(c.words);
        StateReader r{b.data(), b.size(), 0, 0};
        stderr_of([&] { ir_state_load(&r); });
        EXPECT_EQ(r.damaged != 0, c.damaged);
        IrSnapshot s = ir_test_snapshot();
        // The row with the bad handle is left out, since its ring is empty as written and the
        // zeros would prove nothing.
        if (c.damaged && c.words[8] == 0) {
            EXPECT_EQ(s.start, 0u);
            EXPECT_EQ(s.end, 0u);
            EXPECT_EQ(s.count, 0u);
        }
        // Holds for each row: the handle is 0 in the section, or it names a block and is refused.
        EXPECT_EQ(s.receive_event, 0u);
        // Reports after the load stay inside the ring and the table.
        std::memset(guest_base + kShm, 0xEE, kShmSize);
        ir_report_frame(30.0);
        ir_report_frame(30.1);
        if (c.words[1] > 0) {
            // The byte just past the ring. A start or an end taken from a bad section as it stood
            // could put a packet there.
            EXPECT_EQ(guest_base[kShm + 0x20 + 8 * c.words[1] + c.words[2]], 0xEE);
        }
    }
    // A short section is one the state does not have.
    std::vector<uint8_t> b = section_of({kShm, 4, 0x100});
    StateReader r{b.data(), b.size(), 0, 0};
    std::string out = stderr_of([&] { ir_state_load(&r); });
    EXPECT_NE(out.find("starts again"), std::string::npos);
    EXPECT_EQ(ir_test_snapshot().address, 0u);
}

TEST_F(IrFixture, TracedRequestsAndReports) {
    env_switch_test_override("TRV_IR_TRACE", "1");
    std::string out = stderr_of([&] {
        connect(0x200, 64);
        transfer({1, 8, 0});
        for (int i = 0; i < 30; i++)
            request({0x00190040, 0});
    });
    EXPECT_EQ(count_of(out, "ir: command 0018 (00000000 00000200 00000040), connected 0, period 0\n"), 1);
    EXPECT_EQ(count_of(out, "ir: command 0006 (00000001 00000000 00000000), connected 0, period 0\n"), 1);
    EXPECT_EQ(count_of(out, "ir: command 000d "), 1);
    // Thirty releases leave 19 lines, so the trace stops on its own and a game that polls cannot
    // flood the log.
    EXPECT_EQ(count_of(out, "ir: command 0019 "), 19);
    out = stderr_of([&] {
        ir_report_frame(1.0);
        input_set_right_stick(32767, 0);
        ir_report_frame(1.01);
        ir_report_frame(1.02);
        input_set_right_stick(0, -32767);
        ir_report_frame(1.03);
    });
    // The report at rest leaves no line, nor does the third, whose stick has not moved. The
    // positions are in the packet's 12 bits: 1.0 is fff, the centre 800 and -1.0 is 001.
    EXPECT_EQ(out, "ir: a report with the right stick at 1.00, 0.00\n"
                   "ir: report stick fff 800\n"
                   "ir: report stick 800 001\n");
}

// The report on the main loop's thread while a guest thread sends and
// releases: one lock around the record and the ring.
TEST_F(IrFixture, ReportsAndRequestsFromTwoThreads) {
    stderr_of([&] {
        connect(0x100 + 8 * 8, 8);
        // A period of 1 ms matches the step of the loop below, so nearly each pass tries to add a
        // report and the two threads meet often.
        transfer({1, 1, 0});
    });
    std::atomic<bool> stop{false};
    std::thread main_loop([&] {
        double now = 1.0;
        while (!stop.load()) {
            ir_report_frame(now);
            now += 0.001;
        }
    });
    for (int i = 0; i < 2000; i++) {
        // No other thread releases packets, so the count can grow but not shrink before the
        // request arrives. Releasing this many must therefore succeed.
        uint32_t held = ir_test_snapshot().count;
        std::vector<uint32_t> r = request({0x00190040, held});
        EXPECT_EQ(r[1], 0u);
        input_set_right_stick(i * 16, -i * 16);
    }
    stop = true;
    main_loop.join();
    IrSnapshot s = ir_test_snapshot();
    EXPECT_LE(s.count, 8u);
    // The rule that ties the ring together: the end is the start plus the count, modulo the 8
    // slots. With a full ring start and end are equal, and the count tells it from an empty one.
    EXPECT_EQ((s.start + s.count) % 8, s.end);
}

} // namespace
