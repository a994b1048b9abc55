// The shared queue with an injected submit: what is parked, what waits, and
// that GX work leaves in the order it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/activity.h"
#include "main/env_switch.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "renderers/vk/vk_utils_testing.h"
#include "video/video_vk_testing.h"

namespace {

// Drives the shared Vulkan queue and the device wait through injected functions, so these tests
// need no GPU. fake_submit records what reaches it in g_sent, and sent() reads that back so a test
// can check order, counts and fences. The queue tests mostly take the queue as presenting does,
// submit as the GX thread would, give the queue back and look at what left. The device wait tests
// script fake_wait_idle through the g_wait_ values, then compare calls, sleeps and the text on
// stderr. SetUp clears all of this shared state, and the last two tests check the lost-device
// diagnostics without it.
struct Sent {
    uint64_t first; // the first buffer's handle value: the sequence number
    uint32_t count;
    uint64_t fence;
};

// Submissions can reach fake_submit from the GX thread or from the thread that gives the queue
// back, so g_sent is touched only under this lock.
std::mutex g_sent_lock;
std::vector<Sent> g_sent;
// 0 turns the failure off, since fake_submit compares only a first buffer that is not 0.
std::atomic<uint64_t> g_fail_first{0}; // a buffer whose submission fails
std::atomic<int> g_wait_answers{0};    // g_wait_again answers left
std::atomic<int> g_wait_again{VK_TIMEOUT};
std::atomic<int> g_wait_calls{0};
std::atomic<int> g_wait_final{VK_SUCCESS};

// A refused submission is not recorded, so g_sent holds only what the fake accepted. Handles are
// treated as plain numbers and never followed.
VkResult fake_submit(VkQueue, uint32_t n, const VkSubmitInfo *si, VkFence fence) {
    // Only the first VkSubmitInfo is read. A submission without command buffers gets first 0 and
    // count 0, which is how a fence-only submission shows up in g_sent.
    uint64_t first = n && si[0].commandBufferCount ? reinterpret_cast<uint64_t>(si[0].pCommandBuffers[0]) : 0;
    if (first && first == g_fail_first.load())
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    std::lock_guard<std::mutex> g(g_sent_lock);
    g_sent.push_back({first, n ? si[0].commandBufferCount : 0, reinterpret_cast<uint64_t>(fence)});
    return VK_SUCCESS;
}

// Spends the scripted answers first, then gives g_wait_final for good. With g_wait_answers at 3, a
// wait that retries each of them makes 4 calls.
VkResult fake_wait_idle(VkDevice) {
    g_wait_calls.fetch_add(1);
    if (g_wait_answers.load() > 0) {
        g_wait_answers.fetch_sub(1);
        return static_cast<VkResult>(g_wait_again.load());
    }
    return static_cast<VkResult>(g_wait_final.load());
}

VkCommandBuffer cb(uint64_t n) { return reinterpret_cast<VkCommandBuffer>(n); }
VkFence fence(uint64_t n) { return reinterpret_cast<VkFence>(n); }

// Returns a copy made under the lock, so a test can go through it while another thread still
// submits.
std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(g_sent_lock);
    return g_sent;
}

