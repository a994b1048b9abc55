// The Circle Pad Pro service: requests, the packet ring in the game's shared
// memory, the timed reports and the "IR  " section.
#include "services/ir_user.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "main/fixed_text.h"
#include "services/input_host.h"
#include "services/ir_user_testing.h"

namespace {

constexpr uint32_t kUnhandledMax = 32;
constexpr uint32_t kSendMax = 64;
// A payload of 0x40 bytes or more has a two-byte length: the 69-byte whole
// calibration table makes a packet of 4 + 69 + 1.
constexpr uint32_t kPacketMax = 4 + 69 + 1;
constexpr uint32_t kTraceRequests = 300;
constexpr uint32_t kTraceBusyRequests = 20;
// Offset of the packet-info table in the shared memory. Each slot takes 8 bytes, a packet's offset
// and its size, and the data ring follows the last slot at 0x20 + 8 * max.
constexpr uint64_t kInfoTable = 0x20;
constexpr uint8_t kCirclePadPro = 1;

const uint8_t kCalibration[64] = {
    0x00, 0x00, 0x08, 0x80, 0x85, 0xEB, 0x11, 0x3F, 0x85, 0xEB, 0x11, 0x3F, 0xFF, 0xFF, 0xFF, 0xF5,
    0xFF, 0x00, 0x08, 0x80, 0x85, 0xEB, 0x11, 0x3F, 0x85, 0xEB, 0x11, 0x3F, 0xFF, 0xFF, 0xFF, 0x65,
    0xFF, 0x00, 0x08, 0x80, 0x85, 0xEB, 0x11, 0x3F, 0x85, 0xEB, 0x11, 0x3F, 0xFF, 0xFF, 0xFF, 0x65,
    0xFF, 0x00, 0x08, 0x80, 0x85, 0xEB, 0x11, 0x3F, 0x85, 0xEB, 0x11, 0x3F, 0xFF, 0xFF, 0xFF, 0x65,
};

struct IrEvent {
    uint32_t handle;
    KernelObject *object;
};

// The lock guards the whole record. start is the slot of the oldest packet, end the slot the next
// one goes into, and count tells a full table from an empty one when the two are equal.
struct IrState {
    std::mutex lock;
    uint32_t address; // 0: no link
    uint32_t max;     // packet-info slots
    uint32_t data_size;
    uint32_t start, end, count;
    uint32_t connected;
    uint32_t period_ms;
    // 0 makes the next ir_report_frame send at once.
    double next_report;
    IrEvent receive, send, status;

