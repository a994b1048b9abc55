// GPU-lost diagnostics: checkpoint markers in the command buffers, the last
// render targets, and the one report of a lost device.
#include "renderers/vk/vk_utils.h"
#include "renderers/vk/vk_utils_testing.h"

#include "main/env_switch.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Records what the GPU was working on and prints it once when the device is lost.
// vk_diag_check_extensions tells which diagnostic extensions are there, and vk_diag_init then
// loads their entry points. While frames are recorded, markers go into the command buffers through
// the function from vk_diag_marker, and vk_diag_note_target fills a ring of render targets.
// vk_report_device_lost reads all of it back. The state in DiagState is guarded by its lock; the
// marker path reads only atomics, so writing a marker takes no lock.
EnvSwitch s_no_diag{"TRV_VK_NO_DIAG"};

struct Target {
    uint32_t pass_id, color, width, height, format, depth, factor;
};

// Holds the entry points, which stay null when their extension is not in use, and the target ring.
// target_next is the slot written next; target_count grows to 64 and stays there, after which each
// new target replaces the oldest.
struct DiagState {
    std::mutex lock;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    PFN_vkGetDeviceFaultInfoEXT fault_info = nullptr;
    PFN_vkGetQueueCheckpointDataNV checkpoint_data = nullptr;
    const VkDiagTestSource *test_source = nullptr;
    Target targets[64] = {};
    uint32_t target_next = 0, target_count = 0;
};
DiagState &diag() {
    static DiagState *d = new DiagState; // the report may run on any thread at exit
    return *d;
}

std::atomic<PFN_vkCmdSetCheckpointNV> g_set_checkpoint{nullptr};
std::atomic<bool> g_checkpoints_on{false};
std::atomic<bool> g_reported{false};

// The marker number travels as the pointer value itself and is never dereferenced, so no memory
// has to outlive the command buffer. The report casts the pointer back to the number.
void write_marker(VkCommandBuffer cmd, uint32_t marker) {
    PFN_vkCmdSetCheckpointNV f = g_set_checkpoint.load(std::memory_order_relaxed);
    if (f)
        f(cmd, reinterpret_cast<const void *>(static_cast<uintptr_t>(marker)));
}

// The top byte of a marker is its kind and the low 24 bits are a running value, which
// print_checkpoints prints after the kind. A kind constant must therefore leave the low 24 bits
// clear.
const char *marker_kind(uint32_t m) {
    switch (m & 0xFF000000u) {
    case kDiagUploadBegun: return "upload buffer begun";
    case kDiagDrawBegun: return "draw buffer begun";
    case kDiagBatchEnded: return "pair or batch ended";
    case kDiagCopyWriteback: return "copy write-back";
    case kDiagScreenReadback: return "screen read-back";
    default: return "marker";
    }
}

void print_checkpoints(const uint32_t *marks, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(stderr, "video: checkpoint %u: %s %u\n", i, marker_kind(marks[i]), marks[i] & 0xFFFFFFu);
}

} // namespace

void vk_diag_check_extensions(const VkExtensionProperties *extensions, uint32_t count, int *fault,
                              int *checkpoints) {
    *fault = 0;
    *checkpoints = 0;
    // Both results are already 0 here, so setting the switch reports the two extensions as absent
    // even where the driver has them.
    if (env_switch_set(s_no_diag))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(extensions[i].extensionName, "VK_EXT_device_fault") == 0)
            *fault = 1;
        if (std::strcmp(extensions[i].extensionName, "VK_NV_device_diagnostic_checkpoints") == 0)
            *checkpoints = 1;
    }
}

void vk_diag_init(VkDevice device, VkQueue queue, int fault, int checkpoints) {
    DiagState &d = diag();
    std::lock_guard<std::mutex> g(d.lock);
    d.device = device;
    d.queue = queue;
    d.fault_info = fault ? reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(
                               vkGetDeviceProcAddr(device, "vkGetDeviceFaultInfoEXT"))
                         : nullptr;
    PFN_vkCmdSetCheckpointNV set = nullptr;
    d.checkpoint_data = nullptr;
    if (checkpoints) {
        set = reinterpret_cast<PFN_vkCmdSetCheckpointNV>(vkGetDeviceProcAddr(device, "vkCmdSetCheckpointNV"));
        d.checkpoint_data = reinterpret_cast<PFN_vkGetQueueCheckpointDataNV>(
            vkGetDeviceProcAddr(device, "vkGetQueueCheckpointDataNV"));
    }
    // Stored on every init, so one without checkpoints also clears the function left by an earlier
    // device. The flag follows the loaded pointer, not the request: if the lookup gives null,
    // markers stay off.
    g_set_checkpoint.store(set, std::memory_order_relaxed);
    g_checkpoints_on.store(set != nullptr, std::memory_order_relaxed);
}

VkDiagMarkerFn vk_diag_marker() { return g_checkpoints_on.load(std::memory_order_relaxed) ? write_marker : nullptr; }

