// Every tabled command of APT, cfg, HID, NFC, friends and err:f, sent
// through a real session of the service table: the exact reply words, the
// objects behind the handles in them, and the line each one logs (or not).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/settings.h"
#include "sysservices_support.h"

namespace {

using kdtest::send;

// A reply word: an exact value, or a handle that must name a kernel object
// of this type (its value depends on the handle table).
struct Word {
    uint32_t value;
    uint32_t handle_of = kObjNone;
};
Word H(uint32_t type) { return {0, type}; }

struct Row {
    const char *service;
    std::vector<uint32_t> request;
    std::vector<Word> reply;
    const char *line = nullptr; // the text stderr must hold; "" for nothing at all
};

constexpr uint32_t kOut = 0x08000100; // a guest buffer for cfg
const uint32_t region = static_cast<uint32_t>(settings_region());

// "Player" as UTF-16 little-endian, two units a word.
constexpr uint32_t kPl = 0x006C0050, kAy = 0x00790061, kEr = 0x00720065;

const std::vector<Row> &rows() {
    static const std::vector<Row> r = {
        // APT, under each of its names.
        {"APT:U", {0x00010040, 0x0}, {{0x000100C2}, {0}, {0}, {0}, {0x04000000}, H(kObjMutex)}, ""},
        {"APT:A", {0x00020080, 0x100, 0}, {{0x00020043}, {0}, {0x04000000}, H(kObjEvent), H(kObjEvent)}, ""},
        {"APT:S", {0x00030040, 0x100}, {{0x00030040}, {0}}, ""},
        {"APT:U", {0x000B0040, 0x100}, {{0x000B0080}, {0}, {0}}, ""},
        {"APT:U", {0x000D0080, 0x300, 0x1000}, {{0x000D0104}, {0}, {0}, {0}, {0}, {0x10}, {0}, {0}, {0}}, ""},
        {"APT:U", {0x000E0080, 0x300, 0x1000}, {{0x000E0104}, {0}, {0}, {0}, {0}, {0x10}, {0}, {0}, {0}}, ""},
        {"APT:U", {0x003E0080, 1, 2}, {{0x003E0040}, {0}}, ""},
        {"APT:U", {0x003F0040, 1}, {{0x003F0040}, {0}}, ""},
        {"APT:U", {0x00430040, 1}, {{0x00430040}, {0}}, ""},
        {"APT:U", {0x004B00C2, 1, 2, 3}, {{0x004B0080}, {0}, {0}}, ""},
        {"APT:U", {0x01010000}, {{0x01010080}, {0}, {1}}, "apt: the game asks for a New 3DS: yes (for its second stick's free aim)"},
        {"APT:A", {0x01020000}, {{0x01020080}, {0}, {1}}, "apt: the game asks for a New 3DS: yes"},
        {"APT:U", {0x00990042, 7, 8}, {{0x00990040}, {0}}, "svc: unhandled APT:U command 00990042 (replying success)"},
        {"APT:S", {0x00990042, 7, 8}, {{0x00990040}, {0}}, "svc: unhandled APT:U command 00990042"},
        // cfg: its three names report unknown commands as "cfg:u".
        {"cfg:u", {0x00010082, 4, 0x00070001, 0, kOut}, {{0x00010042}, {0}, {(4 << 4) | 0xC}, {kOut}}, ""},
        {"cfg:u", {0x00020000}, {{0x00020080}, {0}, {region}}, ""},
        {"cfg:s", {0x00030000}, {{0x000300C0}, {0}, {0x12345678}, {0x0000DEF0}}, ""},
        {"cfg:i", {0x00040000}, {{0x00040080}, {0}, {region == 1 ? 1u : 0u}}, ""},
        {"cfg:u", {0x00050000}, {{0x00050080}, {0}, {0}}, ""},
        {"cfg:u", {0x00060000}, {{0x00060080}, {0}, {1}}, ""},
        {"cfg:s", {0x00070000}, {{0x00070040}, {0}}, "svc: unhandled cfg:u command 00070000"},
        {"cfg:i", {0x00000040, 5}, {{0x00000040}, {0}}, "svc: unhandled cfg:u command 00000040"},
        {"cfg:u", {0x04010082, 4, 0x00070001, 0, kOut}, {{0x04010040}, {0}}, "svc: unhandled cfg:u command 04010082"},
        // HID, under both names.
        {"hid:USER", {0x000A0000},
         {{0x000A0047}, {0}, {0x14000000}, H(kObjMemoryBlock), H(kObjEvent), H(kObjEvent), H(kObjEvent),
          H(kObjEvent), H(kObjEvent)}, ""},
        {"hid:SPVR", {0x000A0000},
         {{0x000A0047}, {0}, {0x14000000}, H(kObjMemoryBlock), H(kObjEvent), H(kObjEvent), H(kObjEvent),
          H(kObjEvent), H(kObjEvent)}, ""},
        {"hid:USER", {0x00110000}, {{0x00110040}, {0}}, ""},
        {"hid:USER", {0x00120000}, {{0x00120040}, {0}}, ""},
        {"hid:USER", {0x00130000}, {{0x00130040}, {0}}, ""},
        {"hid:USER", {0x00140000}, {{0x00140040}, {0}}, ""},
        {"hid:SPVR", {0x00150000}, {{0x00150040}, {0}}, ""},
        {"hid:USER", {0x00160000}, {{0x00160040}, {0}}, ""},
        {"hid:USER", {0x00100000}, {{0x00100040}, {0}}, "svc: unhandled hid:USER command 00100000"},
        {"hid:SPVR", {0x00170000}, {{0x00170040}, {0}}, "svc: unhandled hid:USER command 00170000"},
        // NFC.
        {"nfc:u", {0x000B0000}, {{0x000B0042}, {0}, {0}, H(kObjEvent)}, ""},
        {"nfc:u", {0x000C0000}, {{0x000C0042}, {0}, {0}, H(kObjEvent)}, ""},
        {"nfc:u", {0x000D0000}, {{0x000D0080}, {0}, {0}}, ""},
        {"nfc:u", {0x000F0000}, {{0x000F0080}, {0}, {0}}, ""},
        {"nfc:u", {0x00010040, 1}, {{0x00010040}, {0}}, "svc: unhandled nfc:u command 00010040"},
        // Friends: only the exact header is the screen-name request.
        {"frd:u", {0x00090000}, {{0x000901C0}, {0}, {kPl}, {kAy}, {kEr}, {0}, {0}, {0}},
         "frd: the game asks for the player's screen name"},
        {"frd:u", {0x00090040, 1}, {{0x00090040}, {0}}, "svc: unhandled frd:u command 00090040"},
        {"frd:u", {0x00080000}, {{0x00080040}, {0}}, "svc: unhandled frd:u command 00080000"},
        // err:f keeps the id and goes on.
        {"err:f", {0x00010800, 0x01, 0xD8E007F7, 0x00100000, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF},
         {{0x00010040}, {0}},
         "kernel: err:f fatal error report: 00010800 00000001 d8e007f7 00100000 00000004 00000005 00000006 "
         "00000007 00000008 00000009 0000000a 0000000b 0000000c 0000000d 0000000e 0000000f\n"},
    };
    return r;
}

TEST(SystemServicesIpc, EveryTabledCommandGivesItsExactReply) {
    for (const Row &row : rows()) {
        SCOPED_TRACE(std::string(row.service) + " " + testing::PrintToString(row.request));
        kdtest::services_fresh();
        KernelObject *session = kdtest::open_session(row.service);
        ASSERT_NE(session, nullptr);
        std::vector<uint32_t> reply;
        std::string err = kdtest::stderr_of([&] { reply = send(session, row.request, 16); });
        for (size_t i = 0; i < row.reply.size(); i++) {
            const Word &w = row.reply[i];
            if (w.handle_of == kObjNone) {
                EXPECT_EQ(reply[i], w.value) << "word " << i;
            } else {
                KernelObject *o = kernel_handle_get(reply[i]);
                ASSERT_NE(o, nullptr) << "word " << i << " = " << std::hex << reply[i];
                EXPECT_EQ(o->type, w.handle_of) << "word " << i;
            }
        }
        if (row.line && !row.line[0]) {
            EXPECT_EQ(err, "");
        } else if (row.line) {
            EXPECT_NE(err.find(row.line), std::string::npos) << err;
        }
    }
}

} // namespace
