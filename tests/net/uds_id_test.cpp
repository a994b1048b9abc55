// The run identity and MAC address against values worked out by hand from
// their recipe, the shared-page words, and the kernel's wait trace naming
// local-wireless events.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "kernel/guest_memory.h"
#include "kernel/kernel_objects.h"
#include "main/env_switch.h"
#include "net/uds_internal.h"
#include "kernel/svc_support.h"

namespace {

// Pins down the identity a run takes from the clock and process id, the MAC made from it, the
// bytes that MAC leaves in the guest's shared page, and how the wait trace names local-wireless
// events. The first test feeds fixed rows through the two conversion functions, while the next two
// use the run's own identity and so compare results with each other. The last two start from a
// fresh kernel, and the wait test also puts back the global state it changed.
struct IdRow {
    int64_t s, ns, pid;
    uint64_t id;
    uint8_t mac[6];
};

// Worked out apart from this code (Python integers, modulo 2^64).
const IdRow kIds[] = {
    {1700000000, 0, 1, 0x1ce93d205d1full, {0x02, 0x89, 0x98, 0x4e, 0xe8, 0x01}},
    {1700000000, 0, 2, 0x60bbaa1b2881ull, {0x02, 0x7f, 0x34, 0x1f, 0x0d, 0x3b}},
    {1700000000, 123456789, 4242, 0x9b1d455377ull, {0x02, 0x66, 0xac, 0x79, 0xb3, 0x37}},
    {0, 0, 0, 0x1ull, {0x02, 0x88, 0x7d, 0xf8, 0x17, 0x97}},
    {1, 999999999, -1, 0x736e95fbff15ull, {0x02, 0x87, 0x43, 0xc0, 0xaa, 0x06}},
};

} // namespace

TEST(UdsIdentity, FromClockAndProcessId) {
    // The MAC is made from the identity just computed, not from the row's, so a wrong identity
    // normally fails both checks of its row.
    for (const IdRow &r : kIds) {
        SCOPED_TRACE(std::to_string(r.s) + " " + std::to_string(r.ns) + " " + std::to_string(r.pid));
        uint64_t id = uds_run_id_from(r.s, r.ns, r.pid);
        EXPECT_EQ(id, r.id);
        uint8_t mac[6];
        uds_mac_from_id(id, mac);
        EXPECT_EQ(0, std::memcmp(mac, r.mac, 6));
    }
    // Two copies started in the same second (and nanosecond) differ by their process ids.
    EXPECT_NE(kIds[0].id, kIds[1].id);
}

TEST(UdsIdentity, ThisRunsIsOddBelow2To48AndStays) {
    uint64_t id = uds_run_id();
    EXPECT_EQ(id & 1, 1u);
    EXPECT_LT(id, 1ull << 48);
    EXPECT_EQ(uds_run_id(), id);
    uint8_t mac[6], again[6];
    uds_mac_address(mac);
    uds_mac_from_id(id, again);
    // 0x02 in the first byte marks a locally administered unicast address.
    EXPECT_EQ(mac[0], 0x02);
    EXPECT_EQ(0, std::memcmp(mac, again, 6));
}

TEST(UdsIdentity, TheSharedPageGetsTheMacAndLinkLevelBack) {
    kdtest::svc_kernel_fresh();
    const uint32_t kAt = 0x1FF81060;
    // Fills kAt - 4 to kAt + 11, so a write that strays outside the seven bytes kAt to kAt + 6
    // shows on either side.
    std::memset(guest_base + kAt - 4, 0xEE, 16);
    uds_write_mac();
    uint8_t want[7];
    uds_mac_address(want);
    want[6] = 3;
    EXPECT_EQ(0, std::memcmp(guest_base + kAt, want, 7));
    EXPECT_EQ(guest_base[kAt - 1], 0xEE);
    EXPECT_EQ(guest_base[kAt + 7], 0xEE);
}

TEST(UdsIdentity, WaitsOnTheStatusAndBindEventsAreNamedWithTheTrace) {
    kdtest::svc_kernel_fresh();
    GuestThread *me = kdtest::svc_thread_record(0x30);
    kernel_test_bind_current(me);
    KernelObject *status = kernel_object_new(kObjEvent);
    KernelObject *bind = kernel_object_new(kObjEvent);
    KernelObject *other = kernel_object_new(kObjEvent);
    uint32_t hs = kernel_handle_new(status), hb = kernel_handle_new(bind), ho = kernel_handle_new(other);
    UdsState &st = uds_state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.status_event = hs;
        st.binds[5].event_handle = hb; // not in use: still named
    }
    EXPECT_EQ(uds_wait_kind(status), 0); // no trace
    env_switch_test_override("TRV_UDS_TRACE", "1");
    EXPECT_EQ(uds_wait_kind(status), 1);
    EXPECT_EQ(uds_wait_kind(bind), 2);
    EXPECT_EQ(uds_wait_kind(other), 0);
    EXPECT_EQ(uds_wait_kind(nullptr), 0);

    struct Row {
        uint32_t handle;
        const char *kind; // nullptr: no line
    } rows[] = {{hs, "status"}, {hb, "bind"}, {ho, nullptr}};
    for (const Row &r : rows) {
        GuestContext c{};
        c.r[0] = r.handle; // timeout 0 in r2:r3
        testing::internal::CaptureStderr();
        // Nothing signals these events, so a timeout of 0 ends each wait at once with the timeout
        // result 09401bfe. The priority 48 in the expected line is the 0x30 given to the thread
        // record.
        svc_dispatch(&c, 0x24, 0x00100000);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.kind) {
            std::regex line(std::string("uds: \\[k\\d+ prio 48\\] waited \\d+\\.\\d{3} s on the ") + r.kind +
                            " event, timeout 0 ms -> 09401bfe lr 00000000\n");
            EXPECT_TRUE(std::regex_search(err, line)) << err;
        } else {
            EXPECT_EQ(err.find("uds:"), std::string::npos) << err;
        }
    }
    env_switch_test_clear();
    {
        // The state record outlives the kernel reset below, so handles left here could match
        // objects of a later test.
        std::lock_guard<std::mutex> lock(st.mutex);
        st.status_event = 0;
        st.binds[5].event_handle = 0;
    }
    kernel_test_bind_current(nullptr);
    kernel_test_reset();
}