void vk_diag_note_target(uint32_t pass_id, uint32_t color_address, uint32_t width, uint32_t height,
                         uint32_t format, uint32_t depth_address, uint32_t factor) {
    DiagState &d = diag();
    std::lock_guard<std::mutex> g(d.lock);
    // Targets are kept only while checkpoints work or a test source is set. Otherwise the ring
    // stays empty and the report prints no target lines.
    if (!g_checkpoints_on.load(std::memory_order_relaxed) && !d.test_source)
        return;
    d.targets[d.target_next] = {pass_id, color_address, width, height, format, depth_address, factor};
    d.target_next = (d.target_next + 1) % 64;
    if (d.target_count < 64)
        ++d.target_count;
}

void vk_report_device_lost(const char *seen_by) {
    // The exchange lets one caller through even when several threads see the loss together; the
    // others return at once, perhaps before the report is printed. Only vk_diag_test_reset clears
    // the mark again.
    if (g_reported.exchange(true))
        return;
    DiagState &d = diag();
    std::lock_guard<std::mutex> g(d.lock);
    std::fprintf(stderr, "video: the GPU was lost (seen by %s): what it was doing\n", seen_by ? seen_by : "?");
    if (d.test_source) {
        if (d.test_source->fault_text)
            std::fprintf(stderr, "video: the driver's fault report: %s\n", d.test_source->fault_text);
        print_checkpoints(d.test_source->checkpoints, d.test_source->checkpoint_count);
    } else {
        if (d.fault_info && d.device != VK_NULL_HANDLE) {
            VkDeviceFaultCountsEXT counts{};
            counts.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT;
            // The first call, without an info structure, only fills in the counts. They size the
            // arrays that the second call writes to.
            if (d.fault_info(d.device, &counts, nullptr) == VK_SUCCESS) {
                std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
                std::vector<VkDeviceFaultVendorInfoEXT> vendor(counts.vendorInfoCount);
                VkDeviceFaultInfoEXT info{};
                info.sType = VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT;
                info.pAddressInfos = addresses.data();
                info.pVendorInfos = vendor.data();
                // No buffer is given for the vendor's binary dump, so its size must be 0 before
                // the second call, whatever the first one reported.
                counts.vendorBinarySize = 0;
                if (d.fault_info(d.device, &counts, &info) == VK_SUCCESS) {
                    std::fprintf(stderr, "video: the driver's fault report: %s\n", info.description);
                    for (const VkDeviceFaultAddressInfoEXT &a : addresses)
                        std::fprintf(stderr, "video: fault address %#" PRIx64 " (kind %d)\n",
                                     static_cast<uint64_t>(a.reportedAddress), static_cast<int>(a.addressType));
                    for (const VkDeviceFaultVendorInfoEXT &v : vendor)
                        std::fprintf(stderr, "video: fault %s (code %#" PRIx64 ")\n", v.description,
                                     static_cast<uint64_t>(v.vendorFaultCode));
                }
            }
        }
        if (d.checkpoint_data && d.queue != VK_NULL_HANDLE) {
            uint32_t n = 0;
            d.checkpoint_data(d.queue, &n, nullptr);
            // n is also the capacity passed to the second call, so capping it at 256 keeps the
            // driver within the array. That call writes back how many entries it filled.
            if (n > 256)
                n = 256;
            // Vulkan wants sType set in each output element before the call, so the vector is
            // filled with copies of a prepared one.
            VkCheckpointDataNV blank{};
            blank.sType = VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV;
            std::vector<VkCheckpointDataNV> data(n, blank);
            d.checkpoint_data(d.queue, &n, data.data());
            std::vector<uint32_t> marks;
            for (uint32_t i = 0; i < n; ++i)
                marks.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data[i].pCheckpointMarker)));
            print_checkpoints(marks.data(), static_cast<uint32_t>(marks.size()));
        }
    }
    // Finds the oldest target, so that they print in the order they were noted. With 3 noted and
    // target_next 3, (3 + 64 - 3) % 64 is 0; with a full ring and target_next 5, (5 + 64 - 64) %
    // 64 is 5, the slot to be overwritten next.
    uint32_t first = (d.target_next + 64 - d.target_count) % 64;
    for (uint32_t i = 0; i < d.target_count; ++i) {
        const Target &t = d.targets[(first + i) % 64];
        std::fprintf(stderr,
                     "video: target of pass %u: colour %#x %ux%u format %u, depth %#x, resolution x%u\n",
                     t.pass_id, t.color, t.width, t.height, t.format, t.depth, t.factor);
    }
}

// Only the pointer is kept, so the source must outlive its use. While it is set, the report prints
// its text and checkpoints and asks the driver nothing.
void vk_diag_test_set_source(const VkDiagTestSource *source) {
    DiagState &d = diag();
    std::lock_guard<std::mutex> g(d.lock);
    d.test_source = source;
}

void vk_diag_test_reset() {
    DiagState &d = diag();
    std::lock_guard<std::mutex> g(d.lock);
    d.test_source = nullptr;
    // The old entries stay in the ring, but a count of 0 hides them. The device, queue and entry
    // points are left as they are.
    d.target_next = d.target_count = 0;
    g_reported.store(false);
}
