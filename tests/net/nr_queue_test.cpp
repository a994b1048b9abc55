// The glue's event queue, wake socket, loop thread and handles.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/rtc/nr.h"
#include "support/harness.h"
#include "support/missing_device.h"
#include "support/netns.h"

namespace {

// A popped event's text and data belong to whoever popped it, and both are released with free,
// which accepts the null pointers of events that carry neither. The pointers are not cleared here,
// so call this once per pop.
void free_event(NrEvent &e) {
    std::free(e.text);
    std::free(e.data);
}

// Leaves the queue empty and the wake socket quiet, whatever an earlier test
// left behind.
void empty_queue() {
    NrEvent e;
    while (nr_event_pop(&e))
        free_event(e);
    // Popping does not read the wake socket, so the bytes of earlier pushes have to be drained
    // separately. One left over would make the next test's poll return at once and upset its
    // count.
    nr_wake_drain();
}

// Datagrams waiting on the wake socket, read without waiting.
int wake_bytes_waiting() {
    int n = 0;
    char b[256];
    // Each recv takes one datagram, so n counts writes to the socket and not their length. The
    // loop ends when recv returns -1 because nothing is waiting.
    while (recv(nr_wake_socket(), b, sizeof b, MSG_DONTWAIT) > 0)
        n++;
    return n;
}

class NrQueue : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so the tests do not poll a
        // descriptor of -1.
        ASSERT_GE(nr_wake_socket(), 0);
        empty_queue();
    }
    void TearDown() override { empty_queue(); }
};

TEST_F(NrQueue, TwoPushesIntoAnEmptyQueueWriteOneWakeByte) {
    ASSERT_TRUE(nr_event_push(kNrPcState, 7, 2, nullptr, nullptr, 0));
    ASSERT_TRUE(nr_event_push(kNrPcState, 7, 3, nullptr, nullptr, 0));
    pollfd p{nr_wake_socket(), POLLIN, 0};
    // wake_bytes_waiting does not wait, so poll first gives the byte up to two seconds to arrive.
    // The second push found the queue non-empty and must not have added another byte.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(wake_bytes_waiting(), 1);
    NrEvent e;
    ASSERT_TRUE(nr_event_pop(&e));
    EXPECT_EQ(e.value, 2);
    ASSERT_TRUE(nr_event_pop(&e));
    EXPECT_EQ(e.value, 3);
    EXPECT_FALSE(nr_event_pop(&e));
    // Empty again: the next push wakes again.
    ASSERT_TRUE(nr_event_push(kNrPcState, 7, 4, nullptr, nullptr, 0));
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(wake_bytes_waiting(), 1);
}