    // Once per process, and the trace counters.
    bool said_connected, said_period, said_stick;
    uint32_t unhandled[kUnhandledMax];
    uint32_t unhandled_count;
    uint32_t traced, traced_busy;
    uint32_t traced_x, traced_y;
};

// Leaked: detached guest threads may still make requests while exit() runs.
IrState &ir() {
    static IrState *s = [] {
        auto *st = new IrState{};
        // 0x800 is what stick_bits gives for a stick at rest, so the trace stays quiet until the
        // stick first moves.
        st->traced_x = st->traced_y = 0x800;
        return st;
    }();
    return *s;
}

EnvSwitch s_trace{"TRV_IR_TRACE"};

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Shared-memory writes and reads at a 64-bit offset from the link's address;
// what lies past the guest space is neither written nor read.
void shm_write(const IrState &s, uint64_t offset, const void *src, uint64_t length) {
    // Added in 64 bits: a 32-bit sum could wrap round and land at a low guest address.
    uint64_t at = uint64_t{s.address} + offset;
    if (at < kGuestSpaceBytes)
        guest_copy_to(static_cast<uint32_t>(at), src, length);
}
void shm_byte(const IrState &s, uint64_t offset, uint8_t v) { shm_write(s, offset, &v, 1); }
void shm_read(const IrState &s, uint64_t offset, void *dst, uint64_t length) {
    // Cleared first, so that bytes which are not read come out as zero rather than as stack
    // contents.
    std::memset(dst, 0, length);
    uint64_t at = uint64_t{s.address} + offset;
    if (at < kGuestSpaceBytes)
        guest_copy_from(dst, static_cast<uint32_t>(at), length);
}

// Lock held: no link, no connection, no events (the record a state load
// starts from).
void clear_link(IrState &s) {
    s.address = s.max = s.data_size = s.start = s.end = s.count = 0;
    s.connected = s.period_ms = 0;
    s.next_report = 0;
    s.receive = s.send = s.status = IrEvent{};
}

// Lock held.
KernelObject *event_of(IrEvent &e) {
    // The event is made on first use. e.handle is the record's own handle, the one ir_state_save
    // writes; requests 0x000A to 0x000C open further handles to the same object for the game.
    if (!e.object) {
        e.object = kernel_object_new(kObjEvent);
        e.object->reset_type = kResetOneShot;
        e.handle = kernel_handle_new(e.object);
    }
    return e.object;
}

// Copies the ring's indices to the shared memory, where the game sees them. Code that changes
// start, end or count while a link is up has to call this afterwards, or the two sides disagree
// about which packets are waiting.
void buffer_info(const IrState &s) {
    if (!s.address)
        return;
    uint8_t b[16];
    put32(b, s.start);
    put32(b + 4, s.end);
    put32(b + 8, s.count);
    put32(b + 12, 0);
    shm_write(s, 0x10, b, sizeof b);
}

// Lock held. Drops the packet when the table or the ring has no room.
void packet_send(IrState &s, const uint8_t *payload, uint32_t length) {
    // count >= max means that each info slot holds a packet the game has not released yet.
    if (!s.address || s.max == 0 || s.count >= s.max)
        return;
    uint8_t network_id;
    shm_read(s, 0x0D, &network_id, 1);
    uint8_t packet[kPacketMax];
    const uint64_t size = ir_packet_build(network_id, payload, length, packet);
    const uint64_t ring = kInfoTable + 8ull * s.max;
    uint64_t offset = 0;
    // With nothing waiting, the packet goes to offset 0 and may use the whole ring. A data size of
    // 0 is refused here too, so count stays 0 and the divisions by data_size below are not
    // reached.
    if (s.count == 0) {
        if (size > s.data_size)
            return;
    } else {
        uint8_t newest[8], oldest[8];
        // The newest packet sits one slot before end. Adding max first keeps the sum from going
        // below zero: end 0 of 10 slots gives slot 9.
        shm_read(s, kInfoTable + 8ull * ((uint64_t{s.end} + s.max - 1) % s.max), newest, 8);
        shm_read(s, kInfoTable + 8ull * s.start, oldest, 8);
        // The new packet starts where the newest one stops. In a ring of 100 bytes, a newest
        // packet of 20 bytes at 90 gives offset 10, and an oldest packet at 40 leaves room for (40
        // + 100 - 10) % 100 = 30 bytes.
        offset = (uint64_t{get32(newest)} + get32(newest + 4)) % s.data_size;
        // An offset equal to the oldest packet's start means a full ring here, as at least one
        // packet is waiting; the room is then 0 and the packet is dropped.
        uint64_t room = (uint64_t{get32(oldest)} + s.data_size - offset) % s.data_size;
        if (room < size)
            return;
    }
    uint8_t info[8];
    put32(info, static_cast<uint32_t>(offset));
    put32(info + 4, static_cast<uint32_t>(size));
    shm_write(s, kInfoTable + 8ull * s.end, info, 8);
    // In at most two runs: up to the ring's end, then from its start.
    uint64_t first = size < s.data_size - offset ? size : s.data_size - offset;
    // With a ring of 100 bytes, a packet of 10 at offset 95 puts 5 bytes at the end and 5 at the
    // start.
    shm_write(s, ring + offset, packet, first);
    if (first < size)
        shm_write(s, ring, packet + first, size - first);
    // The indices move last, once the info slot and the packet's bytes are in place.
    s.count++;
    s.end = (s.end + 1) % s.max;
    buffer_info(s);
}

// The header has the command in its upper half and the count of normal words from bit 6: command
// 0x0004 with one word gives 0x00040040. This overwrites cmd[1], so a handler must have read its
// arguments before.
void reply(uint32_t *cmd, uint32_t id, uint32_t normal_words, uint32_t result) {
    cmd[0] = id << 16 | normal_words << 6;
    cmd[1] = result;
}

void trace_request(IrState &s, const uint32_t *cmd) {
    const uint32_t id = cmd[0] >> 16;
    // These two requests have a smaller limit of their own, so that a game repeating them does not
    // use up the 300 lines before other requests are seen.
    const bool busy = id == 0x000D || id == 0x0019;
    if (s.traced >= kTraceRequests || (busy && s.traced_busy >= kTraceBusyRequests))
        return;
    s.traced++;
    if (busy)
        s.traced_busy++;
    std::fprintf(stderr, "ir: command %04x (%08x %08x %08x), connected %d, period %d\n", id, cmd[1], cmd[2],
                 cmd[3], static_cast<int>(s.connected), static_cast<int>(s.period_ms));
}

// Lock held.
void link_set_up(IrState &s, const uint32_t *cmd) {
    // cmd[2] is the size of the info table and the ring together, cmd[3] the number of slots and
    // cmd[8] the handle of the shared memory block.
    const uint32_t buffer_size = cmd[2], max = cmd[3];
    KernelObject *block = kernel_handle_get(cmd[8]);
    // 64 bits: eight times a large count is no small positive size.
    int64_t data_size = int64_t{buffer_size} - 8 * int64_t{max};
    // A handle that names no memory block leaves the address at 0, which means no link; ir_handle
    // then answers with kResultInvalidHandle.
    s.address = block && block->type == kObjMemoryBlock ? block->block_address : 0;
    s.max = max;
    // 1000 bytes with 10 slots leave a ring of 1000 - 80 = 920 bytes. A table larger than the
    // buffer gives 0, and packet_send then drops each packet.
    s.data_size = data_size > 0 ? static_cast<uint32_t>(data_size) : 0;
    s.start = s.end = s.count = 0;
    s.connected = 0;
    s.period_ms = 0;
    if (s.address) {
        uint8_t head[16] = {};
        head[0x0E] = 1;
        shm_write(s, 0, head, sizeof head);
        buffer_info(s);
    }
    std::fprintf(stderr, "ir: the Circle Pad Pro's link set up (%u packets, %u bytes, at %08x)\n", s.max,
                 s.data_size, s.address);
}

// Lock held; the result.
uint32_t send_request(IrState &s, const uint32_t *cmd) {
    if (!s.connected)
        return kIrResultNotConnected;
    // Clamped to the local buffer. The buffer starts zeroed, so data[0] below has a value even for
    // an empty request.
    const uint32_t size = cmd[1] < kSendMax ? cmd[1] : kSendMax;
    uint8_t data[kSendMax] = {};
    guest_copy_from(data, cmd[3], size);
    // Three bytes starting with 1 ask for timed reports, with the period in milliseconds in the
    // second byte. 0 becomes 1, because a period of 0 means no reports to ir_report_frame.
    if (data[0] == 1 && size == 3) {
        s.period_ms = data[1] ? data[1] : 1;
        s.next_report = 0;
        if (!s.said_period) {
            s.said_period = true;
            std::fprintf(stderr, "ir: the Circle Pad Pro reports every %d ms (its right stick, ZL, ZR)\n",
                         static_cast<int>(s.period_ms));
        }
    } else if (size == 6 && data[0] == 2) {
        // Offset and length are little-endian and rounded down to multiples of 16: a length of
        // 0x47 reads 0x40 bytes. Each is at most 0xFFF0, so their sum below cannot overflow.
        const uint32_t offset = (data[2] | data[3] << 8) & 0xFFF0;
        const uint32_t length = (data[4] | data[5] << 8) & 0xFFF0;
        if (offset + length <= sizeof kCalibration) {
            uint8_t payload[5 + sizeof kCalibration];
            payload[0] = 0x11;
            // The answer repeats the four request bytes as they came, before the rounding, and the
            // table's bytes follow. The whole table gives 5 + 64 = 69 bytes, the largest payload
            // kPacketMax allows for.
            std::memcpy(payload + 1, data + 2, 4);
            std::memcpy(payload + 5, kCalibration + offset, length);
            packet_send(s, payload, length + 5);
            if (s.receive.object)
                kernel_object_signal(s.receive.object);
        }
    }
    // Signalled for whatever the game sent while connected, including data that neither branch
    // above takes up.
    kernel_object_signal(event_of(s.send));
    return 0;
}

// Lock held; the result.
uint32_t release_request(IrState &s, uint32_t n) {
    // Too large a count is refused before anything changes, so count cannot wrap below zero.
    if (n > s.count)
        return kIrResultReleaseTooMany;
    s.count -= n;
    // Releasing 3 packets from slot 8 of 10 moves start to slot 1. Without slots there is nothing
    // to divide by, and start is 0.
    s.start = s.max ? static_cast<uint32_t>((uint64_t{s.start} + n) % s.max) : 0;
    buffer_info(s);
    return 0;
}

// Each distinct header is printed once. When the list is full, further new headers still get the
// success reply but no line.
void unhandled(IrState &s, uint32_t *cmd) {
    const uint32_t header = cmd[0];
    bool known = false;
    for (uint32_t i = 0; i < s.unhandled_count && !known; i++)
        known = s.unhandled[i] == header;
    if (!known && s.unhandled_count < kUnhandledMax) {
        s.unhandled[s.unhandled_count++] = header;
        std::fprintf(stderr, "svc: unhandled ir:USER command %08x (replying success)\n", header);
    }
    reply(cmd, header >> 16, 1, 0);
}

} // namespace

