// The Vulkan renderer on a windowless lavapipe device registered as the
// presenter's, under the validation layer: its start and its lines, the
// depth choice through the device's features, the white texture, staging,
// rotation through the twelve batches, and the reset after a state load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "main/env_switch.h"
#include "support/harness.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// Each test registers a device, sets its switches and hooks, starts the renderer and then works it
// through the renderer's own entry points. Results are read straight from the shared state behind
// pica_vk_state() and from captured stderr, which is mostly compared as exact text. Switches and
// the driver id have to be in place before pica_vk_init, since the start makes its choices from
// them. Hooks in place of format queries, queue waits and submissions bring about failures that
// the device itself would not give. The renderer is torn down before its device is unregistered.
const char *const kOn = "pica_vk: hardware renderer on\n";
// Both rows that start in the 1.1 mode expect this single line: there the pipelines' depth and
// stencil state is told here, not in the separate line that TRV_VK_STATIC_DS=1 gives.
const char *const kOn11 = "pica_vk: hardware renderer on (Vulkan 1.1: render passes, depth and stencil state in the "
                          "pipelines)\n";

// Fixture that gives each test a reset renderer and its own validation log. The log is read as the
// last step of TearDown, so messages raised while the renderer and the device are destroyed fail
// the test too.
struct VkRenderer : testing::Test {
    vktest::ValidationLog log;

    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_reset();
    }
    // Runs after a failed assertion as well, so it also undoes what a test left set, such as the
    // submission hook of the rotation test. The renderer goes first because its objects belong to
    // the device.
    void TearDown() override {
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        pica_vk_test_set_format_properties(nullptr);
        video_queue_test_set_functions(nullptr, nullptr);
        video_queue_test_reset();
        env_switch_test_clear();
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    // False: no device, the test skips.
    bool device(int vulkan11, uint32_t driver = 0) {
        VkTestDeviceChoice c;
        c.vulkan11 = vulkan11;
        if (video_vk_test_register_device(c) != 0)
            return false;
        // Overwrites the driver id so that lavapipe passes for another vendor's driver. It has to
        // come after registration and before pica_vk_init; with the default of 0 no driver's
        // special case applies.
        g_vk_facts.driver_id = driver;
        return true;
    }
    // Starts and marks the renderer chosen, as the selection does.
    void start() {
        testing::internal::CaptureStderr();
        // The captured text is fetched in the message only when the start fails; on success the
        // next line ends the capture. ASSERT_EQ returns without a value, so this helper has to
        // stay void.
        ASSERT_EQ(pica_vk_init(), 0) << testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStderr();
        pica_vk_test_set_active(1);
    }
};

constexpr const char *kSlowList = "pica_vk: slow list ";