class VkQueue : public ::testing::Test {
protected:
    // The tests with case tables also call this by hand for each case, so it has to bring
    // everything back to the start, whatever the last case left.
    void SetUp() override {
        video_queue_test_reset();
        video_queue_test_set_functions(fake_submit, fake_wait_idle);
        std::lock_guard<std::mutex> g(g_sent_lock);
        g_sent.clear();
        g_fail_first = 0;
        g_wait_answers = 0;
        g_wait_again = VK_TIMEOUT;
        g_wait_calls = 0;
        g_wait_final = VK_SUCCESS;
    }
    void TearDown() override {
        video_queue_test_set_functions(nullptr, nullptr);
        video_queue_test_reset();
        env_switch_test_clear();
        vk_diag_test_reset();
        // gx_waiting looks for its text in this slot, so a text left behind could make the next
        // test believe its thread already waits.
        activity_set(1, nullptr);
    }
    // Runs f on a thread that stands for the GX thread; returns once it waits
    // for the queue.
    std::thread gx_waiting(std::function<void()> f) {
        std::thread t(std::move(f));
        const std::string want = "waiting for the Vulkan queue (presenting uses it too)";
        // 20000 tries with at least 100 microseconds between them give the thread two seconds or
        // more to reach the wait.
        for (int i = 0; i < 20000; ++i) {
            // The slot is null when no activity is set, so it is checked before the comparison
            // with a string.
            const char *text = g_activity[1].text.load();
            if (text && want == text)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The loop also ends when time runs out, so the text is read again. The check is not a
        // fatal one: the function must still return the thread, because destroying a joinable
        // std::thread ends the process.
        const char *text = g_activity[1].text.load();
        EXPECT_TRUE(text && want == text);
        return t;
    }
};

TEST_F(VkQueue, FreeQueueSubmitsAtOnce) {
    VkCommandBuffer b[3] = {cb(1), cb(2), cb(3)};
    EXPECT_EQ(video_gx_submit(3, b, fence(9)), VK_SUCCESS);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].count, 3u);
    EXPECT_EQ(s[0].fence, 9u);
}

TEST_F(VkQueue, SmallSubmissionsParkWhilePresentingHoldsAndLeaveInOrder) {
    // With this flag set, small submissions park while the queue is taken; with it clear they
    // wait, as the "briefly" case of the next test shows.
    video_set_present_holds_queue(true);
    video_present_take_queue();
    for (uint64_t i = 1; i <= 3; ++i) {
        VkCommandBuffer b[2] = {cb(i), cb(100 + i)};
        // The second submission has one buffer and the others two, so the counts show that each
        // parked entry keeps its own. A parked submission already answers VK_SUCCESS although
        // nothing has reached the driver.
        EXPECT_EQ(video_gx_submit(i == 2 ? 1 : 2, b, fence(i)), VK_SUCCESS);
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(video_queue_test_held_count(), 3u);
    EXPECT_TRUE(video_queue_fence_held(fence(2)));
    EXPECT_FALSE(video_queue_fence_held(fence(7)));
    EXPECT_FALSE(video_queue_fence_held(VK_NULL_HANDLE));
    // The parked work is sent inside this call, before it returns, so the list can be read
    // straight after it.
    video_present_give_queue();
    auto s = sent();
    ASSERT_EQ(s.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].first, i + 1);
        EXPECT_EQ(s[i].fence, i + 1);
    }
    EXPECT_EQ(s[1].count, 1u);
    // A later submission on a free queue comes after them.
    VkCommandBuffer b = cb(4);
    video_gx_submit(1, &b, VK_NULL_HANDLE);
    EXPECT_EQ(sent().back().first, 4u);
    uint32_t held = 0;
    // Starts below zero so that the check further down fails if the wait time is never written.
    double wait_s = -1;
    video_queue_take_stats(&held, &wait_s);
    EXPECT_EQ(held, 3u);
    EXPECT_GE(wait_s, 0.0);
    // Reading the statistics also resets them, so the second read finds 0 held.
    video_queue_take_stats(&held, &wait_s);
    EXPECT_EQ(held, 0u);
}