TEST_F(NrQueue, DrainLeavesNothingToRead) {
    // Each push into an empty queue writes a byte: five waiting bytes.
    for (int i = 0; i < 5; i++) {
        // The pop empties the queue again without touching the socket, so the bytes pile up from
        // one round to the next.
        ASSERT_TRUE(nr_event_push(kNrWsOpen, 1, 0, nullptr, nullptr, 0));
        NrEvent e;
        ASSERT_TRUE(nr_event_pop(&e));
    }
    pollfd p{nr_wake_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    nr_wake_drain();
    // With a timeout of 0 poll reports the present state: 0 means that nothing is readable.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    char b;
    EXPECT_EQ(recv(nr_wake_socket(), &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(NrQueue, PopHandsCopiesOfTextAndBytesToTheCaller) {
    char text[] = "offer\nv=0";
    // The zero in the middle shows that data travels by its length and does not stop at a null
    // byte as text would.
    uint8_t bytes[] = {9, 8, 7, 0, 6};
    ASSERT_TRUE(nr_event_push(kNrLocalSdp, 3, 0, text, nullptr, 0));
    ASSERT_TRUE(nr_event_push(kNrChannelData, 3, 1, nullptr, bytes, 5));
    ASSERT_TRUE(nr_event_push(kNrChannelData, 3, 1, nullptr, bytes, 0)); // length 0: no bytes
    // Both sources change while the events are still queued. The original contents can come out
    // below only if each push made its own copy.
    text[0] = 'X';
    bytes[0] = 0;
    NrEvent e;
    ASSERT_TRUE(nr_event_pop(&e));
    EXPECT_EQ(e.kind, kNrLocalSdp);
    ASSERT_NE(e.text, nullptr);
    EXPECT_STREQ(e.text, "offer\nv=0");
    EXPECT_EQ(e.data, nullptr);
    free_event(e);
    ASSERT_TRUE(nr_event_pop(&e));
    EXPECT_EQ(e.text, nullptr);
    ASSERT_EQ(e.length, 5);
    ASSERT_NE(e.data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(e.data, e.data + 5), (std::vector<uint8_t>{9, 8, 7, 0, 6}));
    free_event(e);
    ASSERT_TRUE(nr_event_pop(&e));
    // A length of 0 gives a null data pointer even though the push passed a real one, and the
    // event still arrives with its value.
    EXPECT_EQ(e.data, nullptr);
    EXPECT_EQ(e.length, 0);
    EXPECT_EQ(e.value, 1);
}

TEST_F(NrQueue, TheEventPastTwentyThousandIsDroppedUntilOneIsTaken) {
    for (int i = 0; i < 20000; i++)
        ASSERT_TRUE(nr_event_push(kNrChannelOpen, 1, i, nullptr, nullptr, 0)) << i;
    // This event is lost and not held back: value 20000 does not turn up later, and the false
    // result is how the pusher learns of it.
    EXPECT_FALSE(nr_event_push(kNrChannelOpen, 1, 20000, nullptr, nullptr, 0));
    NrEvent e;
    ASSERT_TRUE(nr_event_pop(&e));
    EXPECT_EQ(e.value, 0);
    EXPECT_TRUE(nr_event_push(kNrChannelOpen, 1, 20001, nullptr, nullptr, 0));
    // The queue now holds values 1 to 19999 and then 20001, which makes 20000 events with 20001 as
    // the last.
    int count = 0, last = -1;
    while (nr_event_pop(&e)) {
        count++;
        last = e.value;
    }
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(last, 20001);
}

TEST_F(NrQueue, SixteenMebibytesOfDataStopFurtherDataButNotStates) {
    // Sixteen blocks of 1048576 bytes reach the limit of 16777216 exactly, and the sixteenth is
    // still accepted.
    std::vector<uint8_t> mib(1 << 20, 0x5a);
    for (int i = 0; i < 16; i++)
        ASSERT_TRUE(nr_event_push(kNrChannelData, 2, 1, nullptr, mib.data(), static_cast<int>(mib.size()))) << i;
    EXPECT_FALSE(nr_event_push(kNrChannelData, 2, 1, nullptr, mib.data(), static_cast<int>(mib.size())));
    // Message text falls under the same limit as channel bytes, so even four characters are
    // refused now. The state event after it carries no payload and gets through.
    EXPECT_FALSE(nr_event_push(kNrWsMessage, 2, 0, "text", nullptr, 0));
    EXPECT_TRUE(nr_event_push(kNrPcState, 2, kNrPcFailed, nullptr, nullptr, 0));
    NrEvent e;
    ASSERT_TRUE(nr_event_pop(&e));
    free_event(e);
    // One mebibyte taken off: room for one more.
    EXPECT_TRUE(nr_event_push(kNrChannelData, 2, 1, nullptr, mib.data(), static_cast<int>(mib.size())));
    // The refill brought the total back to exactly 16 MiB, so a single byte is already too much.
    EXPECT_FALSE(nr_event_push(kNrChannelData, 2, 1, nullptr, mib.data(), 1));
}

TEST_F(NrQueue, TwoPushingThreadsLoseNothingAndKeepTheirOrder) {
    // As a compile-time constant it can be used inside the lambda without being captured.
    constexpr int kEach = 5000;
    auto pusher = [](int handle) {
        for (int i = 0; i < kEach; i++) {
            uint8_t b[4];
            std::memcpy(b, &i, 4);
            // A refused push queues nothing, so the same number is tried again. Moving on would
            // leave a gap that the reader counts as bad.
            while (!nr_event_push(kNrChannelData, handle, 0, nullptr, b, 4))
                std::this_thread::yield();
        }
    };
    std::thread a(pusher, 1), b(pusher, 2);
    // Indexed by handle, with slot 0 unused. Each entry is the number expected next from that
    // thread, since order is kept per pusher and the two may interleave freely.
    int next[3] = {0, 0, 0};
    int taken = 0, bad = 0;
    // Taken as the network thread does: wait on the socket, drain, pop all.
    for (int passes = 0; taken < 2 * kEach && passes < 100000; passes++) {
        pollfd p{nr_wake_socket(), POLLIN, 0};
        poll(&p, 1, 1000);
        // The drain comes before the pops. A push that lands in the emptied queue afterwards then
        // writes a byte that the next poll sees; draining after the pops could swallow that byte
        // while its event still waits.
        nr_wake_drain();
        NrEvent e;
        while (nr_event_pop(&e)) {
            // No pusher sends -1, so an event with missing or wrongly sized data counts as bad.
            int v = -1;
            if (e.data && e.length == 4)
                std::memcpy(&v, e.data, 4);
            // The range test comes first because the handle is used as an index into next.
            if (e.handle < 1 || e.handle > 2 || v != next[e.handle])
                bad++;
            else
                next[e.handle]++;
            taken++;
            free_event(e);
        }
    }
    a.join();
    b.join();
    EXPECT_EQ(taken, 2 * kEach);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(next[1], kEach);
    EXPECT_EQ(next[2], kEach);
}

TEST_F(NrQueue, TheGlueIsAvailable) { EXPECT_EQ(nr_available(), 1); }

TEST(NrHandles, OneCounterNeverReusedAndNoEventAfterForgetting) {
    empty_queue();
    int a = nr_handle_new();
    int b = nr_handle_new();
    EXPECT_GT(a, 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_TRUE(nr_event_push_live(kNrPcState, a, 1, nullptr, nullptr, 0));
    // Forgetting stops later pushes but does not remove what is queued: the event pushed just
    // before, with value 1, is still popped below. A second forget returns false.
    EXPECT_TRUE(nr_handle_forget(a));
    EXPECT_FALSE(nr_handle_forget(a));
    EXPECT_FALSE(nr_handle_live(a));
    EXPECT_TRUE(nr_handle_live(b));
    EXPECT_FALSE(nr_event_push_live(kNrPcState, a, 2, nullptr, nullptr, 0));
    EXPECT_FALSE(nr_event_push_live(kNrPcState, 0, 2, nullptr, nullptr, 0));
    EXPECT_GT(nr_handle_new(), b);
    NrEvent e;
    ASSERT_TRUE(nr_event_pop(&e));
    EXPECT_EQ(e.handle, a);
    EXPECT_EQ(e.value, 1);
    EXPECT_FALSE(nr_event_pop(&e));
    EXPECT_TRUE(nr_handle_forget(b));
    nr_wake_drain();
}

TEST(NrHandles, UnknownHandlesDoNothing) {
    empty_queue();
    // The handle is live but of another kind, so the socket calls must neither close it nor send
    // on it, and must queue no event.
    int peer = nr_handle_new(); // a handle that is not a socket
    nr_ws_close(peer);
    EXPECT_TRUE(nr_handle_live(peer));
    EXPECT_FALSE(nr_ws_send(peer, "x"));
    nr_ws_close(0);
    nr_ws_close(-5);
    EXPECT_FALSE(nr_ws_send(123456789, "x"));
    nr_handle_forget(peer);
    NrEvent e;
    EXPECT_FALSE(nr_event_pop(&e));
}

TEST(NrLoop, WorkRunsInOrderOnTheLoopThread) {
    // The loop thread writes these locals without a lock. Waiting on the future orders those
    // writes before the reads below.
    std::vector<int> order;
    std::string name;
    bool on_loop = false;
    std::promise<void> done;
    for (int i = 0; i < 100; i++)
        nr_loop_post([&order, i] { order.push_back(i); });
    nr_loop_post([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        on_loop = nr_on_loop();
        // Posted from the loop itself: runs at once.
        nr_loop_post([&order] { order.push_back(100); });
        // Set last, after the nested post has run inline, so the test thread finds the value 100
        // already in order.
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(name, "nr-loop");
    EXPECT_TRUE(on_loop);
    EXPECT_FALSE(nr_on_loop());
    // Fatal on a mismatch, so the loop below cannot index past the end. The entries are 0 to 99
    // from the posts and 100 from the nested one.
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; i++)
        EXPECT_EQ(order[i], i);
}

} // namespace

namespace {

// With no descriptor left the wake sockets cannot be made: the socket reads
// -1 and the events still come.
TEST(NrQueueNoSockets, WakeSocketIsMinusOneAndNothingIsLost) {
    // The probe is a process of its own, so its lack of descriptors does not affect the other
    // tests here.
    kdtest::RunResult r = kdtest::run_process(KORDYN_NR_WS_PROBE, {"--queue"}, {}, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wake -1\npopped 123\n");
    // Only the start of the message is matched; what follows the colon is left open.
    EXPECT_NE(r.err.find("uds: [net] the glue's wake socket failed: "), std::string::npos) << r.err;
}

} // namespace
