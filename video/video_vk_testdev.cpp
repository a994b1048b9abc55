// Test-only: a windowless device registered as the presenter's, and the
// clean-up that lets many starts run in one test process.
#include <SDL.h>

#include <cstring>
#include <vector>

#include "renderers/vk/vk_utils_testing.h"
#include "video/shaders/embedded_shader.h"
#include "video/video_internal.h"
#include "video/video_vk_testing.h"

namespace {

// Asks for the count first, then has n double as the array's capacity in the second call, so it
// must not exceed 256; only the entries actually returned are compared.
bool offered(VkPhysicalDevice pd, const char *name) {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
    VkExtensionProperties e[256];
    if (n > 256)
        n = 256;
    vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, e);
    for (uint32_t i = 0; i < n; ++i)
        if (std::strcmp(e[i].extensionName, name) == 0)
            return true;
    return false;
}

// Both shaders are looked up by name, and their SPIR-V is passed on as 32-bit words while the
// sizes stay as the shader records hold them.
VkPipeline build(const char *vert, const char *frag, VkFormat format, VkPipelineLayout layout) {
    const EmbeddedShader *v = video_shader(vert), *f = video_shader(frag);
    return video_build_pipeline(reinterpret_cast<const uint32_t *>(v->spirv), v->spirv_size,
                                reinterpret_cast<const uint32_t *>(f->spirv), f->spirv_size, format, layout, 0);
}

} // namespace

// A failure after the instance exists destroys it and clears the records again, so a caller that
// gets -1 has nothing to unregister.
int video_vk_test_register_device(const VkTestDeviceChoice &choice) {
    video_vk_clear_state();
    vk_push_test_reset();
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "kordyn";
    app.apiVersion = choice.vulkan11 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    // The output handle can't be relied on after a failed creation, so it is set to null before -1
    // is returned.
    if (vkCreateInstance(&ici, nullptr, &g_vk.instance) != VK_SUCCESS)
        return g_vk.instance = VK_NULL_HANDLE, -1;
    // With room for one handle, a machine with several devices answers VK_INCOMPLETE and still
    // fills in the first, so that answer counts as success. VK_SUCCESS with n at 0 means there is
    // no device.
    uint32_t n = 1;
    VkResult r = vkEnumeratePhysicalDevices(g_vk.instance, &n, &g_vk.physical);
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) {
        vkDestroyInstance(g_vk.instance, nullptr);
        video_vk_clear_state();
        return -1;
    }
    VideoVulkanFacts &f = g_vk_facts;
    // The two modes are opposites: dynamic rendering with 1.3, render passes with 1.1.
    f.vk13_mode = choice.vulkan11 ? 0 : 1;
    f.render_pass_mode = choice.vulkan11 ? 1 : 0;
    f.renderer_allowed = 1;
    g_vk.queue_family = 0;
    const char *exts[4];
    uint32_t ne = 0;
    bool push = choice.push_descriptors && offered(g_vk.physical, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    if (push)
        exts[ne++] = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
    // The 1.1 mode rules this out because the feature struct reaches device creation only through
    // e13, which is chained in 1.3 mode alone.
    bool gpl = choice.pipeline_libraries && !choice.vulkan11 &&
               offered(g_vk.physical, VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    if (gpl) {
        // The graphics pipeline library extension depends on this one, so both are enabled
        // together. With push descriptors that makes at most three of the four slots.
        exts[ne++] = VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME;
        exts[ne++] = VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME;
    }
    f.pipeline_libraries = gpl ? 1 : 0;
    float priority = 1;
    // queueFamilyIndex stays 0 from the initialiser, matching g_vk.queue_family and the
    // vkGetDeviceQueue call below; the three must change together.
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features e13{};
    e13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    e13.dynamicRendering = VK_TRUE;
    e13.shaderDemoteToHelperInvocation = VK_TRUE;
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT egpl{};
    egpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
    egpl.graphicsPipelineLibrary = VK_TRUE;
    if (gpl)
        e13.pNext = &egpl;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = ne;
    dci.ppEnabledExtensionNames = exts;
    if (!choice.vulkan11)
        dci.pNext = &e13;
    // Tests store from vertex shaders what they compare.
    VkPhysicalDeviceFeatures offered_features{}, enable{};
    vkGetPhysicalDeviceFeatures(g_vk.physical, &offered_features);
    // Copied from what the device offers, because requesting an unsupported feature makes
    // vkCreateDevice fail.
    enable.vertexPipelineStoresAndAtomics = offered_features.vertexPipelineStoresAndAtomics;
    dci.pEnabledFeatures = &enable;
    if (vkCreateDevice(g_vk.physical, &dci, nullptr, &g_vk.device) != VK_SUCCESS) {
        vkDestroyInstance(g_vk.instance, nullptr);
        video_vk_clear_state();
        return -1;
    }
    vkGetDeviceQueue(g_vk.device, 0, 0, &g_vk.queue);
    vk_push_init(g_vk.device, push ? 1 : 0);
    // Records what the push module reports after its init, not the local flag; the presenter's set
    // layout is chosen by the same call.
    f.push_descriptors = vk_push_available();
    if (f.render_pass_mode)
        vk_framebuffer_set_device(g_vk.device);
    vk_diag_init(g_vk.device, g_vk.queue, 0, 0);
    return 0;
}

// Needs the registered device. Each handle goes straight into g_presenter, so on -1 the ones made
// earlier stay recorded there and nothing is destroyed here.
int video_vk_test_make_presenter(VkFormat format) {
    VideoPresenter &p = g_presenter;
    p.format = format;
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets the one command buffer be reset and recorded again without resetting the whole pool.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    if (vkCreateCommandPool(g_vk.device, &pci, nullptr, &p.pool) != VK_SUCCESS)
        return -1;
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = p.pool;
    cai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(g_vk.device, &cai, &p.cmd) != VK_SUCCESS)
        return -1;
    // Without the signaled flag, a wait on this fence before any submission has signaled it would
    // not succeed.
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (vkCreateFence(g_vk.device, &fi, nullptr, &p.fence) != VK_SUCCESS)
        return -1;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(g_vk.device, &si, nullptr, &p.linear) != VK_SUCCESS)
        return -1;
    VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                   nullptr};
    VkDescriptorSetLayoutCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // Pushing descriptors requires this flag on the set layout, and a layout carrying it can't be
    // used to allocate ordinary sets, so it follows what is available.
    if (vk_push_available())
        dci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    dci.bindingCount = 1;
    dci.pBindings = &b;
    if (vkCreateDescriptorSetLayout(g_vk.device, &dci, nullptr, &p.dsl) != VK_SUCCESS)
        return -1;
    // Bytes 0 to 63 are shared by both stages, so vkCmdPushConstants has to name both stage flags
    // when it writes them.
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 64};
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &p.dsl;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &range;
    if (vkCreatePipelineLayout(g_vk.device, &pli, nullptr, &p.play) != VK_SUCCESS)
        return -1;
    vk_push_register_layout(p.play, p.dsl);
    if (video_host_buffer(kUploadBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, nullptr, &p.upload, &p.upload_memory,
                          &p.upload_ptr) != 0)
        return -1;
    // A pipeline is tied to the colour format it renders to: scale_rgba and scale use the same
    // shaders, but the first draws to RGBA8 targets and the second to the presenter's format.
    p.scale_rgba = build("present.vert", "present.frag", VK_FORMAT_R8G8B8A8_UNORM, p.play);
    p.easu = build("present.vert", "fsr_easu.frag", VK_FORMAT_R8G8B8A8_UNORM, p.play);
    p.scale = build("present.vert", "present.frag", format, p.play);
    // All three builds are attempted before this check, so one null pipeline gives -1 while the
    // others stay in g_presenter.
    return p.scale_rgba && p.easu && p.scale ? 0 : -1;
}

