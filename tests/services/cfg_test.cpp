// cfg's GetConfigInfoBlk2 into real guest memory, its unknown-block lines,
// and the player-name conversion that cfg and frd share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/settings.h"
#include "net/uds.h"
#include "support/guest_tail.h"
#include "sysservices_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kdtest::count_of;
using kdtest::send;
using kdtest::stderr_of;

constexpr uint32_t kOut = 0x08001000;
// Neither zero nor the start of an expected value, so a byte the service did not touch can be told
// from one it zeroed.
constexpr uint8_t kFill = 0xAA;
constexpr uint32_t kSlack = 8; // bytes past `size` that must stay as they were

// The fourth word describes the output buffer: its size shifted left by 4, with 0xA in the low
// bits. For 32 bytes it is 0x20A, and the reply carries the same size with 0xC.
std::vector<uint32_t> get_block(uint32_t block, uint32_t size, uint32_t address = kOut) {
    return send("cfg:u", {0x00010082, size, block, (size << 4) | 0xA, address});
}

// The sum is done on the host pointer, so a range that crosses 2^32 goes on into the tail instead
// of wrapping to guest address 0.
Bytes guest_bytes(uint32_t address, size_t n) { return Bytes(guest_base + address, guest_base + address + n); }

Bytes le_floats(std::initializer_list<float> values) {
    Bytes b;
    for (float f : values) {
        uint8_t raw[4];
        std::memcpy(raw, &f, 4); // x86-64 is little-endian, as the guest
        b.insert(b.end(), raw, raw + 4);
    }
    return b;
}

// Least significant byte first, taken from the net code's own id, so the test also holds cfg and
// uds to one shared value.
Bytes run_id_bytes() {
    Bytes b(8);
    uint64_t id = uds_run_id();
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(id >> (8 * i));
    return b;
}

Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(std::min(n, b.size()))); }

