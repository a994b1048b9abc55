// The service manager: one table of requests and their exact reply words,
// with the objects and lines they make.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "kernel/kernel_diag.h"
#include "kernel/kernel_objects.h"
#include "kernel/kernel_threads_testing.h"
#include "services/service_table.h"
#include "services/srv.h"

namespace {

// Handle numbers are not fixed by the table, so a reply word with this value is a marker: the loop
// requires the actual word to be above 0x1000 and passes it to the row's check.
constexpr uint32_t kHandle = 0xFFFF0001; // "a handle": checked by the row's own check

// Exactly eight name bytes are copied whatever `length` says, so short names are padded with \0 in
// the literal to keep the copy inside it. The length travels as its own word, which lets a row
// pair a name with a length that disagrees with it.
std::vector<uint32_t> name_words(const char *bytes8, uint32_t length) {
    uint32_t w[2] = {};
    std::memcpy(w, bytes8, 8);
    return {0x00050100, w[0], w[1], length};
}

struct Srv : testing::Test {
    void SetUp() override {
        ASSERT_EQ(guest_memory_reserve(), 0);
        kernel_test_reset();
        kernel_trace_set(false);
        service_unhandled_test_reset();
    }
    void TearDown() override { kernel_test_reset(); }
};

// The rows share one kernel state, because the fixture resets it per test and not per row. Their
// order therefore matters: the second 00030042 request expects silence just because the row before
// it has already logged that command.
TEST_F(Srv, RequestRows) {
    struct Row {
        const char *name;
        std::vector<uint32_t> request;
        std::vector<uint32_t> reply; // kHandle: a handle the check looks at
        std::string err;
        std::function<void(uint32_t handle)> check = nullptr;
    };
    // The returned check keeps the `entry` pointer, not a copy of the text, so it has to be given
    // a string that outlives the table, such as a literal. A failed ASSERT leaves just the check,
    // and the remaining words and rows still run.
    auto session_to = [](const char *entry) {
        return [entry](uint32_t h) {
            KernelObject *o = kernel_handle_get(h);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->type, kObjSession);
            EXPECT_EQ(o->service, service_lookup(entry));
        };
    };
    // Reply headers carry the command in the upper half, the count of plain words in bits 6-11 and
    // the count of translated words in bits 0-5. 0x00050042 is command 5 with one plain word and
    // two translated ones, so four words are compared, also when the lookup fails and the handle
    // word is 0.
    Row rows[] = {
        {"RegisterClient", {0x00010002, 0x20}, {0x00010040, 0}, ""},
        {"EnableNotification makes a semaphore", {0x00020000}, {0x00020042, 0, 0x20, kHandle}, "",
         [](uint32_t h) {
             KernelObject *o = kernel_handle_get(h);
             ASSERT_NE(o, nullptr);
             EXPECT_EQ(o->type, kObjSemaphore);
             EXPECT_EQ(o->count, 0);
             EXPECT_EQ(o->max_count, 0x7FFFFFFF);
         }},
        {"GetServiceHandle fs:USER, length 7", name_words("fs:USER\0", 7), {0x00050042, 0, 0, kHandle}, "",
         session_to("fs:USER")},
        {"GetServiceHandle of a session kind", name_words("fs:file\0", 7), {0x00050042, 0xD8E06406, 0, 0},
         "svc: srv:GetServiceHandle(\"fs:file\"): no such service\n"},
        {"the length cuts the name", name_words("srv:\0\0\0\0", 3), {0x00050042, 0xD8E06406, 0, 0},
         "svc: srv:GetServiceHandle(\"srv\"): no such service\n"},
        {"the length cuts a longer name to a table one", name_words("hid:USERX", 8), {0x00050042, 0, 0, kHandle},
         "", session_to("hid:USER")},
        {"a length above 8 keeps all eight bytes", name_words("dlp:FKCLzz", 12), {0x00050042, 0, 0, kHandle}, "",
         session_to("dlp:FKCL")},
        {"a length above 8 with eight other bytes", name_words("abcdefgh", 200), {0x00050042, 0xD8E06406, 0, 0},
         "svc: srv:GetServiceHandle(\"abcdefgh\"): no such service\n"},
        {"ReceiveNotification", {0x000B0000}, {0x000B0080, 0, 0}, ""},
        {"anything else goes to the fall-back", {0x00030042, 1, 2}, {0x00030040, 0},
         "svc: unhandled srv: command 00030042 (replying success)\n"},
        {"and logs once", {0x00030042, 1, 2}, {0x00030040, 0}, ""},
        {"GetServiceHandle's header is matched whole", {0x00050000}, {0x00050040, 0},
         "svc: unhandled srv: command 00050000 (replying success)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t cmd[64];
        // The filler makes words the handler does not write read 0xEEEEEEEE, so an expected 0
        // outside the request's own words has to come from the handler.
        std::memset(cmd, 0xEE, sizeof cmd);
        std::memcpy(cmd, r.request.data(), r.request.size() * 4);
        // The capture spans the handler call alone, so an empty `err` in a row demands that the
        // request prints nothing.
        testing::internal::CaptureStderr();
        srv_handle(nullptr, cmd, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        for (size_t i = 0; i < r.reply.size(); i++) {
            if (r.reply[i] == kHandle) {
                EXPECT_GT(cmd[i], 0x1000u) << "word " << i;
                if (r.check)
                    r.check(cmd[i]);
            } else {
                EXPECT_EQ(cmd[i], r.reply[i]) << "word " << i;
            }
        }
    }
}

TEST_F(Srv, EveryEnableNotificationMakesANewSemaphore) {
    uint32_t a[4] = {0x00020000}, b[4] = {0x00020000};
    srv_handle(nullptr, a, nullptr);
    srv_handle(nullptr, b, nullptr);
    // Word 3 holds the handle, as in the table's row for this command. The objects are compared
    // too, because two different handles could still name one object.
    EXPECT_NE(a[3], b[3]);
    EXPECT_NE(kernel_handle_get(a[3]), kernel_handle_get(b[3]));
}

TEST_F(Srv, GetServiceHandleTraces) {
    kernel_trace_set(true);
    std::vector<uint32_t> req = name_words("ac:u\0\0\0\0", 4);
    uint32_t cmd[4];
    std::memcpy(cmd, req.data(), sizeof cmd);
    testing::internal::CaptureStderr();
    srv_handle(nullptr, cmd, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    kernel_trace_set(false);
    char want[64];
    // The expected line can be built only after the call, since the handle in it is taken from the
    // reply. It is searched for as a substring, which leaves room for other trace output.
    std::snprintf(want, sizeof want, "srv:GetServiceHandle(\"ac:u\") -> %x\n", cmd[3]);
    EXPECT_NE(err.find(want), std::string::npos) << err;
}

} // namespace