void video_vk_test_unregister_device() {
    // After video_close's SDL_Quit the display connection behind the surface
    // and swapchain is closed, and destroying them would write to it. They
    // stay, as they do in the program, which ends right after video_close;
    // kept reachable here for the process's life.
    struct Closed {
        VideoVulkanDevice vk;
        VkSwapchainKHR swapchain;
    };
    // Held through a pointer that is never deleted, so no destructor runs at exit and the handles
    // stay reachable.
    static std::vector<Closed> *closed = new std::vector<Closed>();
    // A windowless device has neither surface nor swapchain, so this is false for it even when SDL
    // video was never started, and it is destroyed in full.
    bool window_system_gone = (g_vk.surface || g_swap.swapchain) && !SDL_WasInit(SDL_INIT_VIDEO);
    if (g_vk.device) {
        // Objects still in use by the queue must not be destroyed, so the device is drained first.
        vkDeviceWaitIdle(g_vk.device);
        video_vk_destroy_objects();
        vk_render_pass_test_reset(g_vk.device);
        if (window_system_gone) {
            // The copy has to be taken before video_vk_clear_state below. The device is kept along
            // with the swapchain, which belongs to it.
            closed->push_back({g_vk, g_swap.swapchain});
        } else {
            if (g_swap.swapchain)
                vkDestroySwapchainKHR(g_vk.device, g_swap.swapchain, nullptr);
            vkDestroyDevice(g_vk.device, nullptr);
        }
    }
    // Children go before parents: the swapchain and device are gone by now, then the surface, then
    // the instance. A kept surface keeps its instance too.
    if (!window_system_gone) {
        if (g_vk.surface)
            vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
        if (g_vk.instance)
            vkDestroyInstance(g_vk.instance, nullptr);
    }
    vk_push_test_reset();
    vk_diag_test_reset();
    video_vk_clear_state();
}

void video_vk_test_destroy_all() {
    // The window is destroyed only after the unregistering, since the Vulkan surface made from it
    // has to go first.
    SDL_Window *window = g_video.window;
    video_vk_test_unregister_device();
    // After video_close's SDL_Quit the window is already gone.
    if (window && SDL_WasInit(SDL_INIT_VIDEO))
        SDL_DestroyWindow(window);
    g_video.window = nullptr;
}