// CRC-8 with polynomial 0x07, a start value of 0 and the highest bit first. The single byte 0x01
// is shifted up to 0x80 in seven rounds, and the eighth turns it into 0x07.
uint8_t ir_crc8(const uint8_t *data, uint32_t length) {
    uint8_t crc = 0;
    for (uint32_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// out needs room for the payload and 4 more bytes, or 5 more from 0x40 bytes on. A 6-byte report
// makes 3 + 6 + 1 = 10 bytes.
uint32_t ir_packet_build(uint8_t network_id, const uint8_t *payload, uint32_t length, uint8_t *out) {
    uint32_t n = 0;
    out[n++] = 0xA5;
    out[n++] = network_id;
    if (length < 0x40) {
        out[n++] = static_cast<uint8_t>(length);
    } else {
        // In the long form 0x40 comes first and the length's low byte second: 69 is written as
        // 0x40 0x45. Lengths above 255 do not fit.
        out[n++] = 0x40;
        out[n++] = static_cast<uint8_t>(length);
    }
    // An empty payload may come with no buffer at all.
    if (length)
        std::memcpy(out + n, payload, length);
    n += length;
    // The checksum covers the header as well as the payload.
    out[n] = ir_crc8(out, n);
    return n + 1;
}

namespace {

// 12 bits from -1..1; a value that is no number sits at rest.
uint32_t stick_bits(float v) {
    // -1 gives 1, 0 gives 2048 and 1 gives 4095.
    double scaled = static_cast<double>(v) * 2047.0 + 2048.0;
    // Written so that a NaN fails it as well. Converting a NaN or a huge value to an integer would
    // be undefined.
    if (!(scaled > -1e9 && scaled < 1e9))
        scaled = 2048.0;
    // The mask wraps and does not clamp, so callers have to stay within -1..1: 1.5 would come out
    // as 5118 & 0xFFF = 1022.
    return static_cast<uint32_t>(static_cast<int64_t>(std::trunc(scaled))) & 0xFFF;
}

} // namespace

// Two 12-bit values share three bytes: x's low byte, then y's low four bits above x's high four,
// then y's high byte. A stick at rest, 0x800 twice, gives 00 08 80.
void ir_report_payload(float x, float y, int32_t zl, int32_t zr, uint8_t out[6]) {
    const uint32_t bx = stick_bits(x), by = stick_bits(y);
    out[0] = 0x10;
    out[1] = static_cast<uint8_t>(bx & 0xFF);
    out[2] = static_cast<uint8_t>((by & 0xF) << 4 | bx >> 8);
    out[3] = static_cast<uint8_t>(by >> 4);
    // The trigger bits are inverted, set while released: 0xFF with both let go, 0xDF with ZL held
    // and 0xBF with ZR held.
    out[4] = static_cast<uint8_t>(0x9F | (zl ? 0 : 0x20) | (zr ? 0 : 0x40));
    out[5] = 0;
}

// Takes one request from cmd and writes the reply over it. The lock is held throughout, so a
// request and a timed report cannot change the ring at the same time; signalling a kernel event
// under it follows the lock order in the header.
void ir_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    IrState &s = ir();
    const bool tracing = env_switch_set(s_trace);
    std::lock_guard<std::mutex> lock(s.lock);
    if (tracing)
        trace_request(s, cmd);
    const uint32_t id = cmd[0] >> 16;
    switch (id) {
    case 0x0002:
        s.connected = 0;
        s.period_ms = 0;
        // Dropping the address is enough to end the link, as the shared-memory writers in this
        // service check it first. The events stay for a later link.
        s.address = 0;
        reply(cmd, id, 1, 0);
        break;
    case 0x0003:
        s.count = s.start = s.end = 0;
        buffer_info(s);
        reply(cmd, id, 1, 0);
        break;
    case 0x0004: reply(cmd, id, 1, 0); break;
    case 0x0006:
        if (s.address) {
            // Connecting needs a link, yet the reply is success without one as well; the game
            // learns the outcome from the shared memory and the status event.
            if ((cmd[1] & 0xFF) == kCirclePadPro) {
                shm_byte(s, 0x08, 2);
                shm_byte(s, 0x0A, 2);
                shm_byte(s, 0x0C, 1);
                s.connected = 1;
                if (!s.said_connected) {
                    s.said_connected = true;
                    std::fprintf(stderr, "ir: the Circle Pad Pro connected\n");
                }
                // The connection is complete within this request, so a thread waiting on the
                // status event can go on at once.
                kernel_object_signal(event_of(s.status));
            } else {
                // Only the Circle Pad Pro answers; anything else keeps trying.
                shm_byte(s, 0x08, 1);
                shm_byte(s, 0x09, 2);
            }
        }
        reply(cmd, id, 1, 0);
        break;
    case 0x0009:
        // The status event is signalled for a real change alone: a second disconnect wakes nobody,
        // though it clears the shared bytes again.
        if (s.connected) {
            s.connected = 0;
            s.period_ms = 0;
            if (s.status.object)
                kernel_object_signal(s.status.object);
        }
        if (s.address) {
            shm_byte(s, 0x08, 0);
            shm_byte(s, 0x0C, 0);
        }
        reply(cmd, id, 1, 0);
        break;
    case 0x000A:
    case 0x000B:
    case 0x000C: {
        IrEvent &e = id == 0x000A ? s.receive : id == 0x000B ? s.send : s.status;
        KernelObject *o = event_of(e);
        // 0x42 stands for one normal word and two translated ones, the descriptor in cmd[2] and
        // the handle in cmd[3]. Each request opens a new handle to the same event.
        cmd[0] = id << 16 | 0x42;
        cmd[1] = 0;
        cmd[2] = 0;
        cmd[3] = kernel_handle_new(o);
        break;
    }
    case 0x000D: reply(cmd, id, 1, send_request(s, cmd)); break;
    case 0x0013:
        // Two normal words (2 << 6 = 0x80): the result and the connection status.
        cmd[0] = 0x00130080;
        cmd[1] = 0;
        cmd[2] = s.connected ? 2 : 0;
        break;
    case 0x0018:
        link_set_up(s, cmd);
        reply(cmd, id, 1, s.address ? 0 : kResultInvalidHandle);
        break;
    case 0x0019: reply(cmd, id, 1, release_request(s, cmd[1])); break;
    default: unhandled(s, cmd); break;
    }
}

// Sends at most one report a call, so the tick rate limits how often reports come, however short
// the period.
void ir_report_frame(double now) {
    IrState &s = ir();
    KernelObject *receive = nullptr;
    float x = 0, y = 0;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.connected || s.period_ms == 0 || !s.address || now < s.next_report)
            return;
        const double period = s.period_ms / 1000.0;
        // Counting from the due time keeps the rhythm: with a period of 10 ms, a report due at
        // 1.000 and sent at 1.003 is followed by one at 1.010, not 1.013. The first report, or one
        // 0.1 s late or more, starts the count again from now.
        double base = s.next_report > 0 && now - s.next_report < 0.1 ? s.next_report : now;
        s.next_report = base + period;
        // A late report does not bunch the next ones up.
        if (now >= s.next_report)
            s.next_report = now + period;
        int32_t zl = 0, zr = 0;
        input_right_stick(&x, &y, &zl, &zr);
        uint8_t payload[6];
        ir_report_payload(x, y, zl, zr, payload);
        packet_send(s, payload, sizeof payload);
        // Copied under the lock and signalled after it is released, so a woken thread does not run
        // straight into the held lock.
        receive = s.receive.object;
        if (env_switch_set(s_trace)) {
            if (!s.said_stick && (x != 0 || y != 0)) {
                s.said_stick = true;
                std::fprintf(stderr, "ir: a report with the right stick at %s, %s\n", fixed_text(x, 2).s,
                             fixed_text(y, 2).s);
            }
            // Compared as the 12-bit values the game gets, so movements too small to change the
            // report print nothing.
            const uint32_t bx = stick_bits(x), by = stick_bits(y);
            if (bx != s.traced_x || by != s.traced_y) {
                s.traced_x = bx;
                s.traced_y = by;
                std::fprintf(stderr, "ir: report stick %03x %03x\n", bx, by);
            }
        }
    }
    if (receive)
        kernel_object_signal(receive);
}

