// Stand-in until the settings overlay lands: never open, never capturing.
#include "ui/overlay.h"

#include <mutex>

#include "launcher/launcher_view.h"
#include "ui/overlay_testing.h"
#include "ui/overlay_vulkan.h"

namespace QTV {
class Overlay {};
} // namespace QTV

void CommitSettings(bool) {}
void overlay_load_settings(int, int, int, int, int, int, int) {}
QTV::Overlay &OverlayInstance() {
    static QTV::Overlay instance;
    return instance;
}
void overlay_frame() {}

namespace {
// The launcher's UI thread hands views over; the overlay keeps the last one.
std::mutex s_view_lock;
LauncherView s_view; // under s_view_lock
} // namespace

void SetLauncherView(QTV::Overlay &, const LauncherView &view) {
    std::lock_guard<std::mutex> hold(s_view_lock);
    s_view = view;
}

namespace {
OverlayStubCalls s_calls; // main thread only
bool s_launcher = false;
} // namespace

void overlay_init_gl() { ++s_calls.init_gl; }
void overlay_draw_gl(int, int) { ++s_calls.draw_gl; }
void overlay_set_hdr(int mode, float peak, float paper) {
    ++s_calls.set_hdr;
    s_calls.hdr_mode = mode;
    s_calls.hdr_peak = peak;
    s_calls.hdr_paper = paper;
}
bool overlay_launcher_mode() { return s_launcher; }
void overlay_set_hints_rect(const float *rect) {
    ++s_calls.hints_calls;
    s_calls.hints_set = rect ? 1 : 0;
    for (int i = 0; i < 4; ++i)
        s_calls.hints[i] = rect ? rect[i] : 0.0f;
}

void overlay_shutdown() { ++s_calls.shutdown; }

OverlayStubCalls overlay_test_calls() { return s_calls; }
void overlay_test_reset() {
    s_calls = OverlayStubCalls{};
    s_launcher = false;
}
void overlay_test_set_launcher(bool on) { s_launcher = on; }

// The Vulkan side records how it was started and draws nothing.
namespace {
OverlayVulkanCalls s_vulkan_calls; // main thread only
}

void overlay_init_vulkan(VkInstance, VkPhysicalDevice, VkDevice device, uint32_t family, VkQueue queue,
                         VkFormat format, uint32_t image_count, VkRenderPass render_pass) {
    ++s_vulkan_calls.inits;
    s_vulkan_calls.device = device;
    s_vulkan_calls.family = family;
    s_vulkan_calls.queue = queue;
    s_vulkan_calls.format = format;
    s_vulkan_calls.image_count = image_count;
    s_vulkan_calls.render_pass = render_pass;
}
void overlay_draw_vulkan(VkCommandBuffer, int, int) { ++s_vulkan_calls.draws; }
OverlayVulkanCalls overlay_test_vulkan_calls() { return s_vulkan_calls; }
void overlay_test_vulkan_reset() { s_vulkan_calls = OverlayVulkanCalls{}; }