// Each of these waits for the queue instead of parking; the parked work goes
// out first when the queue comes free.
TEST_F(VkQueue, WaitsInsteadOfParking) {
    // The rows mark the limits of parking: one or two buffers can park but three wait, and 64
    // entries fit but the next one waits. The last two rows wait although the submission is small
    // and nothing is parked.
    struct Case {
        const char *name;
        uint32_t count;
        int parked_before; // how many are parked before the one that waits
        bool holds_flag;
        const char *submit_wait;
    } cases[] = {
        {"three buffers", 3, 1, true, nullptr},
        {"the 65th", 1, 64, true, nullptr},
        {"presenting holds it briefly", 1, 0, false, nullptr},
        {"TRV_GX_SUBMIT_WAIT", 1, 0, true, "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework runs SetUp once per test, not per case. Without this call the records of
        // one case would be counted in the next.
        SetUp();
        env_switch_test_override("TRV_GX_SUBMIT_WAIT", c.submit_wait);
        video_set_present_holds_queue(c.holds_flag);
        video_present_take_queue();
        for (int i = 0; i < c.parked_before; ++i) {
            VkCommandBuffer b = cb(static_cast<uint64_t>(i + 1));
            video_gx_submit(1, &b, VK_NULL_HANDLE);
        }
        EXPECT_EQ(video_queue_test_held_count(), static_cast<uint32_t>(c.parked_before));
        // Lies above every parked number (64 at most), so the waiting submission can't be mistaken
        // for a parked one.
        const uint64_t last = 1000;
        // The lambda refers to locals of this loop pass, so the thread has to be joined before the
        // pass ends.
        std::thread t = gx_waiting([&] {
            VkCommandBuffer b[3] = {cb(last), cb(last + 1), cb(last + 2)};
            video_gx_submit(c.count, b, fence(last));
        });
        // The count has not grown, so the submission really waits and was not parked as well.
        EXPECT_EQ(video_queue_test_held_count(), static_cast<uint32_t>(c.parked_before));
        // The queue must be given back before the join: the thread can't finish while presenting
        // holds it.
        video_present_give_queue();
        t.join();
        auto s = sent();
        ASSERT_EQ(s.size(), static_cast<size_t>(c.parked_before + 1));
        for (int i = 0; i < c.parked_before; ++i)
            EXPECT_EQ(s[static_cast<size_t>(i)].first, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(s.back().first, last);
        EXPECT_EQ(s.back().count, c.count);
        EXPECT_EQ(g_activity[1].text.load(), nullptr); // the text before the wait is back
        env_switch_test_clear();
    }
}

TEST_F(VkQueue, FlushingAHeldFenceSubmitsItBeforeTheWait) {
    video_set_present_holds_queue(true);
    video_present_take_queue();
    VkCommandBuffer b = cb(5);
    video_gx_submit(1, &b, fence(55));
    // The flush needs the queue to send the parked entry, so it waits like a large submission
    // does.
    std::thread t = gx_waiting([] {
        video_queue_flush_fence(fence(55));
        // Once the flush returns, the fence's work was submitted.
        EXPECT_FALSE(video_queue_fence_held(fence(55)));
    });
    video_present_give_queue();
    t.join();
    // Exactly one entry, whichever thread sent it: the one giving the queue back or the one
    // flushing.
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].fence, 55u);
    // Not held: nothing happens.
    video_queue_flush_fence(fence(56));
    video_queue_flush_fence(VK_NULL_HANDLE);
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(VkQueue, AFailedHeldSubmissionStillSignalsItsFence) {
    video_set_present_holds_queue(true);
    video_present_take_queue();
    // This 7 is a buffer's handle value; the 7 in the loop below is how many times that buffer is
    // submitted.
    g_fail_first = 7;
    for (int i = 0; i < 7; ++i) {
        VkCommandBuffer b = cb(7);
        // Only the first of the failing submissions carries a fence, so only one empty submission
        // is expected in their place.
        video_gx_submit(1, &b, i == 0 ? fence(70) : VK_NULL_HANDLE);
    }
    VkCommandBuffer ok = cb(8);
    video_gx_submit(1, &ok, fence(80));
    // The failures come out when the parked work is sent, so the capture starts just before the
    // queue is given back.
    testing::internal::CaptureStderr();
    video_present_give_queue();
    std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Stepping p one past each match makes the next search find the following line instead of the
    // same one.
    for (size_t p = 0; (p = err.find("pica_vk: submit failed (-2)\n", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, 5u) << err; // 7 failures, 5 lines
    auto s = sent();
    // The seven refused submissions are not recorded. What remains is the empty one, which lets a
    // waiter on fence 70 go on, and the good one after it.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].count, 0u); // the empty submission
    EXPECT_EQ(s[0].fence, 70u);
    EXPECT_EQ(s[1].first, 8u);
}

TEST_F(VkQueue, DeviceWaitRetriesAndSleepsLate) {
    // 1200 timeouts and the final success make 1201 calls. With 200 sleeps counted, the first 1000
    // retries go without a sleep and only the later ones pause.
    g_wait_answers = 1200;
    testing::internal::CaptureStderr();
    video_device_wait();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: vkDeviceWaitIdle returned 2: waiting again (Mali drivers do this)\n");
    EXPECT_EQ(g_wait_calls.load(), 1201);
    EXPECT_EQ(video_device_wait_test_sleeps(), 200u);
    // The line comes once per process.
    g_wait_answers = 3;
    testing::internal::CaptureStderr();
    video_device_wait();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // No scripted answers are left by now, so each of the two waits below gets the lost device on
    // its first call, yet the report must appear once.
    g_wait_final = VK_ERROR_DEVICE_LOST;
    testing::internal::CaptureStderr();
    video_device_wait();
    video_device_wait();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("video: vkDeviceWaitIdle failed (-4)\n"), std::string::npos) << err;
    size_t first = err.find("video: the GPU was lost (seen by vkDeviceWaitIdle): what it was doing\n");
    EXPECT_NE(first, std::string::npos) << err;
    // The phrase starts 7 characters into the matched line, after "video: ", so searching from 10
    // characters in skips that match and finds only a second report.
    EXPECT_EQ(err.find("the GPU was lost", first + 10), std::string::npos) << err;
}

// What each answer of the device wait leads to: tried again (with the line
// once), or given up after its failure line.
TEST_F(VkQueue, DeviceWaitAnswers) {
    struct Case {
        const char *name;
        // calls is answers plus one, as the final answer takes a call too. In the last row six
        // answers of 5 use up the five failure lines, so the closing -1 prints nothing.
        int again, answers, final_answer, calls;
        uint32_t sleeps;
        const char *err;
    } cases[] = {
        {"-3 as VK_TIMEOUT", VK_ERROR_INITIALIZATION_FAILED, 3, VK_SUCCESS, 4, 0,
         "video: vkDeviceWaitIdle returned -3: waiting again (Mali drivers do this)\n"},
        // A driver answering VK_INCOMPLETE must not spin the thread.
        {"VK_INCOMPLETE tried again after a sleep", VK_INCOMPLETE, 2, VK_SUCCESS, 3, 2,
         "video: vkDeviceWaitIdle failed (5)\nvideo: vkDeviceWaitIdle failed (5)\n"},
        {"another failure stops", VK_TIMEOUT, 0, VK_ERROR_OUT_OF_HOST_MEMORY, 1, 0,
         "video: vkDeviceWaitIdle failed (-1)\n"},
        {"five failure lines at most", VK_INCOMPLETE, 6, VK_ERROR_OUT_OF_HOST_MEMORY, 7, 6,
         "video: vkDeviceWaitIdle failed (5)\nvideo: vkDeviceWaitIdle failed (5)\nvideo: vkDeviceWaitIdle failed "
         "(5)\nvideo: vkDeviceWaitIdle failed (5)\nvideo: vkDeviceWaitIdle failed (5)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Also resets the once-only line and the count of failure lines; otherwise the lines of
        // earlier cases would use up the limit for later ones.
        SetUp();
        g_wait_again = c.again;
        g_wait_answers = c.answers;
        g_wait_final = c.final_answer;
        testing::internal::CaptureStderr();
        video_device_wait();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(g_wait_calls.load(), c.calls);
        EXPECT_EQ(video_device_wait_test_sleeps(), c.sleeps);
    }
}

std::atomic<int> g_fence_answers{0}; // VK_INCOMPLETE answers left, then VK_SUCCESS
// Filled by the sleep function injected below, in nanoseconds, one entry for each sleep.
std::vector<int64_t> g_slept;
VkResult incomplete_fences(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t) {
    if (g_fence_answers.load() > 0) {
        g_fence_answers.fetch_sub(1);
        return VK_INCOMPLETE;
    }
    return VK_SUCCESS;
}

// The presenter's device wait and the renderer's fence wait are one wait with
// one set of caps: one "waiting again" line and five failure lines among
// them, and a VK_INCOMPLETE that sleeps before each try instead of spinning.
TEST_F(VkQueue, ThePresenterAndTheRendererShareOneWait) {
    g_slept.clear();
    // The lambda captures nothing and writes to g_slept directly, which is why that vector lives
    // outside the test.
    pica_vk_test_set_waits(incomplete_fences, nullptr, [](int64_t ns) { g_slept.push_back(ns); });
    g_wait_again = VK_TIMEOUT;
    g_wait_answers = 2;
    testing::internal::CaptureStderr();
    video_device_wait();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "video: vkDeviceWaitIdle returned 2: waiting again (Mali drivers do this)\n");
    g_wait_again = VK_INCOMPLETE;
    // Three failures here and four from the fence wait below make seven. The first three lines
    // name the device wait, the next two the fence wait, and the last two failures stay silent.
    g_wait_answers = 3;
    testing::internal::CaptureStderr();
    video_device_wait();
    g_fence_answers = 4;
    // The handle is an arbitrary number: the injected fence wait ignores its arguments.
    pica_vk_wait_fence(reinterpret_cast<VkFence>(uintptr_t{0x99}));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "video: vkDeviceWaitIdle failed (5)\nvideo: vkDeviceWaitIdle failed (5)\nvideo: vkDeviceWaitIdle "
                   "failed (5)\nvideo: vkWaitForFences failed (5)\nvideo: vkWaitForFences failed (5)\n");
    EXPECT_EQ(g_fence_answers.load(), 0);
    // Every VK_INCOMPLETE slept 1 ms; the two timeouts did not.
    EXPECT_EQ(g_slept, std::vector<int64_t>(7, 1000000));
    EXPECT_EQ(video_device_wait_test_sleeps(), 7u);
    // TearDown does not touch these functions, so they are taken out here before another test
    // runs.
    pica_vk_test_set_waits(nullptr, nullptr, nullptr);
}

// A GX thread submitting while the main thread takes and gives the queue as
// presenting does: every submission arrives, in order.
TEST_F(VkQueue, ThreadsKeepTheOrder) {
    const uint64_t n = 3000;
    std::atomic<bool> done{false}, started{false};
    // The queue is held when the GX thread starts, so its first (small)
    // submission parks however the threads are scheduled.
    video_set_present_holds_queue(true);
    video_present_take_queue();
    std::thread gx([&] {
        started = true;
        for (uint64_t i = 1; i <= n; ++i) {
            VkCommandBuffer b[3] = {cb(i), cb(i), cb(i)};
            // Mixes submissions that can park with ones that must wait: i = 7 sends three buffers,
            // i = 8 one and i = 9 two.
            video_gx_submit(i % 7 == 0 ? 3 : 1 + static_cast<uint32_t>(i & 1), b, fence(i));
            // Now and then the GX thread also takes the queue's lock directly, between
            // submissions, which must not upset the order either.
            if (i % 11 == 0) {
                video_queue_lock();
                video_queue_unlock();
            }
        }
        done = true;
    });
    while (!started.load())
        std::this_thread::yield();
    // Leaves the GX thread time to park something before the queue is first given back; the check
    // on held relies on that.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    video_present_give_queue();
    int frames = 0;
    while (!done.load()) {
        // Frames 0, 3, 6 and so on clear the flag, so small submissions wait there; on the other
        // frames they may park. Both paths thus alternate within one run.
        video_set_present_holds_queue(frames % 3 != 0);
        video_present_take_queue();
        // Held a while, as a present is, so that the GX thread parks.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        video_present_give_queue();
        ++frames;
    }
    // Joined before the statistics and the list are read, so no submission can still be on its
    // way.
    gx.join();
    uint32_t held = 0;
    double wait_s = 0;
    video_queue_take_stats(&held, &wait_s);
    EXPECT_GT(held, 0u);
    auto s = sent();
    ASSERT_EQ(s.size(), n);
    for (uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(s[i].first, i + 1);
}

TEST(VkDiag, DeviceLostReportOnceWithFaultAndCheckpoints) {
    // This test has no fixture, so it clears the diagnostics itself, before and after.
    vk_diag_test_reset();
    // Each mark joins a kind with a number in the low 24 bits. The last one fills all 24, and the
    // report must still print it as 16777215 under the right kind.
    const uint32_t marks[] = {kDiagUploadBegun | 41, kDiagDrawBegun | 42, kDiagBatchEnded | 0xFFFFFF};
    VkDiagTestSource src{"page fault at 0x1000", marks, 3};
    vk_diag_test_set_source(&src);
    // The address rises with the pass number, so pass 6 must print 0x18000006; a report that
    // paired the wrong entries would show.
    for (uint32_t i = 0; i < 70; ++i)
        vk_diag_note_target(i, 0x18000000 + i, 400, 240, 0, 0, 2);
    testing::internal::CaptureStderr();
    // The first caller's name appears in the report. The second call must add nothing, so its name
    // is looked for and must be missing.
    vk_report_device_lost("a submission of the game's");
    vk_report_device_lost("vkDeviceWaitIdle");
    std::string err = testing::internal::GetCapturedStderr();
    vk_diag_test_reset();
    // Position 0 means that the heading comes before anything else in the report.
    EXPECT_EQ(err.find("video: the GPU was lost (seen by a submission of the game's): what it was doing\n"), 0u)
        << err;
    EXPECT_EQ(err.find("vkDeviceWaitIdle"), std::string::npos) << err;
    EXPECT_NE(err.find("page fault at 0x1000"), std::string::npos);
    EXPECT_NE(err.find("upload buffer begun 41\n"), std::string::npos) << err;
    EXPECT_NE(err.find("draw buffer begun 42\n"), std::string::npos) << err;
    EXPECT_NE(err.find("pair or batch ended 16777215\n"), std::string::npos) << err;
    // The last 64 targets: passes 6..69.
    EXPECT_EQ(err.find("target of pass 5:"), std::string::npos) << err;
    EXPECT_NE(err.find("target of pass 6: colour 0x18000006 400x240"), std::string::npos) << err;
    EXPECT_NE(err.find("target of pass 69:"), std::string::npos) << err;
}

TEST(VkDiag, ExtensionsOfferedAndTurnedOff) {
    VkExtensionProperties e[3] = {};
    std::snprintf(e[0].extensionName, sizeof e[0].extensionName, "VK_KHR_swapchain");
    std::snprintf(e[1].extensionName, sizeof e[1].extensionName, "VK_EXT_device_fault");
    std::snprintf(e[2].extensionName, sizeof e[2].extensionName, "VK_NV_device_diagnostic_checkpoints");
    // Neither 0 nor 1, so a result that was never written can't pass.
    int fault = -1, cp = -1;
    vk_diag_check_extensions(e, 3, &fault, &cp);
    EXPECT_EQ(fault, 1);
    EXPECT_EQ(cp, 1);
    // Only the first entry is offered now. Both results were 1 before, so this also shows that
    // they are cleared and not just left alone.
    vk_diag_check_extensions(e, 1, &fault, &cp);
    EXPECT_EQ(fault + cp, 0);
    env_switch_test_override("TRV_VK_NO_DIAG", "1");
    vk_diag_check_extensions(e, 3, &fault, &cp);
    // No TearDown runs for this test, so the switch has to be cleared here or it would stay on for
    // later ones.
    env_switch_test_clear();
    EXPECT_EQ(fault + cp, 0);
}

} // namespace
