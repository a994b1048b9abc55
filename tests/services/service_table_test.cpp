// The service table and its lookup, and the shared list of unhandled
// commands, reached through real sessions and SendSyncRequest.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kernel/guest_memory.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads_testing.h"
#include "kernel/svc.h"
#include "kernel/svc_ipc.h"
#include "services/service_table.h"

namespace {

// The search goes on one character after each match, so overlapping ones count too: "aa" is in
// "aaa" twice. part must not be empty, as that matches at every position.
int count_of(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// One request on a fresh session to `name`, through the svc; the stderr text.
std::string request(const char *name, uint32_t header, uint32_t reply[2]) {
    // A new session for each request, so that nothing but the shared list can carry over from one
    // to the next.
    uint32_t h = kernel_open_service_session(name);
    EXPECT_NE(h, 0u) << name;
    const uint32_t tls = 0x1FF82000;
    // The command buffer lies 0x80 into the thread's local storage. The tests write it through the
    // host's view of guest memory, which must be reserved first.
    uint32_t *cmd = reinterpret_cast<uint32_t *>(guest_base + tls + 0x80);
    cmd[0] = header;
    // A value that is no success code, so a 0 read back must have been written by the reply.
    cmd[1] = 0xDEADBEEF;
    // The svc takes the session's handle in r0 and finds the command buffer through tpidruro; all
    // other registers are zero.
    GuestContext c{};
    c.r[0] = h;
    c.tpidruro = tls;
    testing::internal::CaptureStderr();
    svc_dispatch(&c, 0x32, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // This is the result of the svc itself. The service's own result is in cmd[1], which the
    // caller checks.
    EXPECT_EQ(c.r[0], 0u);
    reply[0] = cmd[0];
    reply[1] = cmd[1];
    return err;
}

// Must match the log's text exactly, newline included. The header is padded to eight digits:
// 0x00990042 is written as 00990042.
std::string line_for(const char *name, uint32_t header) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "svc: unhandled %s command %08x (replying success)\n", name, header);
    return buf;
}

struct ServiceTable : testing::Test {
    void SetUp() override {
        // An ASSERT in SetUp keeps the test's body from running, which would otherwise write
        // through guest_base without memory behind it.
        ASSERT_EQ(guest_memory_reserve(), 0);
        kernel_test_reset();
        // The list of pairs already logged outlives a test. Left as it was, it would silence pairs
        // that a later test expects to see logged.
        service_unhandled_test_reset();
    }
    void TearDown() override { kernel_test_reset(); }
};

TEST_F(ServiceTable, TheEntriesInOrder) {
    // The array has the table's size: a name too many does not compile, and one too few leaves a
    // null that fails the comparison below.
    const char *names[kServiceCount] = {
        "srv:",    "fs:USER", "APT:U",    "APT:A",    "APT:S",    "err:f",  "gsp::Gpu", "gsp::Lcd",
        "dsp::DSP", "hid:USER", "hid:SPVR", "cfg:u",  "cfg:s",    "cfg:i",  "ndm:u",    "ir:USER",
        "nfc:u",   "ptm:u",   "ac:u",     "frd:u",    "cecd:u",   "boss:U", "act:u",    "am:app",
        "cam:u",   "dlp:FKCL", "dlp:SRVR", "http:C",  "ldr:ro",   "mic:u",  "news:u",   "nim:aoc",
        "nwm::UDS", "qtm:u",  "soc:U",    "ssl:C",    "y2r:u"};
    for (int i = 0; i < kServiceCount; i++) {
        EXPECT_STREQ(service_table[i].name, names[i]) << i;
        EXPECT_NE(service_table[i].handler, nullptr) << names[i];
        // Compares addresses, not just names, so an earlier entry of the same name would be
        // noticed.
        EXPECT_EQ(service_lookup(names[i]), &service_table[i]) << names[i];
    }
    const char *stubbed[] = {"gsp::Lcd", "ndm:u",    "ptm:u",  "ac:u",   "cecd:u", "boss:U", "act:u",
                             "am:app",   "cam:u",    "dlp:FKCL", "dlp:SRVR", "http:C", "ldr:ro", "mic:u",
                             "news:u",   "nim:aoc",  "qtm:u",  "soc:U",  "ssl:C",  "y2r:u"};
    // The count finds a stubbed service that is missing from the list above, which the loop over
    // the names alone would let through.
    int stubs = 0;
    for (const ServiceEntry &e : service_table)
        stubs += e.handler == service_stub_handle;
    EXPECT_EQ(stubs, 20);
    for (const char *n : stubbed)
        EXPECT_EQ(service_lookup(n)->handler, service_stub_handle) << n;
    // Entries that share one handler.
    EXPECT_EQ(service_lookup("APT:A")->handler, service_lookup("APT:U")->handler);
    EXPECT_EQ(service_lookup("cfg:i")->handler, service_lookup("cfg:u")->handler);
    EXPECT_EQ(service_lookup("hid:SPVR")->handler, service_lookup("hid:USER")->handler);
}

TEST_F(ServiceTable, LookupIsExact) {
    // Wrong case, a missing colon, a trailing space, a prefix and a longer name must each miss.
    const char *misses[] = {"SRV:", "srv", "srv: ", "fs:user", "fs:file", "fs:dir", "", "gsp::GpuX", "APT"};
    for (const char *n : misses)
        EXPECT_EQ(service_lookup(n), nullptr) << '"' << n << '"';
    EXPECT_EQ(service_lookup(nullptr), nullptr);
}

// Each pair (header word, service) logs once, through the sessions of the
// services that need no behaviour.
TEST_F(ServiceTable, UnhandledPairsLogOnce) {
    // The order of the rows matters: each one's logs value depends on the pairs sent before it.
    struct Row {
        const char *session;
        uint32_t header;
        bool logs;
    } rows[] = {
        {"ptm:u", 0x00990042, true},
        {"ptm:u", 0x00990042, false},
        {"ptm:u", 0x00990043, true}, // the whole header word is the key
        {"ac:u", 0x00990042, true},  // another service: another pair
        {"ac:u", 0x00990042, false},
        {"gsp::Lcd", 0x00010000, true},
        {"y2r:u", 0x00010000, true},
        {"gsp::Lcd", 0x00010000, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.session) + " " + std::to_string(r.header));
        uint32_t reply[2];
        std::string err = request(r.session, r.header, reply);
        // The reply keeps the command number in the upper half and sets the lower half to 0x40, so
        // 0x00990042 is answered with 0x00990040.
        EXPECT_EQ(reply[0], (r.header & 0xFFFF0000u) | 0x40u);
        EXPECT_EQ(reply[1], 0u);
        // A repeated pair is silent but still gets the same success reply, checked above.
        EXPECT_EQ(err, r.logs ? line_for(r.session, r.header) : "");
    }
}

