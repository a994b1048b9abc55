// The canary of the synchronisation checks: two copies into the same bytes
// with no barrier between them are a write-after-write hazard, which the
// validation layer must report. Without that report every Vulkan test's
// clean validation log says nothing about barriers, so under CI a run whose
// layer is set up as tools/run-tests does fails here.
#include <gtest/gtest.h>

#include <vulkan/vulkan.h>

#include <cstdlib>
#include <string>

#include "support/lavapipe.h"
#include "support/vk_validation.h"

namespace {

// A buffer pair in host-visible memory and a pool on the lavapipe device
// (made once, never destroyed, as the other tests' is), destroyed again.
struct CanaryDevice {
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkBuffer source = VK_NULL_HANDLE, target = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::string why;

    CanaryDevice() {
        static const kdtest::Lavapipe l = kdtest::make_lavapipe_device();
        why = l.why;
        device = l.device;
        if (!device)
            return;
        vkGetDeviceQueue(device, 0, 0, &queue);
        VkCommandPoolCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        VkBufferCreateInfo bci{};
        bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bci.size = 256;
        bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        if (vkCreateCommandPool(device, &pci, nullptr, &pool) != VK_SUCCESS ||
            vkCreateBuffer(device, &bci, nullptr, &source) != VK_SUCCESS ||
            vkCreateBuffer(device, &bci, nullptr, &target) != VK_SUCCESS) {
            why = "no pool or buffers";
            return;
        }
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, source, &req);
        VkPhysicalDeviceMemoryProperties props;
        vkGetPhysicalDeviceMemoryProperties(l.phys, &props);
        VkMemoryAllocateInfo mai{};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        mai.allocationSize = (req.size + req.alignment - 1) / req.alignment * req.alignment * 2;
        mai.memoryTypeIndex = props.memoryTypeCount;
        for (uint32_t i = 0; i < props.memoryTypeCount && mai.memoryTypeIndex == props.memoryTypeCount; i++)
            if (req.memoryTypeBits & (1u << i))
                mai.memoryTypeIndex = i;
        if (mai.memoryTypeIndex == props.memoryTypeCount ||
            vkAllocateMemory(device, &mai, nullptr, &memory) != VK_SUCCESS ||
            vkBindBufferMemory(device, source, memory, 0) != VK_SUCCESS ||
            vkBindBufferMemory(device, target, memory, mai.allocationSize / 2) != VK_SUCCESS)
            why = "no memory for the buffers";
    }
    ~CanaryDevice() {
        if (!device)
            return;
        vkDeviceWaitIdle(device);
        if (source)
            vkDestroyBuffer(device, source, nullptr);
        if (target)
            vkDestroyBuffer(device, target, nullptr);
        if (memory)
            vkFreeMemory(device, memory, nullptr);
        if (pool)
            vkDestroyCommandPool(device, pool, nullptr);
    }
    CanaryDevice(const CanaryDevice &) = delete;
    CanaryDevice &operator=(const CanaryDevice &) = delete;
};

// Two copies into the target's first 64 bytes, and, for the control, the
// same two with a transfer barrier between them. The layer's lines during it.
std::string copy_twice(CanaryDevice &d, bool barrier) {
    kdtest::VkValidationWatch watch;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = d.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    EXPECT_EQ(vkAllocateCommandBuffers(d.device, &ai, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    VkBufferCopy first{0, 0, 64}, second{64, 0, 64};
    vkCmdCopyBuffer(cmd, d.source, d.target, 1, &first);
    if (barrier) {
        VkMemoryBarrier mb{};
        mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
    }
    vkCmdCopyBuffer(cmd, d.source, d.target, 1, &second);
    vkEndCommandBuffer(cmd);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    EXPECT_EQ(vkQueueSubmit(d.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vkQueueWaitIdle(d.queue);
    vkFreeCommandBuffers(d.device, d.pool, 1, &cmd);
    return watch.text();
}

TEST(VkSyncCanary, AWriteAfterWriteWithoutABarrierIsReported) {
    if (!kdtest::vk_validation_active()) {
        if (std::getenv("CI"))
            FAIL() << "no Vulkan validation layer: tools/run-tests sets it up";
        GTEST_SKIP() << "no Vulkan validation layer (tools/run-tests sets it up)";
    }
    // The sanitizer stage runs the layer without these checks on purpose.
    if (!kdtest::vk_sync_validation_configured())
        GTEST_SKIP() << "the layer's settings ask for no synchronisation checks";
    CanaryDevice d;
    ASSERT_EQ(d.why, "");
    std::string hazard = copy_twice(d, false);
    ASSERT_NE(hazard.find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos)
        << "the synchronisation checks are off: no Vulkan test in this run proves its barriers\n"
        << hazard;
    // With the barrier the same copies are clean: the report is about the
    // missing barrier, not about copies as such.
    std::string clean = copy_twice(d, true);
    EXPECT_EQ(clean.find("SYNC-HAZARD"), std::string::npos) << clean;
}

} // namespace