TEST(CfgBlocks, EachBlockZeroesExactlySizeBytesThenWritesItsValue) {
    // The camera floats come from the compiler's own parsing of the decimal
    // values, not from the bit patterns the service holds.
    const Bytes stereo = le_floats({62.0f, 289.0f, 76.8f, 46.08f, 10.0f, 5.0f, 55.58f, 21.57f});
    const Bytes player = {'P', 0, 'l', 0, 'a', 0, 'y', 0, 'e', 0, 'r', 0};
    // Taken from the settings, so the row holds whatever language they give.
    const uint8_t language = static_cast<uint8_t>(settings_language());
    struct Row {
        uint32_t block, size;
        Bytes written; // the first bytes after the call; the rest of `size` is zero
        bool logs = false;
    };
    // The blocks treat a short size in different ways. 0x00050005 and 0x00090000 are cut at any
    // byte, even inside a float. The name keeps whole UTF-16 units, so size 5 gives two units and
    // a zero. 0x000A0001 and 0x000B0000 write their value whole or not at all: size 1 or 3 leaves
    // only zeros.
    const Row rows[] = {
        {0x00050005, 32, stereo},
        {0x00050005, 40, stereo},
        {0x00050005, 5, head(stereo, 5)},
        {0x00070001, 4, {1}},
        {0x00070001, 0, {}},
        {0x00090000, 8, run_id_bytes()},
        {0x00090000, 16, run_id_bytes()},
        {0x00090000, 3, head(run_id_bytes(), 3)},
        {0x000A0000, 0x1C, player},
        {0x000A0000, 5, {'P', 0, 'l', 0}},
        {0x000A0000, 1, {}},
        {0x000A0001, 1, {}},
        {0x000A0001, 2, {1, 1}},
        {0x000A0002, 1, {language}},
        {0x000B0000, 2, {}},
        {0x000B0000, 3, {}},
        {0x000B0000, 4, {0, 0, 0, 0x31}},
        {0x000F0004, 1, {}},
        {0x00130000, 8, {}},
        {0x00CC0001, 12, {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "block " << row.block << " size " << row.size);
        // Starts each row with an empty list of reported ids, so the unknown block at the end logs
        // its line.
        kdtest::services_fresh();
        // 64 bytes cover the largest row, 40 bytes, and the slack after it.
        std::memset(guest_base + kOut, kFill, 64);
        std::vector<uint32_t> reply;
        std::string err = stderr_of([&] { reply = get_block(row.block, row.size); });
        EXPECT_EQ(reply[0], 0x00010042u);
        EXPECT_EQ(reply[1], 0u);
        // The result is success for the unknown block too; only the line on stderr tells it apart.
        EXPECT_EQ(reply[2], (row.size << 4) | 0xC);
        EXPECT_EQ(reply[3], kOut);
        Bytes expected(row.size, 0);
        for (size_t i = 0; i < row.written.size() && i < row.size; i++)
            expected[i] = row.written[i];
        // The slack keeps the fill value, so zeroing or writing even one byte past the size fails
        // the comparison.
        expected.resize(row.size + kSlack, kFill);
        EXPECT_EQ(guest_bytes(kOut, row.size + kSlack), expected);
        EXPECT_EQ(err.empty(), !row.logs) << err;
    }
}

TEST(CfgBlocks, RunIdentityIsTheSameOnEveryRequest) {
    kdtest::services_fresh();
    get_block(0x00090000, 8, kOut);
    // A second address, so that the match cannot come from bytes the first call left behind.
    get_block(0x00090000, 8, kOut + 0x100);
    EXPECT_EQ(guest_bytes(kOut, 8), guest_bytes(kOut + 0x100, 8));
    EXPECT_EQ(guest_bytes(kOut, 8), run_id_bytes());
}

TEST(CfgBlocks, RangeAcrossTheTopOfTheSpaceStopsAtTheEnd) {
    kdtest::services_fresh();
    const uint32_t top = 0xFFFFFFF0;
    // The reservation's tail past 2^32 is host memory the guest may not reach.
    kdtest::RezeroGuestTail rezero;
    // 16 bytes lie below 2^32 and 32 beyond it. All get the fill, so that a write on the wrong
    // side of the end shows.
    std::memset(guest_base + top, kFill, 16 + 32);
    get_block(0x00050005, 0x1000, top);
    // Of the 0x1000 bytes asked for only 16 exist, which is room for the first four floats.
    EXPECT_EQ(guest_bytes(top, 16), head(le_floats({62.0f, 289.0f, 76.8f, 46.08f}), 16));
    EXPECT_EQ(Bytes(guest_base + kGuestSpaceBytes, guest_base + kGuestSpaceBytes + 32), Bytes(32, kFill));
    get_block(0x00CC0002, 0xFFFFFFFF, top); // zeroing only
    // 0xFFFFFFF0 + 0xFFFFFFFF wraps to 0xFFFFFFEF in 32 bits, below the start, so an end computed
    // that way would zero nothing. The 16 bytes being zero shows that the range was clamped
    // instead.
    EXPECT_EQ(guest_bytes(top, 16), Bytes(16, 0));
    EXPECT_EQ(Bytes(guest_base + kGuestSpaceBytes, guest_base + kGuestSpaceBytes + 32), Bytes(32, kFill));
    // Other tests read the tail as zeros.
    std::memset(guest_base + top, 0, 16 + 32);
}

TEST(CfgBlocks, UnknownBlockLogsOncePerIdWhileTheListHasRoom) {
    kdtest::services_fresh();
    auto line = [](uint32_t block, uint32_t size) {
        char text[96];
        std::snprintf(text, sizeof text, "svc: cfg block %08x (size %u) not known, returning zeros\n", block, size);
        return std::string(text);
    };
    EXPECT_EQ(stderr_of([] { get_block(0x00C00000, 4); }), line(0x00C00000, 4));
    // The list goes by id alone, so another size of a reported block stays quiet.
    EXPECT_EQ(stderr_of([] { get_block(0x00C00000, 8); }), "");
    // A known block, which neither logs nor takes a place in the list; the count of 63 below
    // depends on that.
    EXPECT_EQ(stderr_of([] { for (int i = 0; i < 3; i++) get_block(0x00130000, 4); }), "");
    // 63 more fill the list of 64; from then on a new id logs every time.
    std::string fill = stderr_of([] {
        // Starts at 1 because 0x00C00000 already holds the first of the 64 places.
        for (uint32_t i = 1; i < 64; i++)
            get_block(0x00C00000 + i, 4);
    });
    EXPECT_EQ(count_of(fill, "not known"), 63);
    // The last id that found room is remembered, while 0x00D00000 comes too late and logs on both
    // requests. A full list still silences the ids in it.
    EXPECT_EQ(stderr_of([] { get_block(0x00C00000 + 63, 4); }), "");
    EXPECT_EQ(stderr_of([] { get_block(0x00D00000, 2); }), line(0x00D00000, 2));
    EXPECT_EQ(stderr_of([] { get_block(0x00D00000, 2); }), line(0x00D00000, 2));
    EXPECT_EQ(stderr_of([] { get_block(0x00C00000, 4); }), "");
}

TEST(CfgBlocks, TraceLineNamesBlockAndSize) {
    kdtest::services_fresh();
    kernel_trace_set(true);
    std::string err = stderr_of([] { get_block(0x00070001, 4); });
    // The trace is a global switch and is turned off before the check, so a failure does not leave
    // it on for later tests.
    kernel_trace_set(false);
    EXPECT_NE(err.find("cfg: GetConfigInfoBlk2 00070001 size 4\n"), std::string::npos) << err;
}

TEST(PlayerName, Utf8ToUtf16Units) {
    struct Row {
        const char *name;
        const char *utf8;
        uint32_t size;
        std::vector<uint16_t> units; // the rest of the 12-unit buffer stays 0
    };
    // Sizes are in bytes, so 24 has room for 12 units, yet the name stops at 10. A broken sequence
    // gives one '?' for the lead and the continuations that follow it, and the next plain
    // character is kept: E3 81 'z' becomes '?', 'z'. A whole one is decoded: E3 81 82 gives 0x3000
    // + 0x40 + 0x02 = 0x3042. Four-byte characters become a single '?', not a surrogate pair.
    const Row rows[] = {
        {"plain", "Player", 0x1C, {'P', 'l', 'a', 'y', 'e', 'r'}},
        {"empty", "", 0x1C, {}},
        {"size 1", "Player", 1, {}},
        {"size 0", "Player", 0, {}},
        {"odd size keeps whole units", "Player", 5, {'P', 'l'}},
        {"cut at 10 units", "ABCDEFGHIJKLMN", 24, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}},
        {"two-byte", "\xC3\xA9t\xC3\xA9", 24, {0xE9, 't', 0xE9}},
        {"three-byte", "\xE3\x81\x82\xE2\x82\xAC", 24, {0x3042, 0x20AC}},
        {"four-byte each '?'", "\xF0\x9F\x98\x80\xF0\x9F\x9A\x80", 0x1C, {'?', '?'}},
        {"four-byte then text", "\xF0\x9F\x98\x80" "ab", 24, {'?', 'a', 'b'}},
        {"stray continuations are one '?'", "a\x80\x81\x82z", 24, {'a', '?', 'z'}},
        {"two-byte lead without continuation", "\xC3z", 24, {'?', 'z'}},
        {"three-byte lead, one continuation", "\xE3\x81z", 24, {'?', 'z'}},
        {"three-byte lead, none", "\xE3zz", 24, {'?', 'z', 'z'}},
        {"lead cut by the end", "ab\xE3\x81", 24, {'a', 'b', '?'}},
        {"two-byte lead cut by the end", "ab\xC3", 24, {'a', 'b', '?'}},
        {"lead 0xFF", "\xFF\x80x", 24, {'?', 'x'}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The name sits at the end of its own allocation, so a read past the
        // NUL would leave it (and show under a sanitizer).
        std::string text(row.utf8);
        std::vector<char> exact(text.begin(), text.end());
        exact.push_back(0);
        uint16_t out[12] = {};
        utf8_to_utf16_name(exact.data(), out, row.size);
        // All 12 units are compared, so a write past the converted name shows as well.
        std::vector<uint16_t> expected(12, 0);
        for (size_t i = 0; i < row.units.size(); i++)
            expected[i] = row.units[i];
        EXPECT_EQ(std::vector<uint16_t>(out, out + 12), expected);
    }
}

} // namespace
