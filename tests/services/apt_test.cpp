// APT's own behaviour across requests: the lock, the parameter handed out
// once, the New-3DS answer and its line, and the request trace.
#include <gtest/gtest.h>

#include <string>

#include "kernel/kernel_threads.h"
#include "main/env_switch.h"
#include "sysservices_support.h"

namespace {

using kdtest::count_of;
using kdtest::send;
using kdtest::stderr_of;

// Word 5 of the reply carries the mutex handle. Asking through two sessions opened under different
// names must give the same handle value, so the lock belongs to the service and not to a session.
TEST(Apt, LockIsOneMutexHandedOutEveryTime) {
    kdtest::services_fresh();
    KernelObject *u = kdtest::open_session("APT:U");
    KernelObject *a = kdtest::open_session("APT:A");
    uint32_t first = send(u, {0x00010040, 0})[5];
    uint32_t again = send(a, {0x00010040, 0})[5];
    EXPECT_EQ(first, again);
    ASSERT_NE(kernel_handle_get(first), nullptr);
    EXPECT_EQ(kernel_handle_get(first)->type, uint32_t{kObjMutex});
}

// Word 3 of the reply is the pending parameter's command, 0 when there is none. Command 0x000E
// only looks at the parameter, while 0x000D also takes it away.
TEST(Apt, ParameterIsConsumedOnceAndOnlyByReceive) {
    kdtest::services_fresh();
    KernelObject *apt = kdtest::open_session("APT:U");
    // Before any Initialize nothing is pending.
    EXPECT_EQ(send(apt, {0x000E0080, 0x300, 0})[3], 0u);
    EXPECT_EQ(send(apt, {0x000D0080, 0x300, 0})[3], 0u);

    // Words 3 and 4 are the handles of two separate events. The first starts unsignalled and is
    // one-shot; the second is already signalled.
    std::vector<uint32_t> init = send(apt, {0x00020080, 0x300, 0});
    KernelObject *e1 = kernel_handle_get(init[3]);
    KernelObject *e2 = kernel_handle_get(init[4]);
    ASSERT_TRUE(e1 && e2);
    EXPECT_NE(e1, e2);
    EXPECT_EQ(e1->signalled, 0);
    EXPECT_EQ(e2->signalled, 1);
    EXPECT_EQ(e1->reset_type, kResetOneShot);

    struct Step {
        uint32_t id;
        uint32_t command;
    };
    // Looking twice gives 1 both times, the first 0x000D still gets 1 and uses it up, and after
    // that both commands give 0.
    const Step steps[] = {{0x000E, 1}, {0x000E, 1}, {0x000D, 1}, {0x000D, 0}, {0x000E, 0}};
    for (const Step &s : steps) {
        // The command id sits in the upper half of the header, so 0x000E becomes the request
        // 0x000E0080 and the reply 0x000E0104.
        std::vector<uint32_t> r = send(apt, {s.id << 16 | 0x80, 0x300, 0});
        EXPECT_EQ(r[0], s.id << 16 | 0x104);
        EXPECT_EQ(r[3], s.command) << std::hex << s.id;
    }

    // A second Initialize makes new events and arms the parameter again.
    std::vector<uint32_t> again = send(apt, {0x00020080, 0x300, 0});
    // The handle and the object behind it are both compared, since a new handle to the old event
    // would pass the first check alone.
    EXPECT_NE(again[3], init[3]);
    EXPECT_NE(kernel_handle_get(again[3]), e1);
    EXPECT_EQ(send(apt, {0x000D0080, 0x300, 0})[3], 1u);
}

// Each row sets the inputs, asks several times through both commands, then flips the switch and
// asks once more.
TEST(Apt, New3dsAnswerIsDecidedOnceAndLoggedOnce) {
    struct Row {
        int first_game;
        const char *old_3ds; // TRV_OLD_3DS, or null when unset
        uint32_t answer;
        const char *line;
    };
    // The answer is yes only with first_game 0 and the switch unset. An empty string counts as
    // set, so it gives no just as "1" does.
    const Row rows[] = {
        {0, nullptr, 1, "apt: the game asks for a New 3DS: yes (for its second stick's free aim)\n"},
        {0, "1", 0, "apt: the game asks for a New 3DS: no (an original 3DS)\n"},
        {0, "", 0, "apt: the game asks for a New 3DS: no (an original 3DS)\n"},
        {1, nullptr, 0, "apt: the game asks for a New 3DS: no (an original 3DS)\n"},
        {1, "0", 0, "apt: the game asks for a New 3DS: no (an original 3DS)\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "first game " << row.first_game << " TRV_OLD_3DS "
                                        << (row.old_3ds ? row.old_3ds : "(unset)"));
        // Rows expect different answers, so the one decided for the previous row must be
        // forgotten, and both inputs must be in place before the first request fixes the new one.
        kdtest::services_fresh();
        kd_first_game.store(row.first_game);
        env_switch_test_override("TRV_OLD_3DS", row.old_3ds);
        KernelObject *apt = kdtest::open_session("APT:U");
        std::string err = stderr_of([&] {
            for (uint32_t id : {0x0101u, 0x0102u, 0x0101u}) {
                std::vector<uint32_t> r = send(apt, {id << 16});
                EXPECT_EQ(r[0], id << 16 | 0x80);
                EXPECT_EQ(r[1], 0u);
                EXPECT_EQ(r[2], row.answer);
            }
            // A later change of the switch does not change the answer.
            env_switch_test_override("TRV_OLD_3DS", row.old_3ds ? nullptr : "1");
            EXPECT_EQ(send(apt, {0x01020000})[2], row.answer);
        });
        // The whole output is compared, so four requests must have logged exactly one line.
        EXPECT_EQ(err, row.line);
        // The override would otherwise stay in force for later tests.
        env_switch_test_clear();
    }
}

// The five words include the header. The second request has only two, so the rest print as zeros,
// and its null caller prints as k-1.
TEST(Apt, TraceNamesTheCallerAndTheFirstFiveWords) {
    kdtest::services_fresh();
    env_switch_test_override("TRV_APT_TRACE", "1");
    KernelObject *apt = kdtest::open_session("APT:U");
    GuestThread *caller = kdtest::svc_thread_record();
    std::string err = stderr_of([&] {
        send(apt, {0x00030040, 0x11, 0x22, 0x33, 0x44}, 2, caller);
        send(apt, {0x00430040, 0xAB}, 2, nullptr);
    });
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "apt: [k%d] 00030040 00000011 00000022 00000033 00000044\n"
                  "apt: [k-1] 00430040 000000ab 00000000 00000000 00000000\n",
                  caller->index);
    EXPECT_EQ(err, expected);
    env_switch_test_clear();

    // With the override cleared and the services started afresh, a request must print nothing.
    kdtest::services_fresh();
    EXPECT_EQ(stderr_of([&] { send(kdtest::open_session("APT:U"), {0x00030040}); }), "");
}

} // namespace
