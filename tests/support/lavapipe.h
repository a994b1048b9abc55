// A Vulkan device on Mesa's lavapipe for tests and benchmarks, with the
// loader pinned to lavapipe's driver file while the instance is made.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdlib>
#include <string>

namespace kdtest {

constexpr const char *kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// The device is never destroyed: threads given it may outlive any test.
struct Lavapipe {
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    std::string why;
};

inline Lavapipe make_lavapipe_device() {
    Lavapipe r;
    // The loader pinned to lavapipe, and the environment put back after.
    const char *names[] = {"VK_ICD_FILENAMES", "VK_DRIVER_FILES"};
    std::string old[2];
    bool had[2];
    for (int i = 0; i < 2; i++) {
        const char *v = getenv(names[i]);
        had[i] = v != nullptr;
        old[i] = v ? v : "";
        setenv(names[i], kLavapipeIcd, 1);
    }
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    VkResult res = vkCreateInstance(&ici, nullptr, &instance);
    for (int i = 0; i < 2; i++) {
        if (had[i])
            setenv(names[i], old[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
    if (res != VK_SUCCESS) {
        r.why = "no Vulkan instance on lavapipe";
        return r;
    }
    uint32_t n = 1;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    res = vkEnumeratePhysicalDevices(instance, &n, &phys);
    if ((res != VK_SUCCESS && res != VK_INCOMPLETE) || n == 0) {
        r.why = "no lavapipe device";
        return r;
    }
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    r.phys = phys;
    if (vkCreateDevice(phys, &dci, nullptr, &r.device) != VK_SUCCESS) {
        r.device = VK_NULL_HANDLE;
        r.why = "no lavapipe logical device";
    }
    return r;
}

} // namespace kdtest
