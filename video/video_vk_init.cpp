// The Vulkan presenter's start: window, instance, device choice and mode,
// the logical device, the presenter's fixed resources, swapchain, command
// objects and the overlay.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "main/activity.h"
#include "main/env_switch.h"
#include "ui/overlay.h"
#include "ui/overlay_vulkan.h"
#include "video/shaders/embedded_shader.h"
#include "video/video.h"
#include "video/video_internal.h"
#include "video/video_testing.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"

// Brings up Vulkan presentation into shared global state and later tears it down. The start runs
// as a chain in vulkan_init: each step leaves its handles and decisions in g_vk, g_vk_facts,
// g_presenter and g_swap, and the next steps read them, so the order matters. A failed step
// releases little itself: it leaves a reason in g_video and whatever was made in the globals,
// where video_vulkan_teardown finds it. The buffer, image and pipeline helpers after the start
// work on the same global device. Test hooks can replace both the start and the teardown with a
// stored answer.
VideoVulkanDevice g_vk;
// Decisions taken while the device is planned and created. Shared helpers read them too:
// render_pass_mode picks how pipelines are built and whether image views must leave the
// framebuffer cache.
VideoVulkanFacts g_vk_facts;
VideoPresenter g_presenter;
VideoSwapchain g_swap;
// Atomic with relaxed access: a reader gets a whole value but no ordering with other data.
// Clearing the Vulkan state puts it back to 0.
std::atomic<int> g_stereo_mode{0};

namespace {

// Two values matter: "1" gives up on Vulkan before a window is opened, and "13" is passed to the
// mode decision as a refusal of the Vulkan 1.3 mode.
EnvSwitch s_no_vulkan{"TRV_NO_VULKAN"};
EnvSwitch s_vk11{"TRV_VK11"};
EnvSwitch s_vk_device{"TRV_VK_DEVICE"};
// Turns off the use of push descriptors, not the extension: the extension is still enabled on a
// device that offers it.
EnvSwitch s_no_push{"TRV_VK_NO_PUSH"};
EnvSwitch s_gpl{"TRV_VK_GPL"};
EnvSwitch s_no_robust{"TRV_VK_NO_ROBUST"};

// Test seam: an answer in place of the whole start.
VulkanStubCalls s_calls;
// While this is set, start and teardown touch neither SDL nor Vulkan and only count their calls.
// s_answer has no meaning until it is set.
bool s_answer_set = false;
int s_answer = -1;

// Linear search by exact name. With n at 0 the array is not touched, so the null data pointer of
// an empty vector is fine.
bool has_extension(const VkExtensionProperties *e, uint32_t n, const char *name) {
    for (uint32_t i = 0; i < n; ++i)
        if (std::strcmp(e[i].extensionName, name) == 0)
            return true;
    return false;
}

// The text goes through "%s" so that a percent sign in an SDL message is not read as a format.
// Text that is too long is cut to the size of the buffer.
void set_reason(const char *text) { std::snprintf(g_video.vulkan_reason, sizeof g_video.vulkan_reason, "%s", text); }

// Returns a null handle both for missing code and for a failed creation, so callers need one test.
// No reason is written; the caller decides whether the failure matters.
VkShaderModule make_module(const uint32_t *code, size_t size) {
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = size;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    if (!code || vkCreateShaderModule(g_vk.device, &ci, nullptr, &m) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return m;
}

// A name that is not embedded gives null and size 0, which make_module turns into a null module
// and video_build_pipeline into a null pipeline. The cast relies on the stored bytes being aligned
// for 32-bit words, as Vulkan requires of SPIR-V code.
const uint32_t *spirv_of(const char *name, size_t *size) {
    const EmbeddedShader *s = video_shader(name);
    if (!s) {
        *size = 0;
        return nullptr;
    }
    *size = s->spirv_size;
    return reinterpret_cast<const uint32_t *>(s->spirv);
}

// Both shaders are looked up by name. A constant of -1 means the fragment shader keeps its own
// default, so -1 cannot be passed as a real value.
VkPipeline pipeline_from(const char *vert, const char *frag, VkFormat format, VkPipelineLayout layout, int blend,
                         int constant = -1) {
    size_t vs = 0, fs = 0;
    const uint32_t *v = spirv_of(vert, &vs), *f = spirv_of(frag, &fs);
    return video_build_pipeline(v, vs, f, fs, format, layout, blend, constant);
}

// Makes a layout of consecutive sampled images for the fragment shader, bindings 0 to bindings -
// 1. The array holds two, so bindings must be 1 or 2; both callers in make_presenter keep to that.
VkDescriptorSetLayout make_set_layout(uint32_t bindings) {
    VkDescriptorSetLayoutBinding b[2] = {};
    for (uint32_t i = 0; i < bindings; ++i) {
        b[i].binding = i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // A layout with this flag takes its descriptors from the command buffer, and sets cannot be
    // allocated from it. The answer must therefore be settled by vk_push_init before the first
    // layout is made.
    if (vk_push_available())
        ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    ci.bindingCount = bindings;
    ci.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VkResult r = vkCreateDescriptorSetLayout(g_vk.device, &ci, nullptr, &l);
    if (r != VK_SUCCESS) {
        // The binding count tells the two callers apart, so the reported call names the layout
        // that failed.
        video_vk_fail(bindings == 1 ? "vkCreateDescriptorSetLayout(dev, &dci, NULL, &dsl)"
                                    : "vkCreateDescriptorSetLayout(dev, &hci, NULL, &dsl_hdr)",
                      r);
        return VK_NULL_HANDLE;
    }
    return l;
}

// One descriptor set plus one block of push constants starting at offset 0 and seen by both
// stages. push_bytes must be a multiple of 4; the values used here, 64 and 80, also fit the 128
// bytes that every Vulkan device provides.
VkPipelineLayout make_layout(VkDescriptorSetLayout dsl, uint32_t push_bytes, const char *call) {
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &dsl;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VkResult r = vkCreatePipelineLayout(g_vk.device, &ci, nullptr, &l);
    if (r != VK_SUCCESS) {
        video_vk_fail(call, r);
        return VK_NULL_HANDLE;
    }
    // Records which set layout belongs to this pipeline layout for the push descriptor code. It is
    // done after creation has succeeded, so a failed layout is not registered.
    vk_push_register_layout(l, dsl);
    return l;
}

// The buffer stays mapped for its whole life, and p.upload_ptr is where the CPU writes.
// video_vk_destroy_objects unmaps and frees it.
bool make_upload_buffer() {
    static const HostBufferCalls calls = {"vkCreateBuffer(dev, &bi, NULL, &up_buf)",
                                          "vkAllocateMemory(dev, &mai, NULL, &up_mem)",
                                          "vkBindBufferMemory(dev, up_buf, up_mem, 0)",
                                          "vkMapMemory(dev, up_mem, 0, bi.size, 0, (void **)&up_ptr)"};
    VideoPresenter &p = g_presenter;
    return video_host_buffer(kUploadBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &calls, &p.upload, &p.upload_memory,
                             &p.upload_ptr) == 0;
}

// Step 12: everything here may fail without ending the start.
bool make_presenter() {
    // The steps stop at the first failure and leave the earlier objects in g_presenter for
    // video_vk_destroy_objects. False leaves gpu_presenter at 0, and make_presentation carries on
    // with scaling on the CPU.
    VideoPresenter &p = g_presenter;
    if (vk_image_create(&p.screen[0], 400, 240, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0)
        return false;
    // Unlike the 400 by 240 image, this one can also be the source of a transfer, hence the extra
    // usage flag. Usage is fixed at creation, so a new kind of use needs its flag added here.
    if (vk_image_create(&p.screen[1], 320, 240, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                            VK_IMAGE_USAGE_SAMPLED_BIT) != 0)
        return false;
    if (!make_upload_buffer())
        return false;
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // With nearest mipmap selection a level of detail up to 0.25 still rounds to level 0, so
    // sampling stays on the base level.
    si.maxLod = 0.25f;
    VkResult r = vkCreateSampler(g_vk.device, &si, nullptr, &p.linear);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkCreateSampler(dev, &si, NULL, &smp_linear)", r);
        return false;
    }
    // The order follows the dependencies: set layout, then pipeline layout, then the pipelines
    // that name it.
    if (!(p.dsl = make_set_layout(1)))
        return false;
    if (!(p.play = make_layout(p.dsl, 64, "vkCreatePipelineLayout(dev, &pli, NULL, &play)")))
        return false;
    // A pipeline is tied to the format of its target. Those built with p.format draw to images of
    // the presenter's format, while easu and scale_rgba draw to R8G8B8A8 images, which is why the
    // same present shaders are built more than once.
    if (!(p.scale = pipeline_from("present.vert", "present.frag", p.format, p.play, 0)) ||
        !(p.easu = pipeline_from("present.vert", "fsr_easu.frag", VK_FORMAT_R8G8B8A8_UNORM, p.play, 0)) ||
        !(p.rcas = pipeline_from("present.vert", "fsr_rcas.frag", p.format, p.play, 0)) ||
        !(p.scale_rgba = pipeline_from("present.vert", "present.frag", VK_FORMAT_R8G8B8A8_UNORM, p.play, 0)))
        return false;
    // The screens' own pipelines, one per filter; where one is missing the
    // generic scale stands in.
    for (int filter : {0, 1, 2, 4})
        p.scale_filtered[filter] = pipeline_from("present.vert", "present.frag", p.format, p.play, 0, filter);
    // This layout has 80 bytes of push constants instead of 64 but shares the set layout. The kd
    // shaders must be used with it, not with p.play.
    if (!(p.play_kd = make_layout(p.dsl, 80, "vkCreatePipelineLayout(dev, &ml, NULL, &play_kd)")))
        return false;
    // The two differ in the blend kind alone: 0 overwrites the target's alpha, 1 accumulates it.
    if (!(p.quad = pipeline_from("kd.vert", "kd.frag", p.format, p.play_kd, 0)) ||
        !(p.quad_accumulate = pipeline_from("kd.vert", "kd.frag", p.format, p.play_kd, 1)))
        return false;
    if (!(p.scale_accumulate = pipeline_from("present.vert", "present.frag", p.format, p.play, 1)))
        return false;
    // Two sampled images at bindings 0 and 1. No pipeline is built from this layout here;
    // g_swap.hdr_pipeline is held apart from the presenter's own.
    if (!(p.dsl_hdr = make_set_layout(2)))
        return false;
    if (!(p.play_hdr = make_layout(p.dsl_hdr, 64, "vkCreatePipelineLayout(dev, &hl, NULL, &play_hdr)")))
        return false;
    return true;
}

// Makes one command buffer, one acquire semaphore, one semaphore for each element of sem_done, and
// one fence. A false return ends the start, unlike a failure in make_presenter; what was made
// stays in g_presenter for the teardown.
bool make_command_objects() {
    VideoPresenter &p = g_presenter;
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Without this flag the command buffer could not be reset on its own, only together with its
    // pool, and a single buffer has to be recorded again and again.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = g_vk.queue_family;
    VkResult r = vkCreateCommandPool(g_vk.device, &pci, nullptr, &p.pool);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkCreateCommandPool(dev, &pci, NULL, &pool)", r);
        return false;
    }
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = p.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    r = vkAllocateCommandBuffers(g_vk.device, &cai, &p.cmd);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkAllocateCommandBuffers(dev, &cai, &cmdbuf)", r);
        return false;
    }
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    r = vkCreateSemaphore(g_vk.device, &si, nullptr, &p.sem_acquire);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkCreateSemaphore(dev, &si, NULL, &sem_acquire)", r);
        return false;
    }
    // If one creation fails, the later elements keep their null value from the cleared state and
    // are skipped on destruction.
    for (VkSemaphore &s : p.sem_done) {
        r = vkCreateSemaphore(g_vk.device, &si, nullptr, &s);
        if (r != VK_SUCCESS) {
            video_vk_fail("vkCreateSemaphore(dev, &si, NULL, &sem_done[i])", r);
            return false;
        }
    }
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // The fence starts signalled so that a wait before the first submission returns at once; an
    // unsignalled one would wait for work that was never submitted.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    r = vkCreateFence(g_vk.device, &fi, nullptr, &p.fence);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkCreateFence(dev, &fi, NULL, &fence)", r);
        return false;
    }
    return true;
}