void ir_state_save(StateWriter *w) {
    uint8_t b[kIrStateBytes];
    IrState &s = ir();
    {
        std::lock_guard<std::mutex> lock(s.lock);
        // Eleven words of 4 bytes make up kIrStateBytes. Their order is the format: ir_state_load
        // and ir_state_check read them by offset. next_report is left out, and a loaded state
        // sends its first report at once.
        const uint32_t words[11] = {s.address,   s.max,       s.data_size,    s.start,
                                    s.end,       s.count,     s.connected,    s.period_ms,
                                    s.receive.handle, s.send.handle, s.status.handle};
        for (int i = 0; i < 11; i++)
            put32(b + 4 * i, words[i]);
    }
    state_write(w, b, sizeof b);
}

namespace {

// The next report divides by the data size and indexes the packet table
// with these: a ring that does not fit starts empty.
bool ring_fits(uint32_t max, uint32_t start, uint32_t end, uint32_t count, uint32_t data_size) {
    // Without slots all three indices must be 0. With 10 slots, start and end may be 0 to 9 and
    // count 0 to 10, and waiting packets need a ring with bytes in it.
    return max == 0 ? (start == 0 && end == 0 && count == 0)
                    : (start < max && end < max && count <= max && (count == 0 || data_size > 0));
}

bool event_or_none(const StateNames &names, uint32_t handle) {
    if (!handle)
        return true;
    StateObjectInfo o = names.handle(names.context, handle);
    return o.exists && o.type == kObjEvent;
}

// The event a saved handle names; a handle that names anything else is
// dropped (the event is made again on need) and counts as damage.
IrEvent saved_event(uint32_t handle, StateReader *r) {
    if (!handle)
        return {};
    // Looked up in the kernel's current handle table, so the kernel's own state has to be restored
    // before this section.
    KernelObject *o = kernel_handle_get(handle);
    if (!o || o->type != kObjEvent) {
        r->damaged = 1;
        return {};
    }
    return {handle, o};
}

} // namespace