// Services are told apart by name: a fixed name that several entries report
// under ("cfg:u" for cfg:s) is one service, and an entry equals its name.
TEST_F(ServiceTable, ServicesCompareByName) {
    // Each row uses one of the two overloads: a set entry goes in as an entry, otherwise the name
    // does. The third row is silent because the first logged the same service by name, and the
    // last because of the entry before it.
    struct Row {
        const ServiceEntry *entry; // or the name
        const char *name;
        uint32_t header;
        bool logs;
    } rows[] = {
        {nullptr, "cfg:u", 0x00420000, true},
        {nullptr, "cfg:u", 0x00420000, false},
        {service_lookup("cfg:u"), nullptr, 0x00420000, false},
        {service_lookup("cfg:s"), nullptr, 0x00420000, true},
        {nullptr, "cfg:s", 0x00420000, false},
    };
    for (const Row &r : rows) {
        // The 7 is there to be overwritten by the result 0.
        uint32_t cmd[2] = {r.header, 7};
        testing::internal::CaptureStderr();
        if (r.entry)
            service_reply_unhandled(r.entry, cmd);
        else
            service_reply_unhandled(r.name, cmd);
        std::string err = testing::internal::GetCapturedStderr();
        const char *n = r.entry ? r.entry->name : r.name;
        EXPECT_EQ(err, r.logs ? line_for(n, r.header) : "") << n;
        EXPECT_EQ(cmd[0], 0x00420040u);
        EXPECT_EQ(cmd[1], 0u);
    }
}

// After 256 pairs each new pair logs every time; the first 256 stay silent.
TEST_F(ServiceTable, AFullListLogsNewPairsEveryTime) {
    uint32_t cmd[2];
    testing::internal::CaptureStderr();
    // i goes into the command number, so each header is a new pair: i = 0 gives 0x01000000 and i =
    // 255 gives 0x01FF0000, the two ends used again below.
    for (uint32_t i = 0; i < kUnhandledPairsMax; i++) {
        cmd[0] = 0x01000000u + (i << 16);
        service_reply_unhandled("ptm:u", cmd);
    }
    std::string filling = testing::internal::GetCapturedStderr();
    // Each of the pairs logs once while there is still room for it.
    EXPECT_EQ(count_of(filling, "svc: unhandled ptm:u command "), kUnhandledPairsMax);

    testing::internal::CaptureStderr();
    // With the list full, the new pair cannot be remembered and logs in all three rounds, while
    // the first and last stored pairs stay silent. That leaves three equal lines.
    for (int k = 0; k < 3; k++) {
        cmd[0] = 0x7F000000u;
        service_reply_unhandled("ptm:u", cmd); // the 257th pair
        cmd[0] = 0x01000000u;
        service_reply_unhandled("ptm:u", cmd); // the first pair
        cmd[0] = 0x01FF0000u;
        service_reply_unhandled("ptm:u", cmd); // the 256th
    }
    std::string after = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, line_for("ptm:u", 0x7F000000) + line_for("ptm:u", 0x7F000000) + line_for("ptm:u", 0x7F000000));
    // The last call was the silent one for 0x01FF0000: its reply was written although nothing was
    // logged.
    EXPECT_EQ(cmd[0], 0x01FF0040u);
}

} // namespace