// Steps 6 and 7: the records of at most 8 devices.
uint32_t read_devices(VkPhysicalDevice *pds, VkDeviceRecord *records, uint32_t instance_api, VkResult *result) {
    // Both arrays belong to the caller and must have room for 8 entries. With 11 devices the call
    // fills 8 and returns VK_INCOMPLETE, which is accepted below: the first 8 are considered and
    // the result is turned into VK_SUCCESS. A real error gives 0 devices and is left in *result.
    uint32_t np = 8;
    *result = vkEnumeratePhysicalDevices(g_vk.instance, &np, pds);
    if (*result != VK_SUCCESS && *result != VK_INCOMPLETE)
        return 0;
    *result = VK_SUCCESS;
    // May be null where the instance does not provide it. Driver details are then skipped and
    // driver_id keeps its initial value.
    auto props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        vkGetInstanceProcAddr(g_vk.instance, "vkGetPhysicalDeviceProperties2"));
    for (uint32_t i = 0; i < np; ++i) {
        VkDeviceRecord &d = records[i];
        d = VkDeviceRecord{};
        VkPhysicalDeviceProperties pr;
        vkGetPhysicalDeviceProperties(pds[i], &pr);
        std::snprintf(d.name, sizeof d.name, "%s", pr.deviceName);
        d.type = pr.deviceType;
        d.api_version = pr.apiVersion;
        d.vendor_id = pr.vendorID;
        d.driver_version = pr.driverVersion;
        // -1 means that no queue family can both draw and present to the window.
        d.family = -1;
        // Room for 16 families; on return nf holds how many were written, so the loop below reads
        // filled entries only.
        uint32_t nf = 16;
        VkQueueFamilyProperties fam[16];
        vkGetPhysicalDeviceQueueFamilyProperties(pds[i], &nf, fam);
        // Stops at the first family that has graphics and can present to this surface, because the
        // whole presenter uses a single queue. The surface must already exist, which is why
        // devices are read after it is made.
        for (uint32_t f = 0; f < nf && d.family < 0; ++f) {
            VkBool32 present = VK_FALSE;
            if ((fam[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
                vkGetPhysicalDeviceSurfaceSupportKHR(pds[i], f, g_vk.surface, &present) == VK_SUCCESS && present)
                d.family = static_cast<int>(f);
        }
        // The driver properties structure is core from device version 1.2 and the query itself
        // from instance version 1.1, so both versions are checked along with the function pointer.
        if (pr.apiVersion >= VK_API_VERSION_1_2 && instance_api >= VK_API_VERSION_1_1 && props2) {
            VkPhysicalDeviceDriverProperties drv{};
            drv.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
            VkPhysicalDeviceProperties2 p2{};
            p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            p2.pNext = &drv;
            props2(pds[i], &p2);
            d.driver_id = drv.driverID;
        }
        VkPhysicalDeviceMemoryProperties mem;
        vkGetPhysicalDeviceMemoryProperties(pds[i], &mem);
        // Adds up every device-local heap, while the loop after it keeps the largest heap the CPU
        // can also reach. With local heaps of 8192 MiB and 256 MiB, of which only the small one is
        // host visible, the total is 8448 MiB and host_visible_local_heap is 256 MiB.
        for (uint32_t h = 0; h < mem.memoryHeapCount; ++h)
            if (mem.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                d.device_local_bytes += mem.memoryHeaps[h].size;
        const VkMemoryPropertyFlags bar = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        for (uint32_t t = 0; t < mem.memoryTypeCount; ++t)
            if ((mem.memoryTypes[t].propertyFlags & bar) == bar) {
                // Several memory types can share one heap, so taking the maximum avoids counting
                // the same heap twice.
                uint64_t size = mem.memoryHeaps[mem.memoryTypes[t].heapIndex].size;
                if (size > d.host_visible_local_heap)
                    d.host_visible_local_heap = size;
            }
    }
    return np;
}

// Runs last because it needs the queue, the presenter's format and the swapchain's image count.
// The presenter's queue is taken for the whole call and given back at the end; a return added in
// between would have to give it back too.
void start_overlay() {
    video_present_take_queue();
    VkRenderPass rp = VK_NULL_HANDLE;
    // The overlay gets a render pass only in the render pass mode; otherwise it receives a null
    // handle. Loading the attachment keeps the picture already drawn beneath the overlay.
    if (g_vk_facts.render_pass_mode)
        rp = vk_render_pass_get(g_presenter.format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                                VK_FORMAT_UNDEFINED, 0, 0, 0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    overlay_init_vulkan(g_vk.instance, g_vk.physical, g_vk.device, g_vk.queue_family, g_vk.queue,
                        g_presenter.format, g_swap.count, rp);
    g_presenter.overlay_started = 1;
    video_present_give_queue();
}

// Step 2: the window; false with the reason written.
bool open_window(int width, int height) {
    // Creates the window with Vulkan support, which SDL needs later for the instance extensions
    // and the surface. It stays in g_video.window even when a later step fails, until the teardown
    // destroys it.
    activity_set(0, "opening the window");
    int fs = g_video_settings.fullscreen.load(std::memory_order_relaxed);
    // A window that is to be fullscreen starts hidden, so it is not seen at its windowed size
    // before the switch. It is shown and raised further down, after the mode is set.
    uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | (fs != kFullscreenOff ? SDL_WINDOW_HIDDEN : 0);
    g_video.window = SDL_CreateWindow("Vorrak Apex: Cohort Strike", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      width, height, flags);
    if (!g_video.window) {
        std::fprintf(stderr, "video: SDL_CreateWindow: %s\n", SDL_GetError());
        set_reason(SDL_GetError());
        return false;
    }
    g_vk.window = g_video.window;
    SDL_SetWindowMinimumSize(g_video.window, 320, 240);
    if (fs != kFullscreenOff) {
        SDL_SetWindowFullscreen(g_video.window,
                                fs == kFullscreenExclusive ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP);
        // The display is logged here when display_line is set; vulkan_init logs it again once the
        // start has succeeded.
        if (g_video.display_line)
            video_log_display();
        SDL_ShowWindow(g_video.window);
        SDL_RaiseWindow(g_video.window);
    }
    return true;
}

// Steps 3 to 5: the instance with SDL's extensions (and the colour-space
// one when offered) and the window's surface; false with the reason written.
bool make_instance(uint32_t *api) {
    // The first SDL call asks for the count alone, the second fills the names. More than 16 are
    // refused: the array has 17 places, so the last is free for the colour-space extension.
    unsigned sdl_count = 0;
    const char *exts[17] = {};
    if (!SDL_Vulkan_GetInstanceExtensions(g_video.window, &sdl_count, nullptr) || sdl_count > 16 ||
        !SDL_Vulkan_GetInstanceExtensions(g_video.window, &sdl_count, exts)) {
        std::fprintf(stderr, "video: SDL_Vulkan_GetInstanceExtensions: %s\n", SDL_GetError());
        set_reason(SDL_GetError());
        return false;
    }
    uint32_t ext_count = sdl_count;
    uint32_t ne = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &ne, nullptr);
    // At least one element keeps data() from being null when nothing is reported, since a null
    // pointer would turn the second call into another count query.
    std::vector<VkExtensionProperties> inst_exts(ne ? ne : 1);
    vkEnumerateInstanceExtensionProperties(nullptr, &ne, inst_exts.data());
    if (has_extension(inst_exts.data(), ne, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
        exts[ext_count++] = VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME;
        // Recorded so that code choosing surface formats can tell that the extended colour spaces
        // were enabled on the instance.
        g_vk_facts.colorspace_ext = 1;
    }
    uint32_t instance_version = VK_API_VERSION_1_0;
    // A Vulkan 1.0 loader does not have this function, so it is looked up at run time instead of
    // being called directly; null or a failure counts as 1.0.
    auto enum_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion"));
    if (!enum_version || enum_version(&instance_version) != VK_SUCCESS)
        instance_version = VK_API_VERSION_1_0;
    // The version asked for depends on the loader. A 1.0 loader gets 1.0, because a 1.0
    // implementation may refuse anything higher. A 1.1 or newer loader gets 1.3, even if it
    // reports 1.2 itself, or 1.1 when the switch is 1. The device's own version is checked
    // separately later.
    bool vk11 = env_switch_int(s_vk11, 0) == 1;

    activity_set(0, "creating the Vulkan instance");
    *api = instance_version < VK_API_VERSION_1_1 ? VK_API_VERSION_1_0
           : vk11                                ? VK_API_VERSION_1_1
                                                 : VK_API_VERSION_1_3;
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "kordyn";
    app.apiVersion = *api;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = ext_count;
    ici.ppEnabledExtensionNames = exts;
    VkResult r = vkCreateInstance(&ici, nullptr, &g_vk.instance);
    if (r != VK_SUCCESS) {
        // Set back to null because the handle is not defined after a failure, and the teardown
        // destroys any instance that is not null.
        g_vk.instance = VK_NULL_HANDLE;
        video_vk_fail("vkCreateInstance(&ici, NULL, &inst)", r);
        return false;
    }
    // The surface needs the instance and must exist before devices are read, as whether a queue
    // family can present depends on it.
    if (!SDL_Vulkan_CreateSurface(g_video.window, g_vk.instance, &g_vk.surface)) {
        std::fprintf(stderr, "video: surface: %s\n", SDL_GetError());
        std::snprintf(g_video.vulkan_reason, sizeof g_video.vulkan_reason, "surface: %s", SDL_GetError());
        g_vk.surface = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Steps 6 and 7: the device chosen, its identity and the summary line.
bool choose_device(uint32_t api, VkDeviceRecord *chosen_record) {
    // Fills g_vk.physical, which video_memory_type needs before any buffer or image can be made,
    // and g_vk.queue_family, which the device and the command pool must share.
    activity_set(0, "choosing the Vulkan device");
    VkPhysicalDevice pds[8] = {};
    VkDeviceRecord records[8];
    VkResult r = VK_SUCCESS;
    uint32_t np = read_devices(pds, records, api, &r);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkEnumeratePhysicalDevices(inst, &np, pds)", r);
        return false;
    }
    // The choice takes the text of the device switch into account. A negative answer also covers
    // the case of no devices, and the reason then reports the number found.
    int chosen = video_choose_device(records, np, env_switch_text(s_vk_device));
    if (chosen < 0) {
        std::snprintf(g_video.vulkan_reason, sizeof g_video.vulkan_reason,
                      "no Vulkan device can show the window (%u found)", np);
        return false;
    }
    *chosen_record = records[chosen];
    g_vk.physical = pds[chosen];
    // The cast relies on the chosen record having a real family, not the -1 that read_devices
    // leaves when none fits.
    g_vk.queue_family = static_cast<uint32_t>(records[chosen].family);
    // Stored now because the choice of pipeline libraries depends on it during planning.
    g_vk_facts.driver_id = video_driver_id(records[chosen]);
    char summary[512];
    video_device_summary(records[chosen], summary, sizeof summary);
    std::fputs(summary, stderr);
    return true;
}

// What step 8 decides for the device to be made.
struct DevicePlan {
    // The features chain holds pointers to f13, fgpl and ffault inside this same object. A copy
    // would still point into the original, so the plan is filled in place and passed by pointer or
    // reference.
    std::vector<VkExtensionProperties> offered;
    // Holds bare pointers, so names must outlive the plan; those added here are string literals.
    const char *extensions[16];
    uint32_t extension_count = 0;
    VkPhysicalDeviceFeatures2 features{};
    VkPhysicalDeviceVulkan13Features f13{};
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT fgpl{};
    VkPhysicalDeviceFaultFeaturesEXT ffault{};
    bool features2_found = false, gpl_offered = false, fault_offered = false, use_push = false, fault_on = false;
    int push_offered = 0, diag_checkpoints = 0;

    bool offers(const char *name) const {
        return has_extension(offered.data(), static_cast<uint32_t>(offered.size()), name);
    }
    // Does not check for room. The steps of planning add at most 9 names: four in plan_device,
    // three for the renderer and two for pipeline libraries. Count again before adding more.
    void add(const char *name) { extensions[extension_count++] = name; }
};

// The device's extensions and features as it reports them.
void read_device_offer(uint32_t api, const VkDeviceRecord &dev, DevicePlan *plan) {
    // Fills the plan with what the device can do without enabling anything. Structures that are
    // not queried stay zero, so their features read as absent.
    uint32_t nde = 0;
    vkEnumerateDeviceExtensionProperties(g_vk.physical, nullptr, &nde, nullptr);
    plan->offered.resize(nde);
    vkEnumerateDeviceExtensionProperties(g_vk.physical, nullptr, &nde, plan->offered.data());
    // The second query may return fewer entries than the first promised; the vector shrinks to the
    // real count so that offers does not search blank entries.
    plan->offered.resize(nde);
    // Looked up only when the instance was made for 1.1 or newer, where the function is core.
    // Otherwise the plain 1.0 query at the end of the chain of cases is used.
    auto features2 = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
        api >= VK_API_VERSION_1_1 ? vkGetInstanceProcAddr(g_vk.instance, "vkGetPhysicalDeviceFeatures2") : nullptr);
    plan->features2_found = features2 != nullptr;
    plan->f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    plan->fgpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
    plan->ffault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
    plan->features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    // Both names are required because the graphics extension builds on the general pipeline
    // library extension.
    plan->gpl_offered = plan->offers(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME) &&
                        plan->offers(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    plan->fault_offered = plan->offers(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    // The 1.3 structure may be chained only for a device of version 1.3, and an extension's
    // structure only if the extension is offered. With both extensions present the chain is
    // features, f13, fgpl, ffault; without pipeline libraries f13 points straight to ffault.
    if (features2 && dev.api_version >= VK_API_VERSION_1_3) {
        void **next = &plan->features.pNext;
        *next = &plan->f13;
        next = &plan->f13.pNext;
        if (plan->gpl_offered) {
            *next = &plan->fgpl;
            next = &plan->fgpl.pNext;
        }
        if (plan->fault_offered)
            *next = &plan->ffault;
        features2(g_vk.physical, &plan->features);
    } else if (features2) {
        features2(g_vk.physical, &plan->features);
    } else {
        vkGetPhysicalDeviceFeatures(g_vk.physical, &plan->features.features);
    }
    plan->push_offered = plan->offers(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
}

// Step 8's extensions for the renderer: push descriptors, HDR metadata and
// the load-store-op-none of depth.
void choose_renderer_extensions(DevicePlan *plan) {
    // Called after plan_device has stored vk13_mode, which the HDR metadata test reads, and only
    // when the renderer is allowed.
    VideoVulkanFacts &facts = g_vk_facts;
    if (plan->push_offered) {
        plan->add(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
        // Whether the extension is enabled and whether it is used are kept apart; vk_push_init
        // later receives the second.
        plan->use_push = !env_switch_set(s_no_push);
    }
    if (facts.vk13_mode && plan->offers(VK_EXT_HDR_METADATA_EXTENSION_NAME)) {
        plan->add(VK_EXT_HDR_METADATA_EXTENSION_NAME);
        facts.hdr_metadata_ext = 1;
    }
    // The KHR form is preferred and the EXT form is the substitute; one of them at most is
    // enabled. On a device with the portability subset neither is taken, and depth is loaded and
    // stored as usual.
    const char *none_ext = nullptr;
    if (!plan->offers("VK_KHR_portability_subset")) {
        if (plan->offers("VK_KHR_load_store_op_none"))
            none_ext = "VK_KHR_load_store_op_none";
        else if (plan->offers(VK_EXT_LOAD_STORE_OP_NONE_EXTENSION_NAME))
            none_ext = VK_EXT_LOAD_STORE_OP_NONE_EXTENSION_NAME;
    }
    if (none_ext) {
        plan->add(none_ext);
        facts.store_op_none = 1;
    }
    std::fprintf(stderr, "video: depth left alone by passes that don't use it: %s\n",
                 none_ext ? none_ext : "no (loaded and stored)");
}

// Step 8's choice of graphics pipeline libraries (the 1.3 mode).
void choose_pipeline_libraries(DevicePlan *plan) {
    // Gathers three facts for the choice: whether the extensions are offered, whether the feature
    // is reported, and whether linking is fast. The result in pipeline_libraries is read again in
    // create_device, where the feature must be enabled along with the extensions.
    VideoVulkanFacts &facts = g_vk_facts;
    int fast = 0;
    if (plan->gpl_offered && plan->fgpl.graphicsPipelineLibrary) {
        auto props2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
            vkGetInstanceProcAddr(g_vk.instance, "vkGetPhysicalDeviceProperties2"));
        VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gp{};
        gp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        p2.pNext = &gp;
        // Fast linking stays 0 when the query function is missing, so the choice then sees slow
        // linking.
        if (props2) {
            props2(g_vk.physical, &p2);
            fast = gp.graphicsPipelineLibraryFastLinking;
        }
    }
    const char *text = "";
    // -1 stands for an unset switch, so that a switch set to 0 can be told apart from no switch at
    // all.
    long long gpl_env = env_switch_set(s_gpl) ? env_switch_int(s_gpl, 0) : -1;
    facts.pipeline_libraries = video_choose_pipeline_libraries(
        plan->gpl_offered, static_cast<int>(plan->fgpl.graphicsPipelineLibrary), fast, gpl_env, facts.driver_id,
        &text);
    if (facts.pipeline_libraries) {
        plan->add(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
        plan->add(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME);
    }
    std::fprintf(stderr, "video: pipelines built from parts (graphics pipeline libraries): %s\n", text);
}

// Step 8: the mode and the device's extensions; 0 go on, 1 try OpenGL (the
// reason set).
int plan_device(uint32_t api, const VkDeviceRecord &dev, bool no_vulkan_13, int fallback, DevicePlan *plan) {
    // Writes its decisions into g_vk_facts before the extension choices, which read them. A return
    // of 1 comes before any device exists, leaving only the window, the instance and the surface
    // to release.
    read_device_offer(api, dev, plan);
    bool vk11 = env_switch_int(s_vk11, 0) == 1;
    // If the feature query was missing or f13 was not in the chain, the two 1.3 features arrive as
    // 0.
    VkModeInput mi{dev.api_version,
                   api,
                   plan->features2_found,
                   static_cast<int>(plan->f13.dynamicRendering),
                   static_cast<int>(plan->f13.shaderDemoteToHelperInvocation),
                   vk11,
                   no_vulkan_13,
                   fallback,
                   plan->push_offered};
    VkModeDecision md = video_decide_mode(mi);
    if (md.line[0])
        std::fputs(md.line, stderr);
    if (md.try_opengl) {
        set_reason(md.reason);
        return 1;
    }
    VideoVulkanFacts &facts = g_vk_facts;
    facts.vk13_mode = md.vk13_mode;
    facts.render_pass_mode = md.render_pass_mode;
    facts.renderer_allowed = md.renderer_allowed;
    plan->add(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    int diag_fault = 0;
    vk_diag_check_extensions(plan->offered.data(), static_cast<uint32_t>(plan->offered.size()), &diag_fault,
                             &plan->diag_checkpoints);
    // Needs the 1.3 mode because only that mode chains feature structures when the device is
    // created; the extension without its feature would be of no use.
    plan->fault_on = diag_fault && facts.vk13_mode && plan->ffault.deviceFault;
    if (plan->fault_on)
        plan->add(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    if (plan->diag_checkpoints)
        plan->add(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
    // Vulkan requires this extension to be enabled whenever a device offers it.
    if (plan->offers("VK_KHR_portability_subset"))
        plan->add("VK_KHR_portability_subset");
    if (facts.renderer_allowed)
        choose_renderer_extensions(plan);
    if (facts.vk13_mode)
        choose_pipeline_libraries(plan);
    return 0;
}

// Step 9: the logical device with one queue; false with the reason written.
bool create_device(const DevicePlan &plan) {
    // Turns the plan into a device. The structures chained here are fresh ones that request just
    // the features wanted, not the ones filled by the query, which would switch on everything the
    // device reports.
    VideoVulkanFacts &facts = g_vk_facts;
    VkPhysicalDeviceFeatures enable{};
    // Core features stay off unless the renderer may run. Anisotropy follows what the device
    // reports, because requesting an unsupported feature makes the creation fail.
    if (facts.renderer_allowed) {
        enable.samplerAnisotropy = plan.features.features.samplerAnisotropy;
        if (plan.features.features.robustBufferAccess && !env_switch_set(s_no_robust)) {
            enable.robustBufferAccess = VK_TRUE;
            std::fprintf(stderr, "video: robust buffer access on\n");
        }
    }
    // These structures and the queue priority are linked by pointer and must stay alive until
    // vkCreateDevice returns, so they belong at this level and not inside the branch below.
    VkPhysicalDeviceVulkan13Features e13{};
    e13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT egpl{};
    egpl.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT;
    VkPhysicalDeviceFaultFeaturesEXT efault{};
    efault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
    VkPhysicalDeviceFeatures2 e2{};
    e2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;

    activity_set(0, "creating the Vulkan device");
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{};
    qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qci.queueFamilyIndex = g_vk.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{};
    dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = plan.extension_count;
    dci.ppEnabledExtensionNames = plan.extensions;
    // Vulkan allows the core features to be passed either through the features2 chain or through
    // pEnabledFeatures, not both. In the 1.3 mode with everything on, the chain is e2, e13,
    // efault, egpl; without fault reports e13 leads straight to egpl.
    if (facts.vk13_mode) {
        e2.features = enable;
        e13.dynamicRendering = VK_TRUE;
        e13.shaderDemoteToHelperInvocation = VK_TRUE;
        e2.pNext = &e13;
        void **next = &e13.pNext;
        if (plan.fault_on) {
            efault.deviceFault = VK_TRUE;
            *next = &efault;
            next = &efault.pNext;
        }
        if (facts.pipeline_libraries) {
            egpl.graphicsPipelineLibrary = VK_TRUE;
            *next = &egpl;
        }
        dci.pNext = &e2;
    } else {
        dci.pEnabledFeatures = &enable;
    }
    VkResult r = vkCreateDevice(g_vk.physical, &dci, nullptr, &g_vk.device);
    if (r != VK_SUCCESS) {
        // The teardown takes a non-null device as a sign that there are device objects to release,
        // so a failed creation must leave null here.
        g_vk.device = VK_NULL_HANDLE;
        video_vk_fail("vkCreateDevice(phys, &dci, NULL, &dev)", r);
        return false;
    }
    return true;
}

// Step 10: the device's functions, the queue and the device-loss report.
void set_up_device_functions(const DevicePlan &plan) {
    // Must run before make_presenter: the set layouts depend on vk_push_available, and the render
    // pass mode needs its framebuffer code to know the device.
    VideoVulkanFacts &facts = g_vk_facts;
    activity_set(0, "setting up the device's functions");
    if (facts.renderer_allowed) {
        vk_push_init(g_vk.device, plan.use_push ? 1 : 0);
        facts.push_descriptors = vk_push_available();
    }
    if (facts.render_pass_mode)
        vk_framebuffer_set_device(g_vk.device);
    // Queue 0 is the one queue requested from this family in create_device.
    vkGetDeviceQueue(g_vk.device, g_vk.queue_family, 0, &g_vk.queue);
    vk_diag_init(g_vk.device, g_vk.queue, plan.fault_on ? 1 : 0, plan.diag_checkpoints);
}

// Steps 11 to 16, on the made device: the presenter, HDR, the swapchain, the
// command objects and the overlay; false on a failure that ends the start.
bool make_presentation() {
    // The surface formats come first because the pipelines are built for the presenter's format. A
    // missing presenter is tolerated; a missing swapchain or command object is not.
    VideoVulkanFacts &facts = g_vk_facts;
    activity_set(0, "reading the window's formats");
    VkFormat sf;
    VkColorSpaceKHR cs;
    VkFormat hdr10, scrgb;
    video_surface_formats(&sf, &cs, &hdr10, &scrgb);
    // The presenter's format is derived from the surface's and need not be the same one.
    g_presenter.format = video_presenter_format_of(sf);
    if (facts.renderer_allowed) {
        activity_set(0, "making the presenter (its shaders compiled)");
        facts.gpu_presenter = make_presenter() ? 1 : 0;
    }
    activity_set(0, "checking for HDR");
    video_check_hdr();
    if (!facts.gpu_presenter)
        std::fprintf(stderr, "video: GPU presenter unavailable, scaling on the CPU (nearest)\n");
    activity_set(0, "making the swapchain");
    if (video_make_swapchain() != 0)
        return false;
    activity_set(0, "making the command buffers");
    // Uses the drawable size in pixels, which on a scaled display can be larger than the window
    // size SDL reports.
    if (g_video_settings.resolution_auto.load(std::memory_order_relaxed)) {
        int dw = 0, dh = 0;
        SDL_Vulkan_GetDrawableSize(g_video.window, &dw, &dh);
        video_auto_resolution(dw, dh);
    }
    if (!make_command_objects())
        return false;
    // The overlay is started only beside a working GPU presenter; with CPU scaling overlay_started
    // stays 0.
    if (facts.gpu_presenter) {
        activity_set(0, "starting the overlay (its shaders compiled, its font uploaded)");
        start_overlay();
    }
    return true;
}

// Returns 0 when presenting works, 1 when OpenGL should be tried instead, and -1 when a step
// failed or Vulkan was switched off. Nothing is released on the way out, so after a failure the
// globals still hold what was made and video_vulkan_teardown has to clear it.
int vulkan_init(int width, int height, int fallback) {
    const char *no_vulkan = env_switch_text(s_no_vulkan);
    if (no_vulkan && std::strcmp(no_vulkan, "1") == 0) {
        set_reason("TRV_NO_VULKAN=1");
        return -1;
    }
    bool no_vulkan_13 = no_vulkan && std::strcmp(no_vulkan, "13") == 0;
    uint32_t api = VK_API_VERSION_1_0;
    VkDeviceRecord dev{};
    // The short circuit keeps the order and stops at the first failure: the instance needs the
    // window's extension list, and the device choice needs the surface.
    if (!open_window(width, height) || !make_instance(&api) || !choose_device(api, &dev))
        return -1;
    DevicePlan plan;
    if (plan_device(api, dev, no_vulkan_13, fallback, &plan) != 0)
        return 1;
    if (!create_device(plan))
        return -1;
    set_up_device_functions(plan);
    if (!make_presentation())
        return -1;
    // The activity is cleared on success alone; after a failure the last step's text remains.
    activity_set(0, nullptr);
    std::fprintf(stderr, "video: presenting with Vulkan\n");
    video_log_display();
    return 0;
}

} // namespace

// Creates a buffer with its own memory, mapped for as long as it lives. Returns 0 with all three
// outputs set, or -1 with all three null. The outputs are overwritten at once, so an earlier
// buffer must be freed first.
int video_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, const HostBufferCalls *calls, VkBuffer *buffer,
                      VkDeviceMemory *memory, uint8_t **mapped) {
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    *mapped = nullptr;
    // calls supplies the text for each step that can fail. With a null calls this stays null, and
    // a failure is reported by the return value alone, leaving the reason text as it was.
    const char *failed = nullptr;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = usage;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(g_vk.device, &bi, nullptr, buffer);
    if (r != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        failed = calls ? calls->create : nullptr;
    } else {
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(g_vk.device, *buffer, &req);
        // Coherent memory makes the CPU's writes visible to the device without explicit flushes.
        int type = video_memory_type(req.memoryTypeBits,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VkMemoryAllocateInfo mai{};
        mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        // The required size can be larger than the size asked for because of alignment; the
        // mapping further down covers just the size asked for.
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = type < 0 ? 0 : static_cast<uint32_t>(type);
        // No fitting type counts as a failed allocation.
        r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(g_vk.device, &mai, nullptr, memory);
        void *ptr = nullptr;
        if (r != VK_SUCCESS) {
            *memory = VK_NULL_HANDLE;
            failed = calls ? calls->allocate : nullptr;
        } else if ((r = vkBindBufferMemory(g_vk.device, *buffer, *memory, 0)) != VK_SUCCESS) {
            failed = calls ? calls->bind : nullptr;
        } else if ((r = vkMapMemory(g_vk.device, *memory, 0, size, 0, &ptr)) != VK_SUCCESS) {
            failed = calls ? calls->map : nullptr;
        } else {
            *mapped = static_cast<uint8_t *>(ptr);
            return 0;
        }
    }
    if (failed)
        video_vk_fail(failed, r);
    // Works for a failure at any step, since the handles not yet made are null.
    video_host_buffer_free(buffer, memory, mapped);
    return -1;
}

// Accepts a partly made buffer and leaves all three values null, so a second call does nothing. A
// null *mapped with live memory is allowed too, as freeing memory ends its mapping. The GPU must
// have finished with the buffer.
void video_host_buffer_free(VkBuffer *buffer, VkDeviceMemory *memory, uint8_t **mapped) {
    if (*mapped)
        vkUnmapMemory(g_vk.device, *memory);
    if (*buffer)
        vkDestroyBuffer(g_vk.device, *buffer, nullptr);
    if (*memory)
        vkFreeMemory(g_vk.device, *memory, nullptr);
    *buffer = VK_NULL_HANDLE;
    *memory = VK_NULL_HANDLE;
    *mapped = nullptr;
}

// Reports a failed call on stderr and as the reason kept in g_video. A later failure replaces the
// earlier reason.
void video_vk_fail(const char *call, VkResult r) {
    std::fprintf(stderr, "video: %s failed (%d)\n", call, static_cast<int>(r));
    std::snprintf(g_video.vulkan_reason, sizeof g_video.vulkan_reason, "%s failed (%d)", call, static_cast<int>(r));
}

// Returns the first memory type that is allowed by bits and has at least the wanted flags, or -1.
// For bits 1010 in binary, types 1 and 3 are allowed; if type 1 lacks a wanted flag and type 3 has
// them all, the answer is 3. Before a device is chosen the answer is -1.
int video_memory_type(uint32_t bits, VkMemoryPropertyFlags flags) {
    if (g_vk.physical == VK_NULL_HANDLE)
        return -1;
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(g_vk.physical, &mem);
    for (uint32_t i = 0; i < mem.memoryTypeCount; ++i)
        if ((bits & (1u << i)) && (mem.memoryTypes[i].propertyFlags & flags) == flags)
            return static_cast<int>(i);
    return -1;
}

// Makes a 2D colour image with one level and one layer, its own device-local memory and a view.
// The struct is reset without releasing what it held, so an old image must go through
// vk_image_release first. Returns 0, or -1 with the struct empty again.
int vk_image_create(PresenterImage *im, int width, int height, VkFormat format, VkImageUsageFlags usage) {
    *im = PresenterImage{};
    VkDevice dev = g_vk.device;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The contents and layout start undefined, so the image needs a layout transition before its
    // first use.
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vkCreateImage(dev, &ci, nullptr, &im->image);
    if (r != VK_SUCCESS) {
        im->image = VK_NULL_HANDLE;
        video_vk_fail("vkCreateImage(dev, &ci, NULL, &im->img)", r);
        return -1;
    }
    im->width = width;
    im->height = height;
    im->format = format;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(dev, im->image, &req);
    int type = video_memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type < 0 ? 0 : static_cast<uint32_t>(type);
    // If no memory type fits, index 0 is just a filler: the allocation is skipped and reported as
    // out of device memory.
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(dev, &ai, nullptr, &im->memory);
    if (r != VK_SUCCESS) {
        im->memory = VK_NULL_HANDLE;
        video_vk_fail("vkAllocateMemory(dev, &ai, NULL, &im->mem)", r);
        vk_image_release(im);
        return -1;
    }
    r = vkBindImageMemory(dev, im->image, im->memory, 0);
    if (r != VK_SUCCESS) {
        video_vk_fail("vkBindImageMemory(dev, im->img, im->mem, 0)", r);
        vk_image_release(im);
        return -1;
    }
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = im->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vkCreateImageView(dev, &vi, nullptr, &im->view);
    if (r != VK_SUCCESS) {
        im->view = VK_NULL_HANDLE;
        video_vk_fail("vkCreateImageView(dev, &vi, NULL, &im->view)", r);
        vk_image_release(im);
        return -1;
    }
    return 0;
}

// Takes complete, partly made and empty images alike and leaves the struct empty, so calling it
// twice does no harm. The caller must make sure the GPU no longer uses the image.
void vk_image_release(PresenterImage *im) {
    if (!im->image && !im->view && !im->memory)
        return;
    if (im->view) {
        // In this mode framebuffers are made for image views, so the view is dropped from that
        // code before the handle is destroyed; a stale entry could otherwise match a later view
        // with the same handle value.
        if (g_vk_facts.render_pass_mode)
            vk_framebuffer_forget_view(im->view);
        vkDestroyImageView(g_vk.device, im->view, nullptr);
    }
    if (im->image)
        vkDestroyImage(g_vk.device, im->image, nullptr);
    if (im->memory)
        vkFreeMemory(g_vk.device, im->memory, nullptr);
    *im = PresenterImage{};
}

// Builds a full graphics pipeline for one colour target, or returns null without writing a reason.
// Shader sizes are in bytes. fragment_constant sets the fragment shader's specialization constant
// 0 unless it is -1.
VkPipeline video_build_pipeline(const uint32_t *vertex, size_t vertex_size, const uint32_t *fragment,
                                size_t fragment_size, VkFormat format, VkPipelineLayout layout, int blend_kind,
                                int fragment_constant) {
    VkShaderModule vs = make_module(vertex, vertex_size), fs = make_module(fragment, fragment_size);
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vs && fs) {
        VkPipelineShaderStageCreateInfo stages[2] = {};
        stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vs;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fs;
        stages[1].pName = "main";
        const int32_t constant = fragment_constant;
        const VkSpecializationMapEntry entry{0, 0, sizeof constant};
        const VkSpecializationInfo special{1, &entry, sizeof constant, &constant};
        if (fragment_constant != -1)
            stages[1].pSpecializationInfo = &special;
        // Left empty: there are no vertex buffers, so the vertex shader has to produce the corners
        // of the strip itself.
        VkPipelineVertexInputStateCreateInfo vin{};
        vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo ia{};
        ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
        VkPipelineViewportStateCreateInfo vp{};
        vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // One viewport and one scissor are declared without values, because both are dynamic and
        // must be set in the command buffer before drawing. This lets the same pipeline serve any
        // target size.
        vp.viewportCount = 1;
        vp.scissorCount = 1;
        VkPipelineRasterizationStateCreateInfo rs{};
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{};
        ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState att{};
        att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                             VK_COLOR_COMPONENT_A_BIT;
        // Both kinds mix colour by the source's alpha and differ in the alpha they store. With
        // source and target alpha at 0.5, kind 0 stores 0.5, the source's own, and kind 1 stores
        // 0.5 + 0.5 * 0.5 = 0.75. Any other kind writes the source unblended.
        if (blend_kind == 0 || blend_kind == 1) {
            att.blendEnable = VK_TRUE;
            att.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
            att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
            att.colorBlendOp = VK_BLEND_OP_ADD;
            att.alphaBlendOp = VK_BLEND_OP_ADD;
            att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
            att.dstAlphaBlendFactor = blend_kind == 0 ? VK_BLEND_FACTOR_ZERO : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        }
        VkPipelineColorBlendStateCreateInfo cb{};
        cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        cb.attachmentCount = 1;
        cb.pAttachments = &att;
        VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo ds{};
        ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        ds.dynamicStateCount = 2;
        ds.pDynamicStates = dyn;
        VkGraphicsPipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        ci.stageCount = 2;
        ci.pStages = stages;
        ci.pVertexInputState = &vin;
        ci.pInputAssemblyState = &ia;
        ci.pViewportState = &vp;
        ci.pRasterizationState = &rs;
        ci.pMultisampleState = &ms;
        ci.pColorBlendState = &cb;
        ci.pDynamicState = &ds;
        ci.layout = layout;
        VkPipelineRenderingCreateInfo ri{};
        ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        ri.colorAttachmentCount = 1;
        ri.pColorAttachmentFormats = &format;
        bool ok = true;
        // A pipeline needs either a render pass or, with dynamic rendering, the attachment format
        // in the chain. The pass asked for here has the same parameters as the one given to the
        // overlay.
        if (g_vk_facts.render_pass_mode) {
            ci.renderPass = vk_render_pass_get(format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                                               VK_FORMAT_UNDEFINED, 0, 0, 0,
                                               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
            ok = ci.renderPass != VK_NULL_HANDLE;
        } else {
            ci.pNext = &ri;
        }
        if (ok && vkCreateGraphicsPipelines(g_vk.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline) != VK_SUCCESS)
            pipeline = VK_NULL_HANDLE;
    }
    // The modules are needed only while the pipeline is created, so they go on success and failure
    // alike; one may exist even when the other failed.
    if (vs)
        vkDestroyShaderModule(g_vk.device, vs, nullptr);
    if (fs)
        vkDestroyShaderModule(g_vk.device, fs, nullptr);
    return pipeline;
}

// The entry to the start. With a test answer set it records the call and its fallback value and
// returns that answer; otherwise it returns what vulkan_init gives: 0, 1 or -1.
int video_vulkan_init(int width, int height, int fallback) {
    if (s_answer_set) {
        ++s_calls.inits;
        s_calls.last_fallback = fallback;
        return s_answer;
    }
    int r = vulkan_init(width, height, fallback);
    return r;
}

// Forgets every handle without destroying anything, so it belongs after the teardown's
// destruction. The cleared state is also what lets a later start and its teardown tell made
// objects from missing ones.
void video_vk_clear_state() {
    g_vk = VideoVulkanDevice{};
    g_vk_facts = VideoVulkanFacts{};
    g_presenter = VideoPresenter{};
    g_swap = VideoSwapchain{};
    g_stereo_mode.store(0, std::memory_order_relaxed);
}

// Destroys what was made on the device except the render passes, the swapchain and the device
// itself. The GPU must be idle. Many handles, such as the pipelines, keep their old values here,
// so video_vk_clear_state has to follow before anything could destroy them again.
void video_vk_destroy_objects() {
    VkDevice d = g_vk.device;
    VideoPresenter &p = g_presenter;
    for (PresenterImage *im : {&p.screen[0], &p.screen[1], &g_swap.picture, &g_swap.eye, &g_swap.interface})
        vk_image_release(im);
    for (int i = 0; i < 3; ++i) {
        vk_image_release(&p.gpu_screen[i]);
        vk_image_release(&p.fsr[i]);
    }
    for (int i = 0; i < 5; ++i) {
        vk_image_release(&p.sheets[i]);
        // The staging pointers are not at hand here, so null is passed; freeing the memory also
        // ends any mapping.
        uint8_t *mapped = nullptr;
        video_host_buffer_free(&p.sheet_stage[i], &p.sheet_stage_memory[i], &mapped);
    }
    for (VkPipeline pl : {p.scale, p.easu, p.rcas, p.scale_rgba, p.quad, p.quad_accumulate, p.scale_accumulate,
                          g_swap.hdr_pipeline})
        if (pl)
            vkDestroyPipeline(d, pl, nullptr);
    for (VkPipeline pl : p.scale_filtered)
        if (pl)
            vkDestroyPipeline(d, pl, nullptr);
    for (VkPipelineLayout l : {p.play, p.play_kd, p.play_hdr})
        if (l)
            vkDestroyPipelineLayout(d, l, nullptr);
    for (VkDescriptorSetLayout l : {p.dsl, p.dsl_hdr})
        if (l)
            vkDestroyDescriptorSetLayout(d, l, nullptr);
    if (p.linear)
        vkDestroySampler(d, p.linear, nullptr);
    video_host_buffer_free(&p.upload, &p.upload_memory, &p.upload_ptr);
    // Destroying a pool frees the descriptor sets allocated from it, so they are not freed one by
    // one.
    for (uint32_t i = 0; i < p.pools.count; ++i)
        vkDestroyDescriptorPool(d, p.pools.pools[i], nullptr);
    // The command buffer belongs to this pool and goes with it.
    if (p.pool)
        vkDestroyCommandPool(d, p.pool, nullptr);
    if (p.sem_acquire)
        vkDestroySemaphore(d, p.sem_acquire, nullptr);
    for (VkSemaphore s : p.sem_done)
        if (s)
            vkDestroySemaphore(d, s, nullptr);
    if (p.fence)
        vkDestroyFence(d, p.fence, nullptr);
    // These views refer to the swapchain's images and must go before the swapchain. The images
    // themselves belong to the swapchain and are not destroyed here.
    for (VkImageView v : g_swap.views)
        if (v)
            vkDestroyImageView(d, v, nullptr);
    video_host_buffer_free(&g_swap.stage, &g_swap.stage_memory, &g_swap.stage_ptr);
}

// Undoes a start that got to any point: each level is released only if its handle is set, and in
// the reverse of the order it was made. Afterwards the state is empty, so a second call finds
// nothing to do.
void video_vulkan_teardown() {
    if (s_answer_set) {
        ++s_calls.teardowns;
        return;
    }
    if (g_vk.device) {
        // A driver that never goes idle shows in the watchdog's report.
        const char *prev = activity_set(0, "waiting for the GPU before closing Vulkan");
        // Objects still in use by submitted work must not be destroyed, so the wait comes before
        // everything else.
        video_device_wait();
        activity_set(0, prev);
        // Everything made on the device goes with it, so that no live device
        // stays beside the OpenGL presenter that may follow.
        video_vk_destroy_objects();
        // Render passes are kept by their own module, apart from g_presenter, and must be released
        // while the device still exists.
        vk_render_pass_release_all(g_vk.device);
        vk_push_forget();
        if (g_swap.swapchain)
            vkDestroySwapchainKHR(g_vk.device, g_swap.swapchain, nullptr);
        vkDestroyDevice(g_vk.device, nullptr);
    }
    // The surface goes after the swapchain built on it and before the instance that owns it; the
    // window it shows in is destroyed last.
    if (g_vk.surface)
        vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
    if (g_vk.instance)
        vkDestroyInstance(g_vk.instance, nullptr);
    if (g_video.window)
        SDL_DestroyWindow(g_video.window);
    g_video.window = nullptr;
    video_vk_clear_state();
}

// Lends the device to other code and returns 0, or returns -1 without touching the outputs if
// there is no device or the mode does not allow the renderer. The handles stay owned here and
// become invalid at the teardown.
int video_vulkan_device(VkPhysicalDevice *physical, VkDevice *device, VkQueue *queue, uint32_t *family) {
    if (!g_vk.device || !g_vk_facts.renderer_allowed)
        return -1;
    *physical = g_vk.physical;
    *device = g_vk.device;
    *queue = g_vk.queue;
    *family = g_vk.queue_family;
    return 0;
}

int video_stereo_mode() { return g_stereo_mode.load(std::memory_order_relaxed); }

VulkanStubCalls video_test_vulkan_calls() { return s_calls; }
// Also resets the counters, so a test counts from the moment it sets its answer.
void video_test_set_vulkan_answer(int answer) {
    s_answer_set = true;
    s_answer = answer;
    s_calls = VulkanStubCalls{};
}
// Brings back the real start and teardown. The old answer stays stored but is not read while the
// flag is off.
void video_vk_test_clear_answer() {
    s_answer_set = false;
    s_calls = VulkanStubCalls{};
}