// Each row is a full cycle of register, start, teardown and unregister, so no row inherits
// another's choices. The rows pair a driver's default with the switch that overrides it: driver 9
// alone gives static_ds 1, and with TRV_VK_STATIC_DS=0 it gives 0. In the 1.1 mode the same switch
// changes nothing and static_ds stays 1.
TEST_F(VkRenderer, StartLinesAndModes) {
    struct Row {
        const char *what;
        int vulkan11;
        uint32_t driver;
        // A null name means that no switch is set for the row.
        const char *name, *value;
        const char *lines;
        // Expected values of static_ds, no_gpu_interp, light_spec and cost_test in the renderer's
        // state after the start.
        int static_ds, no_interp, light_spec, cost;
    } rows[] = {
        {"default", 0, 0, nullptr, nullptr, kOn, 0, 0, 1, kCostNone},
        {"the 1.1 mode", 1, 0, nullptr, nullptr, kOn11, 1, 0, 1, kCostNone},
        {"TRV_VK_STATIC_DS=0 in the 1.1 mode", 1, 0, "TRV_VK_STATIC_DS", "0", kOn11, 1, 0, 1, kCostNone},
        {"TRV_VK_STATIC_DS=1",
         0,
         0,
         "TRV_VK_STATIC_DS",
         "1",
         "pica_vk: depth and stencil state in the pipelines (not dynamic state)\npica_vk: hardware renderer on\n",
         1,
         0,
         1,
         kCostNone},
        {"Mali's default",
         0,
         9,
         nullptr,
         nullptr,
         "pica_vk: depth and stencil state in the pipelines (not dynamic state)\npica_vk: hardware renderer on\n",
         1,
         0,
         1,
         kCostNone},
        {"TRV_VK_STATIC_DS=0 on Mali", 0, 9, "TRV_VK_STATIC_DS", "0", kOn, 0, 0, 1, kCostNone},
        {"TRV_VK_GPU_INTERP=2", 0, 0, "TRV_VK_GPU_INTERP", "2", kOn, 0, 0, 1, kCostNone},
        {"TRV_VK_GPU_INTERP=0",
         0,
         0,
         "TRV_VK_GPU_INTERP",
         "0",
         "pica_vk: vertex shaders not yet translated run on the CPU (no GPU interpreter)\n"
         "pica_vk: hardware renderer on\n",
         0,
         1,
         1,
         kCostNone},
        {"TRV_VK_DBG=half",
         0,
         0,
         "TRV_VK_DBG",
         "half",
         "pica_vk: TRV_VK_DBG=half: a GPU cost test, the picture is wrong\npica_vk: hardware renderer on\n",
         0,
         0,
         1,
         kCostHalf},
        {"TRV_VK_DBG with another text", 0, 0, "TRV_VK_DBG", "halfway", kOn, 0, 0, 1, kCostNone},
        {"Adreno's default",
         0,
         8,
         nullptr,
         nullptr,
         "pica_vk: lighting read from the registers, not built into each material's shader (Qualcomm's Adreno "
         "driver; TRV_VK_LIGHT_SPEC=1 builds it in)\npica_vk: hardware renderer on\n",
         0,
         0,
         0,
         kCostNone},
        {"TRV_VK_LIGHT_SPEC=0",
         0,
         0,
         "TRV_VK_LIGHT_SPEC",
         "0",
         "pica_vk: lighting read from the registers, not built into each material's shader (TRV_VK_LIGHT_SPEC=0)\n"
         "pica_vk: hardware renderer on\n",
         0,
         0,
         0,
         kCostNone},
        {"TRV_VK_LIGHT_SPEC=1 on Adreno", 0, 8, "TRV_VK_LIGHT_SPEC", "1", kOn, 0, 0, 1, kCostNone},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Without this a switch would last into the following rows: TRV_VK_STATIC_DS=1 would still
        // be set for the Mali row and hide what the driver's default does.
        env_switch_test_clear();
        if (r.name)
            env_switch_test_override(r.name, r.value);
        if (!device(r.vulkan11, r.driver))
            KDTEST_MISSING("no Vulkan device");
        testing::internal::CaptureStderr();
        int result = pica_vk_init();
        // The start's own list end may be slow on a loaded machine.
        std::string err = kdtest::without_lines_starting(testing::internal::GetCapturedStderr(), kSlowList);
        ASSERT_EQ(result, 0) << err;
        EXPECT_EQ(err, r.lines);
        PicaVkState &s = pica_vk_state();
        EXPECT_EQ(pica_vk_vulkan11_mode(), r.vulkan11);
        EXPECT_EQ(s.static_ds, r.static_ds);
        EXPECT_EQ(s.no_gpu_interp, r.no_interp);
        EXPECT_EQ(s.light_spec, r.light_spec);
        EXPECT_EQ(s.cost_test, r.cost);
        // The start leaves no batch open: the white texture went out.
        EXPECT_EQ(s.open, 0);
        // Batch 0 carried that upload, so the rotation stands at 1. Batch 0 counts as in flight
        // until its fence is waited for, even if the GPU has already finished it.
        EXPECT_EQ(s.current, 1);
        EXPECT_EQ(s.batches[0].in_flight, 1);
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        // Checked in each row, after its device is gone, so that a message is reported under the
        // row that caused it.
        EXPECT_EQ(log.new_text(), "");
    }
}

// D24 without transfer features; D32S8 and D32 as the device has them.
void no_d24_transfers(VkPhysicalDevice pd, VkFormat f, VkFormatProperties *out) {
    // The device fills in the true answer first and only the two transfer bits are then taken off.
    // D24S8 keeps its attachment bit, so a refusal can only come from the missing transfers.
    vkGetPhysicalDeviceFormatProperties(pd, f, out);
    if (f == VK_FORMAT_D24_UNORM_S8_UINT)
        out->optimalTilingFeatures &= ~(VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT);
}