void ir_state_load(StateReader *r) {
    IrState &s = ir();
    std::lock_guard<std::mutex> lock(s.lock);
    // Done before any check, so that the early return below leaves the service unlinked and
    // without the previous session's events.
    clear_link(s);
    // The position is compared first because the unsigned subtraction would wrap if it lay past
    // the end. A null reader is no damage; a section too short is.
    if (!r || r->position > r->size || r->size - r->position < kIrStateBytes) {
        if (r)
            r->damaged = 1;
        std::fprintf(stderr, "ir: the Circle Pad Pro starts again (an older state: the game sets its link up anew)\n");
        return;
    }
    uint8_t b[kIrStateBytes];
    state_read(r, b, sizeof b);
    s.address = get32(b);
    s.max = get32(b + 4);
    s.data_size = get32(b + 8);
    s.start = get32(b + 12);
    s.end = get32(b + 16);
    s.count = get32(b + 20);
    s.connected = get32(b + 24);
    s.period_ms = get32(b + 28);
    // The link and the connection survive a bad ring; just the waiting packets are lost.
    if (!ring_fits(s.max, s.start, s.end, s.count, s.data_size)) {
        s.start = s.end = s.count = 0;
        r->damaged = 1;
    }
    s.receive = saved_event(get32(b + 32), r);
    s.send = saved_event(get32(b + 36), r);
    s.status = saved_event(get32(b + 40), r);
    std::fprintf(stderr, "ir: the Circle Pad Pro %s\n",
                 s.connected ? "as the state left it (connected)" : "as the state left it");
}

