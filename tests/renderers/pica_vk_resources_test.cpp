// The renderer's pieces that need no GPU: guest pixels as clear values, the
// gathering of marked tiles, the depth-format choice over feature tables and
// the retry rules of its waits with injected results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/guest_memory.h"
#include "main/activity.h"
#include "main/env_switch.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "renderers/vk/vk_utils_testing.h"
#include "video/video_vk_internal.h"

namespace {

// Feeds tables of made-up input to the renderer's CPU-side helpers and compares the values and the
// exact stderr lines that come back. The wait tests swap the Vulkan calls and the sleep for fakes
// that read scripted results from globals and count the calls, so no device or real delay is
// involved. Much of what is tested keeps state for the whole process, such as line limits, the
// trace window and the scratch buffer. Hence the resets around the wait and list-end tests:
// without them the expected lines would depend on which test ran earlier.
TEST(PicaVkClearValue, EveryColourFormatAndDepth) {
    struct Row {
        const char *what;
        uint32_t format;
        // Bytes in memory order, low byte first for the 16-bit formats. For 0x85, 0x0F the value
        // is 0x0F85: R is 1, G 30, B 2 and alpha 1, and 30 * 255 / 31 = 246.
        std::vector<uint8_t> pixel;
        uint8_t r, g, b, a;
    } rows[] = {
        {"RGBA8 is stored A, B, G, R", 0, {0x11, 0x22, 0x33, 0x44}, 0x44, 0x33, 0x22, 0x11},
        {"RGB8 is stored B, G, R", 1, {0x10, 0x80, 0xF0}, 0xF0, 0x80, 0x10, 255},
        {"RGB5A1 alpha bit clear", 2, {0x00, 0xF8}, 255, 0, 0, 0},
        {"RGB5A1 alpha bit set", 2, {0x01, 0xF8}, 255, 0, 0, 255},
        // R 1, G 30, B 2: 255 / 31 rounds down.
        {"RGB5A1 fields scale down", 2, {0x85, 0x0F}, 8, 246, 16, 255},
        {"RGB565 red", 3, {0x00, 0xF8}, 255, 0, 0, 255},
        {"RGB565 green's six bits", 3, {0x20, 0x00}, 0, 4, 0, 255},
        {"RGBA4 green and alpha", 4, {0x0F, 0x0F}, 0, 255, 0, 255},
        {"RGBA4 nibbles times 17", 4, {0x4C, 0x81}, 136, 17, 68, 204},
        {"a format above 4 reads as RGBA4", 7, {0x21, 0x43}, 68, 51, 34, 17},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Formats take two to four bytes; the rest of the buffer stays zero, so the call has four
        // readable bytes whatever the format.
        uint8_t px[4] = {};
        std::memcpy(px, r.pixel.data(), r.pixel.size());
        PicaVkClear c;
        // The second argument picks the reading: 0 here for colour, 1 below for depth. Format
        // numbers mean different things in the two.
        pica_vk_pixel_to_clear(r.format, 0, px, &c);
        EXPECT_EQ(c.rgba[0], r.r);
        EXPECT_EQ(c.rgba[1], r.g);
        EXPECT_EQ(c.rgba[2], r.b);
        EXPECT_EQ(c.rgba[3], r.a);
    }
    // Depth is also stored low byte first and divided by the largest value of its width. Bytes 00
    // 00 80 are 0x800000, so 8388608 over 2^24 - 1.
    struct DepthRow {
        uint32_t format;
        uint8_t pixel[4];
        double depth;
    } depth[] = {
        {3, {0xFF, 0xFF, 0xFF, 0x12}, 1.0},          // the stencil byte is not depth
        {2, {0x00, 0x00, 0x80, 0}, 8388608.0 / 16777215.0},
        {1, {0x01, 0x00, 0x00, 0}, 1.0 / 16777215.0},
        {0, {0xFF, 0xFF, 0xAA, 0}, 1.0},              // D16 reads two bytes
        {0, {0x00, 0x80, 0, 0}, 32768.0 / 65535.0},
    };
    for (const DepthRow &r : depth) {
        PicaVkClear c;
        pica_vk_pixel_to_clear(r.format, 1, r.pixel, &c);
        EXPECT_FLOAT_EQ(c.depth, static_cast<float>(r.depth)) << "format " << r.format;
    }
}

TEST(PicaVkGatherTiles, MarkedChunksBackToBack) {
    ASSERT_EQ(guest_memory_reserve(), 0);
    const uint32_t base = 0x15000000, chunk = 256, total = 8 * chunk;
    // The chunk number goes into the upper four bits, so chunks differ from each other: chunk 0
    // starts with 0 and chunk 2 with 32 + 512 % 7 = 33. The largest value is 7 * 16 + 6 = 118,
    // which fits a byte.
    for (uint32_t i = 0; i < total; ++i)
        guest_base[base + i] = static_cast<uint8_t>(i / chunk * 16 + i % 7);
    PicaVkState &s = pica_vk_state();
    // The lowest bit of the first byte stands for the first chunk, so 0x05 marks chunks 0 and 2.
    // Chunk 2 must land right behind chunk 0, with no gap for the unmarked one.
    const uint8_t bits[2] = {0x05, 0x00}; // chunks 0 and 2
    pica_vk_gather_tiles(bits, base, total, chunk);
    ASSERT_EQ(s.scratch_used, 2 * chunk);
    EXPECT_EQ(std::memcmp(s.scratch, guest_base + base, chunk), 0);
    EXPECT_EQ(std::memcmp(s.scratch + chunk, guest_base + base + 2 * chunk, chunk), 0);
    // The last chunk only, then a chunk larger than the whole.
    const uint8_t last[1] = {0x80};
    pica_vk_gather_tiles(last, base, total, chunk);
    // The size drops from 512 to 256, which shows that a gather starts the scratch buffer over and
    // does not append.
    ASSERT_EQ(s.scratch_used, chunk);
    EXPECT_EQ(std::memcmp(s.scratch, guest_base + base + 7 * chunk, chunk), 0);
    const uint8_t all[1] = {0xFF};
    // With 256 bytes in total and chunks of 2048 there is no whole chunk, so nothing is copied
    // although every bit is set.
    pica_vk_gather_tiles(all, base, chunk, total);
    EXPECT_EQ(s.scratch_used, 0u);
    // Guest memory outlives the test, so the pattern is wiped for whoever reads it next.
    guest_zero_range(base, total);
}

TEST(PicaVkDepthChoice, Rows) {
    const VkFormatFeatureFlags att = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    const VkFormatFeatureFlags xfer = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    struct Row {
        const char *what;
        // Features of D32S8, D24S8 and D32, in the order they are tried. The rows show that D24S8
        // needs both transfer bits besides the attachment bit, while the other two get by with the
        // attachment bit. With {0, att, att} the first lacks the attachment bit and the second the
        // transfers, so D32 is taken.
        VkFormatFeatureFlags f[3];
        const char *depth;
        int no_d32s8, no_blit;
        int result;
        VkFormat format;
        // Blits need the source and the destination bit of the chosen format, and no_blit turns
        // them off even when both are there.
        int blits;
        const char *line;
    } rows[] = {
        {"all usable: D32S8", {att | xfer | blit, att | xfer, att}, nullptr, 0, 0, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, 1,
         ""},
        {"no blit source: no depth blits", {att | VK_FORMAT_FEATURE_BLIT_DST_BIT, att | xfer, att}, nullptr, 0, 0, 0,
         VK_FORMAT_D32_SFLOAT_S8_UINT, 0, ""},
        {"TRV_VK_NO_DEPTH_BLIT", {att | blit, att | xfer, att}, nullptr, 0, 1, 0, VK_FORMAT_D32_SFLOAT_S8_UINT, 0, ""},
        {"no D32S8: D24", {0, att | xfer | blit, att}, nullptr, 0, 0, 0, VK_FORMAT_D24_UNORM_S8_UINT, 1,
         "pica_vk: depth targets in D24_UNORM_S8_UINT (no D32_SFLOAT_S8_UINT)\n"},
        {"D24 without transfers: D32", {0, att, att}, nullptr, 0, 0, 0, VK_FORMAT_D32_SFLOAT, 0,
         "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n"},
        {"TRV_VK_NO_D32S8 starts at D24", {att, att | xfer, att}, nullptr, 1, 0, 0, VK_FORMAT_D24_UNORM_S8_UINT, 0,
         "pica_vk: depth targets in D24_UNORM_S8_UINT (no D32_SFLOAT_S8_UINT)\n"},
        {"nothing usable", {0, att, 0}, nullptr, 0, 0, -1, VK_FORMAT_UNDEFINED, 0,
         "pica_vk: no depth format for the targets\n"},
        {"d24s8 named without transfers fails though D32S8 would do", {att, att, att}, "d24s8", 0, 0, -1,
         VK_FORMAT_UNDEFINED, 0, "pica_vk: no depth format for the targets (TRV_VK_DEPTH)\n"},
        {"d24s8 named", {att, att | xfer, att}, "d24s8", 0, 0, 0, VK_FORMAT_D24_UNORM_S8_UINT, 0,
         "pica_vk: depth targets in D24_UNORM_S8_UINT (TRV_VK_DEPTH)\n"},
        {"d32 named", {att, att | xfer, att | blit}, "d32", 0, 0, 0, VK_FORMAT_D32_SFLOAT, 1,
         "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n"},
        {"empty with TRV_VK_NO_D32S8: D24", {att, att | xfer, att}, "", 1, 0, 0, VK_FORMAT_D24_UNORM_S8_UINT, 0,
         "pica_vk: depth targets in D24_UNORM_S8_UINT (TRV_VK_DEPTH)\n"},
        {"empty with TRV_VK_NO_D32S8, D24 unusable: D32", {att, att, att}, "", 1, 0, 0, VK_FORMAT_D32_SFLOAT, 0,
         "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n"},
        {"d32s8 with TRV_VK_NO_D32S8 tries none", {att, att | xfer, att}, "d32s8", 1, 0, -1, VK_FORMAT_UNDEFINED, 0,
         "pica_vk: no depth format for the targets (TRV_VK_DEPTH)\n"},
        {"a name none of the three", {att, att | xfer, att}, "d16", 0, 0, -1, VK_FORMAT_UNDEFINED, 0,
         "pica_vk: no depth format for the targets (TRV_VK_DEPTH)\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        PicaVkDepthChoice c{};
        testing::internal::CaptureStderr();
        int result = pica_vk_choose_depth(r.f, r.depth, r.no_d32s8, r.no_blit, &c);
        // Compared in full, so the rows with no line also prove that the usual choice is silent.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
        ASSERT_EQ(result, r.result);
        // A failed choice is judged by its result and its line; the fields are compared only on
        // success.
        if (result != 0)
            continue;
        EXPECT_EQ(c.format, r.format);
        EXPECT_EQ(c.blits, r.blits);
        // The remaining fields follow from the format: D32 is the one choice without stencil, and
        // the aspect mask must leave the stencil bit out for it.
        int stencil = r.format != VK_FORMAT_D32_SFLOAT;
        EXPECT_EQ(c.stencil, stencil);
        EXPECT_EQ(c.packed24, r.format == VK_FORMAT_D24_UNORM_S8_UINT ? 1 : 0);
        EXPECT_EQ(c.aspect, stencil ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                                    : VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
    }
}

// Injected answers of vkWaitForFences / vkQueueWaitIdle, in order; the
// last one repeats.
std::vector<VkResult> g_answers;
// Both the index of the next answer and the number of calls so far.
size_t g_calls = 0;
std::vector<size_t> g_sleeps; // the call count at each sleep
const char *g_activity_seen = nullptr;

VkResult next_answer() {
    // Needs at least one answer, since the size minus one would wrap around on an empty list. With
    // a single answer every call returns it.
    VkResult r = g_answers[g_calls < g_answers.size() ? g_calls : g_answers.size() - 1];
    ++g_calls;
    return r;
}
// The arguments are ignored, which is why the tests can pass a made-up fence handle.
VkResult fake_fences(VkDevice, uint32_t, const VkFence *, VkBool32, uint64_t) { return next_answer(); }
VkResult fake_idle(VkQueue) {
    // The waiting text has to be picked up from inside the wait, because it is put back before the
    // wait returns.
    g_activity_seen = g_activity[1].text.load();
    return next_answer();
}
// Records instead of sleeping, and holds the wait to pauses of 1000000 ns, one millisecond.
void fake_sleep(int64_t ns) {
    EXPECT_EQ(ns, 1000000);
    g_sleeps.push_back(g_calls);
}

// Each test fills g_answers itself before its first wait; SetUp clears only the counts and the
// records.
struct PicaVkWaits : testing::Test {
    void SetUp() override {
        pica_vk_test_set_waits(fake_fences, fake_idle, fake_sleep);
        pica_vk_test_reset_waits();
        vk_diag_test_reset();
        video_queue_test_reset();
        g_calls = 0;
        g_sleeps.clear();
        g_activity_seen = nullptr;
    }
    void TearDown() override {
        // The fakes go before g_answers is cleared, as a fake called on the empty list would read
        // out of range.
        pica_vk_test_set_waits(nullptr, nullptr, nullptr);
        pica_vk_test_reset_waits();
        vk_diag_test_reset();
        video_queue_test_reset();
        g_answers.clear();
    }
};

TEST_F(PicaVkWaits, TimeoutsRetryWithOneLineAndSleepOnlyAfterAThousand) {
    const char *kLine = "video: vkWaitForFences returned 2: waiting again (Mali drivers do this)\n";
    // Calls 1 to 1001 time out and call 1002 succeeds. The first thousand retries follow at once;
    // the next one sleeps first, at which point g_calls is already 1001.
    g_answers.assign(1001, VK_TIMEOUT);
    g_answers.push_back(VK_SUCCESS);
    VkFence fence = reinterpret_cast<VkFence>(uintptr_t{0x1234});
    testing::internal::CaptureStderr();
    pica_vk_wait_fence(fence);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kLine);
    EXPECT_EQ(g_calls, 1002u);
    // The only sleep comes before the 1001st retry, the 1002nd call.
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_EQ(g_sleeps[0], 1001u);

    // Once per process: a second run of timeouts, -3 included, says nothing.
    g_calls = 0;
    g_sleeps.clear();
    // VK_ERROR_INITIALIZATION_FAILED is retried like a timeout. No sleep follows two timeouts even
    // after the 1001 above, so the retries are counted per wait, while the line is limited across
    // waits.
    g_answers = {VK_ERROR_INITIALIZATION_FAILED, VK_TIMEOUT, VK_SUCCESS};
    testing::internal::CaptureStderr();
    pica_vk_wait_fence(fence);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_calls, 3u);
    EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(PicaVkWaits, FailuresEndTheWaitOrRetryWithFiveLinesAtMost) {
    VkFence fence = reinterpret_cast<VkFence>(uintptr_t{0x1234});
    // Running out of memory ends the wait after one call, whereas VK_INCOMPLETE is reported and
    // tried again. The three rows use up three of the five failure lines.
    struct Row {
        std::vector<VkResult> answers;
        size_t calls;
        const char *line;
    } rows[] = {
        {{VK_ERROR_OUT_OF_DEVICE_MEMORY}, 1, "video: vkWaitForFences failed (-2)\n"},
        {{VK_INCOMPLETE, VK_SUCCESS}, 2, "video: vkWaitForFences failed (5)\n"},
        {{VK_ERROR_OUT_OF_HOST_MEMORY}, 1, "video: vkWaitForFences failed (-1)\n"},
    };
    for (const Row &r : rows) {
        g_answers = r.answers;
        g_calls = 0;
        testing::internal::CaptureStderr();
        pica_vk_wait_fence(fence);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
        EXPECT_EQ(g_calls, r.calls);
    }
    // The idle wait shares the count: two more lines, then none.
    g_answers = {VK_ERROR_OUT_OF_DEVICE_MEMORY};
    testing::internal::CaptureStderr();
    // Four more failing waits meet the two lines that are left, so the later ones, the fence wait
    // included, print nothing.
    pica_vk_wait_idle();
    pica_vk_gpu_idle();
    pica_vk_wait_idle();
    pica_vk_wait_fence(fence);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "video: vkQueueWaitIdle failed (-2)\nvideo: vkQueueWaitIdle failed (-2)\n");
    EXPECT_STREQ(g_activity_seen, "waiting for the GPU to go idle");
}

TEST_F(PicaVkWaits, ALostDeviceIsReportedAndTheWaitReturns) {
    g_answers = {VK_ERROR_DEVICE_LOST};
    // Gives the wait a known text to put back, and keeps the earlier one for the end of the test.
    const char *before = activity_set(1, "testing");
    testing::internal::CaptureStderr();
    pica_vk_wait_idle();
    std::string err = testing::internal::GetCapturedStderr();
    // A lost device is not retried: the scripted answer would repeat without end if it were.
    EXPECT_EQ(g_calls, 1u);
    // A search from position 0 backwards matches only at the start, so the failure line has to
    // come first. Other text may follow the loss report, which is therefore only searched for.
    EXPECT_EQ(err.rfind("video: vkQueueWaitIdle failed (-4)\n", 0), 0u) << err;
    EXPECT_NE(err.find("video: the GPU was lost (seen by vkQueueWaitIdle)"), std::string::npos) << err;
    // The waiting text went back.
    EXPECT_STREQ(g_activity[1].text.load(), "testing");
    activity_set(1, before);
}

TEST(PicaVkListEnds, SlowListLines) {
    pica_vk_test_reset_list_ends();
    PicaVkBatchCounts c{};
    c.target_uploads = 3;
    c.draws = 120;
    c.passes = 7;
    testing::internal::CaptureStderr();
    // The limit includes 50: 49.9 ms is silent and 50 ms prints.
    pica_vk_slow_list(49.9, c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    pica_vk_slow_list(50, c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pica_vk: slow list 50 ms: new pipelines 0 (0 ms), vertex shaders 0 (0 ms), texture uploads 0 (0 ms), "
              "target uploads 3 (0 ms), draws 120, passes 7\n");
    testing::internal::CaptureStderr();
    // With the line above these make 100, the most that are printed, so the call after them must
    // be silent.
    for (int i = 0; i < 99; ++i)
        pica_vk_slow_list(80, c);
    std::string lines = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    pica_vk_slow_list(500, c); // the 101st
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    size_t n = 0;
    for (char ch : lines)
        n += ch == '\n';
    EXPECT_EQ(n, 99u);
    // Gives the lines back, or later tests in this process would find the limit used up.
    pica_vk_test_reset_list_ends();
}

TEST(PicaVkListEnds, TraceWindow) {
    // Times are in seconds, and the first step of a row is the moment the delay is measured from.
    struct Step {
        double now;
        const char *line;
        int window;
    };
    struct Row {
        // Delay and list count. With 2:3 the window opens at 102.0, the list ends at 102.1, 102.2
        // and 102.3 use up the count, and at 200.0 it stays shut, so it opens once. Without a
        // count it lasts 60 lists; with a delay of 0 it opens on the first step; null never opens
        // it.
        const char *text;
        std::vector<Step> steps;
    } rows[] = {
        // On at the first list end 2 s after the first, off three later.
        {"2:3",
         {{100.0, "", 0},
          {101.5, "", 0},
          {102.0, "vk: trace on for 3 lists\n", 1},
          {102.1, "", 1},
          {102.2, "", 1},
          {102.3, "vk: trace off\n", 0},
          {200.0, "", 0}}},
        {"0.5", {{10.0, "", 0}, {10.49, "", 0}, {10.5, "vk: trace on for 60 lists\n", 1}}},
        // The list count is decimal.
        {"0:010", {{7.0, "vk: trace on for 10 lists\n", 1}}},
        {nullptr, {{0, "", 0}, {1000, "", 0}}},
    };
    for (const Row &r : rows) {
        // Forgets the start time of the row before; otherwise the second row's 10.0 would be
        // measured from 100.0.
        pica_vk_test_reset_list_ends();
        for (const Step &s : r.steps) {
            testing::internal::CaptureStderr();
            pica_vk_trace_at_step(r.text, s.now);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), s.line) << (r.text ? r.text : "unset") << " at " << s.now;
            // Checked after the step: the window is already open at the step that prints the on
            // line and already shut at the one that prints off.
            EXPECT_EQ(pica_vk_trace_window(), s.window) << (r.text ? r.text : "unset") << " at " << s.now;
        }
    }
    pica_vk_test_reset_list_ends();
}

} // namespace