// First a start that has to fail, then one start for each depth format, all on the one registered
// device. This also shows that a failed start leaves the device fit for the next.
TEST_F(VkRenderer, DepthChoiceThroughTheDevice) {
    if (!device(0))
        KDTEST_MISSING("no Vulkan device");
    pica_vk_test_set_format_properties(no_d24_transfers);
    // The switch names one format and the start does not fall back to another: with d24s8
    // unusable, pica_vk_init returns -1 and leaves started at 0.
    env_switch_test_override("TRV_VK_DEPTH", "d24s8");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_init(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: no depth format for the targets (TRV_VK_DEPTH)\n");
    EXPECT_EQ(pica_vk_state().started, 0);

    // Each format lavapipe offers, named.
    pica_vk_test_set_format_properties(nullptr);
    struct Row {
        const char *name;
        VkFormat format;
    } rows[] = {{"d32s8", VK_FORMAT_D32_SFLOAT_S8_UINT}, {"d24s8", VK_FORMAT_D24_UNORM_S8_UINT},
                {"d32", VK_FORMAT_D32_SFLOAT}};
    for (const Row &r : rows) {
        VkFormatProperties fp;
        vkGetPhysicalDeviceFormatProperties(g_vk.physical, r.format, &fp);
        // Forcing a format that the device cannot attach as depth would only fail the start, so it
        // is passed over.
        if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
            continue;
        env_switch_test_override("TRV_VK_DEPTH", r.name);
        testing::internal::CaptureStderr();
        int result = pica_vk_init();
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(result, 0) << r.name << ": " << err;
        EXPECT_EQ(pica_vk_state().depth.format, r.format) << r.name;
        // Only the renderer goes; the device stays registered for the next format.
        pica_vk_test_teardown();
    }
}

// The idle wait of a failed start, as seen from another thread: the
// screen-slot lock is held around it, so presentation cannot be reading a
// slot or submitting while the start's objects go.
std::atomic<int> g_idle_waits{0}, g_slots_free_in_wait{0};

// Stands in for vkQueueWaitIdle during the start and probes the lock before it does the real wait.
VkResult idle_watching_slots(VkQueue queue) {
    g_idle_waits.fetch_add(1);
    // The probe needs its own thread: try_lock on a std::mutex that the calling thread already
    // holds is undefined behaviour. If the probe does get the lock, its unique_lock gives it back
    // when the lambda ends.
    std::thread other([] {
        std::unique_lock<std::mutex> slots(pica_vk_screen_mutex(), std::try_to_lock);
        if (slots.owns_lock())
            g_slots_free_in_wait.fetch_add(1);
    });
    // Joined before the real wait, so the probe has answered while the caller is still inside its
    // idle wait.
    other.join();
    return vkQueueWaitIdle(queue);
}

TEST_F(VkRenderer, AFailedStartWaitsForTheQueueUnderTheScreenSlotLock) {
    if (!device(0))
        GTEST_SKIP() << "no Vulkan device";
    g_idle_waits = 0;
    g_slots_free_in_wait = 0;
    // Only the second hook, the queue's idle wait, is replaced. It has to be set before
    // pica_vk_init, because the wait under test happens inside the failing start.
    pica_vk_test_set_waits(nullptr, idle_watching_slots, nullptr);
    pica_vk_test_set_format_properties(no_d24_transfers);
    env_switch_test_override("TRV_VK_DEPTH", "d24s8");
    testing::internal::CaptureStderr();
    int result = pica_vk_init();
    std::string err = testing::internal::GetCapturedStderr();
    // TearDown does not reset the wait hooks, so they are removed here, ahead of the checks and of
    // the waits that the teardown makes.
    pica_vk_test_set_waits(nullptr, nullptr, nullptr);
    EXPECT_EQ(result, -1) << err;
    // Without this the next check would prove nothing, since a start that never waited would also
    // leave the second counter at 0.
    EXPECT_GE(g_idle_waits.load(), 1) << "the failed start waited on the queue";
    EXPECT_EQ(g_slots_free_in_wait.load(), 0) << "the screen-slot lock was held during the wait";
    std::unique_lock<std::mutex> slots(pica_vk_screen_mutex(), std::try_to_lock);
    EXPECT_TRUE(slots.owns_lock()) << "and given back";
}

// Sampled, as draws will sample it, through the presenter's scaling pass
// into a picture cleared to opaque black.
TEST_F(VkRenderer, TheWhiteTextureSamplesWhite) {
    if (!device(0))
        KDTEST_MISSING("no Vulkan device");
    start();
    ASSERT_EQ(video_vk_test_make_presenter(VK_FORMAT_R8G8B8A8_UNORM), 0);
    PicaVkState &s = pica_vk_state();
    PresenterImage picture{};
    ASSERT_EQ(vk_image_create(&picture, 4, 4, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
              0);
    VkBuffer down = VK_NULL_HANDLE;
    VkDeviceMemory down_memory = VK_NULL_HANDLE;
    uint8_t *texels = nullptr;
    // 64 bytes are the 4 x 4 texels at 4 bytes each. They are zeroed so that a copy that never
    // arrived reads as 0, which is neither of the two expected values.
    ASSERT_EQ(video_host_buffer(64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, nullptr, &down, &down_memory, &texels), 0);
    std::memset(texels, 0, 64);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(g_presenter.cmd, &bi);
    // Clearing with alpha 1 gives the undrawn rows the value 0xFF000000, which tells them from
    // both the white texture and the zeroed buffer.
    video_begin_image_pass(&picture, VK_ATTACHMENT_LOAD_OP_CLEAR, 1.0f);
    // The white texture is sampled in the GENERAL layout, which has to be the layout it is really
    // in. The draw covers the picture's full width but only rows 0 and 1.
    video_draw_pass(g_presenter.scale_rgba, s.white.view, 1, 1, VK_IMAGE_LAYOUT_GENERAL, 0, 4, 4, 0, 0, 4, 2, 1, 0, 0,
                    nullptr, 0);
    video_end_pass();
    // The copy below names TRANSFER_SRC_OPTIMAL, so the picture has to leave its attachment layout
    // first.
    video_image_barrier(picture.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The row length stays zero, which means tightly packed rows: texel (x, y) lies at byte (y * 4
    // + x) * 4.
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {4, 4, 1};
    vkCmdCopyImageToBuffer(g_presenter.cmd, picture.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down, 1, &c);
    vkEndCommandBuffer(g_presenter.cmd);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &g_presenter.cmd;
    ASSERT_EQ(vkQueueSubmit(g_vk.queue, 1, &si, g_presenter.fence), VK_SUCCESS);
    // Waits up to ten seconds, given in nanoseconds. The texels may be read, and the buffer and
    // picture freed, only once the fence has signalled.
    ASSERT_EQ(vkWaitForFences(g_vk.device, 1, &g_presenter.fence, VK_TRUE, 10000000000ull), VK_SUCCESS);
    // The top half drawn from the texture, the bottom half left cleared.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            uint32_t texel;
            std::memcpy(&texel, texels + (y * 4 + x) * 4, 4);
            EXPECT_EQ(texel, y < 2 ? 0xFFFFFFFFu : 0xFF000000u) << x << "," << y;
        }
    video_host_buffer_free(&down, &down_memory, &texels);
    vk_image_release(&picture);
}

TEST_F(VkRenderer, StagingFromTheRingOrADedicatedBuffer) {
    if (!device(0))
        KDTEST_MISSING("no Vulkan device");
    start();
    PicaVkState &s = pica_vk_state();
    pica_vk_batch_open();
    // Held by reference because the list end moves s.current on; the checks after it still need
    // the batch that owns these buffers.
    PicaVkBatch &batch = s.batches[s.current];
    PicaVkRing &ring = batch.rings[kRingStaging];
    VkBuffer buffer = VK_NULL_HANDLE;
    // Starts at -2 so that an offset left unwritten can be told from the -1 of a refusal.
    int64_t offset = -2;
    ASSERT_NE(pica_vk_staging_alloc(3, &buffer, &offset), nullptr);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(buffer, ring.buffer);
    // Offsets are rounded up to 16: the first 3 bytes push this piece to 16, it ends at 21, and
    // the next one starts at 32.
    ASSERT_NE(pica_vk_staging_alloc(5, &buffer, &offset), nullptr);
    EXPECT_EQ(offset, 16);
    // Exactly half the ring still fits after the 21 bytes; then it is full.
    const uint64_t half = ring.capacity / 2;
    ASSERT_NE(pica_vk_staging_alloc(half, &buffer, &offset), nullptr);
    EXPECT_EQ(offset, 32);
    EXPECT_EQ(buffer, ring.buffer);
    // With 32 + half already taken, another half would run past the ring's end. A request of this
    // size gets no buffer of its own either, so the answer is null with offset -1.
    EXPECT_EQ(pica_vk_staging_alloc(half, &buffer, &offset), nullptr);
    EXPECT_EQ(offset, -1);
    // One byte more than half: a buffer of its own, eight at most.
    for (uint32_t i = 0; i < kBigStagingMax; ++i) {
        buffer = VK_NULL_HANDLE;
        uint8_t *p = pica_vk_staging_alloc(half + 1, &buffer, &offset);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_NE(buffer, ring.buffer);
        EXPECT_EQ(offset, 0);
        p[half] = 1; // all of it is mapped
    }
    EXPECT_EQ(batch.big_count, kBigStagingMax);
    // The count is per batch: with every place for an own buffer taken, a further large request is
    // refused and not squeezed into the ring.
    EXPECT_EQ(pica_vk_staging_alloc(half + 1, &buffer, &offset), nullptr);
    pica_vk_end_list();
    // Released with the batch once its fence is waited for.
    pica_vk_gpu_idle();
    EXPECT_EQ(batch.big_count, 0u);
}

VkResult g_submit_answer = VK_SUCCESS;
VkResult answering_submit(VkQueue q, uint32_t n, const VkSubmitInfo *si, VkFence fence) {
    // A set error is answered without touching the queue, so the commands never run and the fence
    // is never signalled. A batch that failed this way must not be waited for.
    if (g_submit_answer != VK_SUCCESS)
        return g_submit_answer;
    return vkQueueSubmit(q, n, si, fence);
}

// Thirty lists take each of the twelve batches round at least twice. Starting from batch 1, where
// the start leaves the rotation, the loop ends at (1 + 30) % 12 = 7.
TEST_F(VkRenderer, ThirtyListEndsRotateThroughTheBatches) {
    if (!device(0))
        KDTEST_MISSING("no Vulkan device");
    start();
    PicaVkState &s = pica_vk_state();
    // The start has already submitted a batch, so both counters are compared as differences.
    uint64_t batches_before = g_vk_render_stats.batches.load();
    uint32_t submitted_before = s.submitted;
    int first = s.current;
    // Each list fills the first word of its batch's download ring with its
    // number; when the rotation comes back, the GPU must have written it.
    uint32_t written[kBatchCount] = {};
    bool used[kBatchCount] = {};
    for (uint32_t list = 0; list < 30; ++list) {
        pica_vk_batch_open();
        int index = s.current;
        PicaVkRing &ring = s.batches[index].rings[kRingDownload];
        vkCmdFillBuffer(s.b, ring.buffer, 0, 4, 0xA000 + list);
        // Lists make 0, 1 or 2 partial submissions in turn. Each moves s.pair on by one, and the
        // next list begins at 0 again. They do not add to s.submitted, which rises by one for each
        // list.
        for (uint32_t k = 0; k < list % 3; ++k)
            pica_vk_submit_partial();
        EXPECT_EQ(s.pair, static_cast<int>(list % 3));
        written[index] = 0xA000 + list;
        used[index] = true;
        pica_vk_end_list();
        EXPECT_EQ(s.open, 0);
        EXPECT_EQ(s.current, (index + 1) % kBatchCount);
        PicaVkBatch &next = s.batches[s.current];
        // Its previous use was waited for, so its ring holds what it got.
        EXPECT_EQ(next.in_flight, 0);
        // Batches not yet filled by this loop have nothing to compare. Starting from batch 1, the
        // first comparison comes at the end of list 11, when the rotation returns to batch 1 and
        // finds 0xA000 there.
        if (used[s.current]) {
            uint32_t word;
            std::memcpy(&word, next.rings[kRingDownload].mapped, 4);
            EXPECT_EQ(word, written[s.current]) << "list " << list;
        }
    }
    EXPECT_EQ(s.current, (first + 30) % kBatchCount);
    EXPECT_EQ(g_vk_render_stats.batches.load() - batches_before, 30u);
    EXPECT_EQ(s.submitted - submitted_before, 30u);
    // A list end with nothing recorded does nothing.
    pica_vk_end_list();
    EXPECT_EQ(s.submitted - submitted_before, 30u);

    // A failed submission is reported, the batch is not in flight, and
    // recording goes on.
    video_queue_test_set_functions(answering_submit, nullptr);
    g_submit_answer = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    pica_vk_batch_open();
    int failed = s.current;
    testing::internal::CaptureStderr();
    pica_vk_submit_partial();
    pica_vk_end_list();
    // One line from the partial submission and one from the list end; -2 is the value of
    // VK_ERROR_OUT_OF_DEVICE_MEMORY.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: submit failed (-2)\npica_vk: submit failed (-2)\n");
    EXPECT_EQ(s.batches[failed].in_flight, 0);
    g_submit_answer = VK_SUCCESS;
    // One list more than there are batches, so the failed batch is opened again. If it still
    // counted as in flight, its reuse would wait on a fence that nothing signals.
    for (int i = 0; i < kBatchCount + 1; ++i) {
        pica_vk_batch_open();
        pica_vk_end_list();
    }
    pica_vk_gpu_idle();
    for (const PicaVkBatch &b : s.batches)
        EXPECT_EQ(b.in_flight, 0);
}

// Leaves a batch open with a copy recorded into an image that the renderer then owns. The reset
// has to drop the recording without destroying the image too early.
TEST_F(VkRenderer, AResetDropsAnOpenBatchAndTheMapPicture) {
    if (!device(0))
        KDTEST_MISSING("no Vulkan device");
    start();
    PicaVkState &s = pica_vk_state();
    pica_vk_batch_open();
    // A copy into a new image recorded in the open batch; the image is the
    // kept map picture, which the reset retires.
    PicaVkImage image{};
    ASSERT_EQ(pica_vk_image_create(&image, 64, 32, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                   VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    ASSERT_NE(image.view, VK_NULL_HANDLE);
    pica_vk_barrier_to_general(s.a, image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkBuffer buffer;
    int64_t offset;
    uint8_t *p = pica_vk_staging_alloc(64 * 32 * 4, &buffer, &offset);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 64 * 32 * 4);
    VkBufferImageCopy region{};
    region.bufferOffset = static_cast<VkDeviceSize>(offset);
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {64, 32, 1};
    vkCmdCopyBufferToImage(s.a, buffer, image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    // The renderer owns the image from here on, so the test never destroys it. The kept mark is
    // separate from the image and is set by the next call.
    s.map_picture.image = image;
    pica_vk_map_picture_set_kept(1);
    EXPECT_EQ(pica_vk_map_picture_kept(), 1);
    // Taken after recording and just before the reset, so that the single submission counted below
    // belongs to the reset alone.
    uint32_t submitted = s.submitted;

    pica_vk_reset();
    EXPECT_EQ(s.open, 0);
    EXPECT_EQ(pica_vk_map_picture_kept(), 0);
    EXPECT_EQ(s.map_picture.image.image, VK_NULL_HANDLE);
    EXPECT_EQ(s.submitted - submitted, 1u);
    // Nothing of the dropped batch goes out.
    pica_vk_end_list();
    EXPECT_EQ(s.submitted - submitted, 1u);
    // Recording goes on; the retired image is destroyed once its batch is
    // reused.
    for (int i = 0; i < kBatchCount + 1; ++i) {
        pica_vk_batch_open();
        pica_vk_end_list();
    }
    for (const PicaVkBatch &b : s.batches)
        EXPECT_EQ(b.retired_count, 0u);
}

TEST_F(VkRenderer, TheBackEndEntriesWithTheRendererActive) {
    if (!device(0))
        KDTEST_MISSING("no Vulkan device");
    start();
    EXPECT_EQ(pica_vk_gpu_copies(), 1);
    env_switch_test_override("TRV_VK_NO_OVERTAKE", "");
    EXPECT_EQ(pica_vk_gpu_copies(), 0);
    // Cleared so that the next 0 comes from TRV_VK_NO_GPUCOPY alone.
    env_switch_test_clear();
    env_switch_test_override("TRV_VK_NO_GPUCOPY", "1");
    EXPECT_EQ(pica_vk_gpu_copies(), 0);
    // Nothing has been drawn since the start, so there are no pipelines to count.
    EXPECT_EQ(pica_vk_pipeline_count(), 0);
    EXPECT_EQ(pica_vk_map_picture_kept(), 0);
    pica_vk_saver_wait(); // no save runs
    // The flush time goes to the statistics only with TRV_GX_STATS.
    env_switch_test_override("TRV_GX_STATS", "1");
    // Read after the switch is set; ending even a list with no commands recorded has to add some
    // time to this total.
    int64_t before = g_pica_vk_gx_times.flush_ns.load();
    pica_vk_batch_open();
    pica_vk_end_list();
    EXPECT_GT(g_pica_vk_gx_times.flush_ns.load(), before);
}

} // namespace
