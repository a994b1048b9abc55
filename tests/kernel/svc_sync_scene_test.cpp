// The fixture program's scene on real guest threads: `main` takes the tick,
// creates the more urgent `child`, and waits on its thread handle; the child
// signals its event and exits (or returns). The order log in guest memory
// shows who ran when.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/guest_program.h"
#include "svc_support.h"

namespace {

using kdtest::guest_symbol;

// The label is looked up on every call, so no address is carried from one row's load to the next.
uint32_t word(const char *label) { return guest_read32(nullptr, guest_symbol(label)); }
void set_word(const char *label, uint32_t v) { guest_write32(nullptr, guest_symbol(label), v); }

// The entries follow the count word directly, so entry i sits at log_count + 4 * i, counted from
// 1: a count of 4 reads offsets 4 to 16. The cap of 16 bounds the reads if the count is wrong.
std::vector<uint32_t> fixture_log() {
    std::vector<uint32_t> out;
    uint32_t n = word("log_count");
    for (uint32_t i = 1; i <= n && i <= 16; i++)
        out.push_back(guest_read32(nullptr, guest_symbol("log_count") + 4 * i));
    return out;
}

TEST(FixtureScene, MainWaitsForTheMoreUrgentChild) {
    struct Row {
        const char *name;
        uint32_t child_mode;
        std::vector<uint32_t> log;
    } rows[] = {
        {"child signals its event and exits", 0, {0x10, 0x20, 0x21, 0x11}},
        {"child signals its event and returns", 2, {0x10, 0x20, 0x21, 0x11}},
        {"child returns at once", 3, {0x10, 0x20, 0x11}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        auto load = kdtest::load_fixture_program("ok");
        ASSERT_EQ(load.status, 0) << load.err;
        kdtest::svc_kernel_fresh();
        // This is a word in guest memory, so it is written once the program is loaded and before
        // main starts to run.
        set_word("child_mode", r.child_mode);
        GuestThread *main_thread;
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            // The first thread made after the reset; the lookup of the child at index 1 below
            // relies on that.
            main_thread = kernel_thread_new();
            main_thread->priority.store(0x30);
            native_context_init(&main_thread->ctx, guest_symbol("main"));
            main_thread->ctx.tpidruro = thread_local_address(main_thread->index);
            main_thread->ctx.r[13] = 0x0FFF0000;
            // r14 is the link register, so when main returns it branches to this marker, and
            // guest_thread_run is expected to give 1.
            main_thread->ctx.r[14] = KD_RETURN_TO_HOST;
        }
        int result = -1;
        std::thread host([&] {
            // Binding comes first, so that the kernel takes this host thread for main_thread when
            // the guest code issues svcs.
            kernel_test_bind_current(main_thread);
            result = guest_thread_run(main_thread);
        });
        // The join also orders the memory accesses: result is written on the host thread and read
        // here without a lock.
        host.join();
        EXPECT_EQ(result, 1) << "main returned to the host";
        EXPECT_EQ(fixture_log(), r.log);
        EXPECT_EQ(word("main_wait_result"), 0u);
        GuestThread *child = nullptr;
        {
            std::lock_guard<std::mutex> lock(kernel_lock());
            child = kernel_thread_at(1);
        }
        ASSERT_NE(child, nullptr);
        // A lower number is more urgent: 0x18 goes ahead of main's 0x30.
        EXPECT_EQ(child->priority.load(), 0x18);
        EXPECT_EQ(child->finished.load(), 1u);
        // Of the modes used, only 3 has bit 0 set, and there the child makes no event; 0 and 2
        // leave a signalled one behind.
        if (r.child_mode & 1) {
            EXPECT_EQ(word("event_handle"), 0u);
        } else {
            KernelObject *e = kernel_handle_get(word("event_handle"));
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->type, kObjEvent);
            EXPECT_EQ(e->signalled, 1);
        }
        // The last row expects 0 here, so a handle from the row before must not carry over.
        set_word("event_handle", 0);
        kernel_test_reset();
    }
}

} // namespace