bool ir_state_check(const uint8_t *body, uint64_t size, const StateNames &names) {
    if (size != kIrStateBytes)
        return false;
    const uint8_t *b = body;
    // The data size comes third in the section but last in ring_fits. The tests must stay the same
    // as those in ir_state_load, or a state could pass here and still load as damaged.
    return ring_fits(get32(b + 4), get32(b + 12), get32(b + 16), get32(b + 20), get32(b + 8)) &&
           event_or_none(names, get32(b + 32)) && event_or_none(names, get32(b + 36)) &&
           event_or_none(names, get32(b + 40));
}

IrSnapshot ir_test_snapshot() {
    IrState &s = ir();
    std::lock_guard<std::mutex> lock(s.lock);
    // Filled by position, so the order has to follow the fields of IrSnapshot.
    return {s.address, s.max,       s.data_size,      s.start,        s.end,
            s.count,   s.connected, s.period_ms,      s.next_report,  s.receive.handle,
            s.send.handle, s.status.handle};
}

void ir_test_reset() {
    IrState &s = ir();
    std::lock_guard<std::mutex> lock(s.lock);
    clear_link(s);
    s.said_connected = s.said_period = s.said_stick = false;
    // The old headers stay in the array, but a count of 0 hides them, and each is reported again.
    s.unhandled_count = 0;
    s.traced = s.traced_busy = 0;
    s.traced_x = s.traced_y = 0x800;
}
