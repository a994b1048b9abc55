// The Vulkan PICA renderer started for a test on the registered test device.
#pragma once

#include <gtest/gtest.h>

#include "renderers/pica_vk.h"
#include "renderers/pica_vk_testing.h"
#include "video/video_vk_testing.h"

namespace kdtest {

// At the current factor on the default depth format, and marked active;
// false when no device or the start failed (its lines kept from the output).
inline bool start_vk_renderer() {
    VkTestDeviceChoice choice;
    if (video_vk_test_register_device(choice) != 0)
        return false;
    testing::internal::CaptureStderr();
    int r = pica_vk_init();
    testing::internal::GetCapturedStderr();
    if (r != 0)
        return false;
    pica_vk_test_set_active(1);
    return true;
}

} // namespace kdtest
