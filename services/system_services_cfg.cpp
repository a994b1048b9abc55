// cfg, the friends service's screen-name request, err:f, and the name
// conversion that cfg and frd share.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/kernel.h"
#include "main/settings.h"
#include "net/uds.h"
#include "services/service_table.h"
#include "services/system_services.h"
#include "services/system_services_testing.h"

namespace {

// Answers commands in place: each handler reads its request from cmd and writes the reply over the
// same words, so inputs must be taken before the reply is stored. cfg_handle chooses by command id
// and passes block reads to get_config_info_blk2, which also fills guest memory, while frd_handle
// returns the player's name in the reply words themselves. Both get that name through
// utf8_to_utf16_name and share the state behind cfg(), whose lock guards the record of what was
// already logged. err_fatal_handle prints the request and keeps no state.
constexpr int kUnknownBlocksMax = 64;

struct CfgState {
    std::mutex lock;
    // Only the first unknown_count entries of unknown are valid.
    int unknown_count;
    uint32_t unknown[kUnknownBlocksMax];
    bool frd_name_logged;
};

// Leaked with the process, like every service's state.
CfgState &cfg() {
    static CfgState *s = new CfgState{};
    return *s;
}

// Eight floats: 62.0, 289.0, 76.8, 46.08, 10.0, 5.0, 55.58, 21.57, as bit patterns
// so that no rounding can change them.
constexpr uint32_t kStereoCamera[8] = {0x42780000, 0x43908000, 0x4299999A, 0x423851EC,
                                       0x41200000, 0x40A00000, 0x425E51EC, 0x41AC8F5C};

// The first min(size, n) bytes of src to the guest, through the checked copy.
void put_block(uint32_t address, uint32_t size, const void *src, uint32_t n) {
    guest_copy_to(address, src, size < n ? size : n);
}

void put_bytes_le(uint32_t address, uint32_t size, const uint32_t *words, uint32_t count) {
    // Room for eight words, so count must not exceed 8.
    uint8_t bytes[32];
    for (uint32_t i = 0; i < count; i++)
        for (int k = 0; k < 4; k++)
            bytes[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    put_block(address, size, bytes, 4 * count);
}

void report_unknown_block(uint32_t block, uint32_t size) {
    CfgState &s = cfg();
    std::lock_guard<std::mutex> lock(s.lock);
    for (int i = 0; i < s.unknown_count; i++)
        if (s.unknown[i] == block)
            return;
    // Once the table is full, a further new block is not remembered, so each request for it prints
    // the line again.
    if (s.unknown_count < kUnknownBlocksMax)
        s.unknown[s.unknown_count++] = block;
    std::fprintf(stderr, "svc: cfg block %08x (size %u) not known, returning zeros\n", block, size);
}

void get_config_info_blk2(uint32_t *cmd) {
    const uint32_t size = cmd[1], block = cmd[2], address = cmd[4];
    // The game's address and size: clamped at 2^32 so that a range across
    // the top of the space stays inside the reservation.
    std::memset(guest_base + address, 0, guest_range_clamp(address, size));
    switch (block) {
    case 0x00050005:
        put_bytes_le(address, size, kStereoCamera, 8);
        break;
    case 0x00070001:
    case 0x000F0004: {
        const uint8_t value = block == 0x00070001 ? 1 : 0;
        put_block(address, size, &value, 1);
        break;
    }
    case 0x00090000: {
        const uint64_t id = uds_run_id();
        uint8_t bytes[8];
        for (int k = 0; k < 8; k++)
            bytes[k] = static_cast<uint8_t>(id >> (8 * k));
        put_block(address, size, bytes, 8);
        break;
    }
    case 0x000A0000: {
        uint16_t units[10] = {};
        // The size bounds the characters too: 6 bytes hold three units, while 28 bytes still give
        // ten units and leave the last 8 bytes zero.
        utf8_to_utf16_name(settings_player_name(), units, size);
        uint8_t bytes[20];
        for (int i = 0; i < 10; i++) {
            bytes[2 * i] = static_cast<uint8_t>(units[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
        }
        put_block(address, size, bytes, 20);
        break;
    }
    case 0x000A0001:
        // With less room than the whole value, nothing is written and the zeros stay.
        if (size >= 2) {
            const uint8_t value[2] = {1, 1};
            put_block(address, size, value, 2);
        }
        break;
    case 0x000A0002: {
        const uint8_t value = static_cast<uint8_t>(settings_language());
        put_block(address, size, &value, 1);
        break;
    }
    case 0x000B0000:
        if (size >= 4) {
            const uint8_t value[4] = {0, 0, 0, 0x31};
            put_block(address, size, value, 4);
        }
        break;
    // Known to be all zeros, so it is kept out of the unknown-block report.
    case 0x00130000:
        break;
    default:
        report_unknown_block(block, size);
        break;
    }
    kernel_trace("cfg: GetConfigInfoBlk2 %08x size %u", block, size);
    cmd[0] = 0x00010042;
    cmd[1] = 0;
    // The size sits above the low four bits: 0x1C gives 0x1CC. This overwrites the block id, which
    // is why the trace comes before it.
    cmd[2] = size << 4 | 0xC;
    cmd[3] = address;
}

} // namespace

// Writes at most ten units and no terminator, so out must have room for them and be zeroed by the
// caller. A null or empty name, or a size below 2, leaves out untouched.
void utf8_to_utf16_name(const char *utf8, uint16_t *out, uint32_t size) {
    if (!utf8 || !utf8[0] || size < 2)
        return;
    const uint32_t units = (size < 20 ? size : 20) / 2;
    const auto *p = reinterpret_cast<const unsigned char *>(utf8);
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    for (uint32_t n = 0; n < units && *p; n++) {
        const unsigned char b = *p;
        uint16_t unit = '?';
        if (b < 0x80) {
            unit = b;
            p++;
        } else if (b >= 0xC0 && b <= 0xDF) {
            if (cont(p[1])) {
                // For example, C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
                unit = static_cast<uint16_t>((b & 0x1F) << 6 | (p[1] & 0x3F));
                p += 2;
            } else {
                p++;
            }
        } else if (b >= 0xE0 && b <= 0xEF) {
            // p[2] is read only after p[1] proved not to be the end.
            if (cont(p[1]) && cont(p[2])) {
                unit = static_cast<uint16_t>((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
                p += 3;
            } else {
                // Skips only the bytes that belong to the broken sequence: E3 81 followed by 'A'
                // gives '?' and then 'A'.
                p += cont(p[1]) ? 2 : 1;
            }
        } else {
            // A stray continuation byte or a lead of a character past 16
            // bits: one '?' for it and its continuation bytes.
            p++;
            while (cont(*p))
                p++;
        }
        out[n] = unit;
    }
}

void cfg_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    const uint32_t id = cmd[0] >> 16;
    // Leaves ids 1 to 6, each of which has a case below. The low half of the header is not checked
    // for them.
    if (cmd[0] >= 0x00070000 || id == 0) {
        service_reply_unhandled("cfg:u", cmd);
        return;
    }
    switch (id) {
    case 0x0001:
        get_config_info_blk2(cmd);
        break;
    case 0x0002:
        cmd[0] = 0x00020080;
        cmd[1] = 0;
        cmd[2] = static_cast<uint32_t>(settings_region());
        break;
    case 0x0003:
        cmd[0] = 0x000300C0;
        cmd[1] = 0;
        cmd[2] = 0x12345678;
        cmd[3] = 0x0000DEF0;
        break;
    case 0x0004:
        cmd[0] = 0x00040080;
        cmd[1] = 0;
        cmd[2] = settings_region() == 1 ? 1 : 0;
        break;
    case 0x0005:
    case 0x0006:
        cmd[0] = id << 16 | 0x80;
        cmd[1] = 0;
        cmd[2] = id == 0x0006 ? 1 : 0;
        break;
    }
}

void frd_handle(GuestThread *, uint32_t *cmd, KernelObject *session) {
    if (cmd[0] != 0x00090000) {
        const char *name = kernel_session_name(session);
        service_reply_unhandled(name[0] ? name : "frd:u", cmd);
        return;
    }
    // The converter fills ten units at most, so the last two stay zero and end the name.
    uint16_t units[12] = {};
    utf8_to_utf16_name(settings_player_name(), units, sizeof units);
    {
        CfgState &s = cfg();
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.frd_name_logged) {
            s.frd_name_logged = true;
            std::fprintf(stderr, "frd: the game asks for the player's screen name\n");
        }
    }
    cmd[0] = 0x000901C0;
    cmd[1] = 0;
    for (int i = 0; i < 6; i++)
        cmd[2 + i] = static_cast<uint32_t>(units[2 * i]) | static_cast<uint32_t>(units[2 * i + 1]) << 16;
}

void err_fatal_handle(GuestThread *, uint32_t *cmd, KernelObject *) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "kernel: err:f fatal error report:");
    // The prefix takes 33 characters and each word 9, so n ends at 177 and the remaining size
    // never wraps below zero.
    for (int i = 0; i < 16; i++)
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " %08x", cmd[i]);
    std::fprintf(stderr, "%s\n", line);
    // Keeps the command id from the request and replaces only the low half.
    cmd[0] = (cmd[0] & 0xFFFF0000) | 0x40;
    cmd[1] = 0;
}

void cfg_test_reset() {
    CfgState &s = cfg();
    std::lock_guard<std::mutex> lock(s.lock);
    // Old entries can stay in the array, since the search stops at the count.
    s.unknown_count = 0;
    s.frd_name_logged = false;
}
