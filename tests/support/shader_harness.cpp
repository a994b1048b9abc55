/*
 * Draws one full pass of an embedded shader pair on Mesa's two software drivers and returns the
 * pixels, so a test can hold the Vulkan and the OpenGL result side by side. Both sides take the
 * same PassRun: inputs become sampled textures, a constant block is handed over, four vertices are
 * drawn as a strip into an offscreen target, and the target is read back into a PassImage. The
 * Vulkan side shares one instance, device and queue for the process and frees what a run makes
 * through VkScope. The OpenGL side keeps its context on a thread of its own, and each job is
 * passed to that thread while the caller waits. A failed run gives an empty PassImage with the
 * reason in *error, and unavailable() gives the reason a whole side cannot run.
 */
#include "support/shader_harness.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "video/gl/gl_functions.h"
#include "video/shaders/embedded_shader.h"

namespace kdtest {

PassImage PassImage::of(const Picture &p) {
    PassImage i;
    i.width = p.width;
    i.height = p.height;
    i.bytes = p.rgba;
    return i;
}

// The value count is not checked against the size: both devices read width x height x 4 floats
// from this vector, so a 2 x 2 image must bring 16 of them.
PassImage PassImage::of_floats(int width, int height, std::vector<float> rgba) {
    PassImage i;
    i.width = width;
    i.height = height;
    i.is_float = true;
    i.floats = std::move(rgba);
    return i;
}

// Copies the bytes only when their count matches the new Picture's. For a float image, or one with
// another count of bytes, the result keeps the contents that Picture's constructor gave it, with
// no error raised.
Picture PassImage::picture() const {
    Picture p(width, height);
    if (!is_float && bytes.size() == p.rgba.size())
        p.rgba = bytes;
    return p;
}

namespace {

// Four channels of a 32-bit float or of one byte each, so a 3 x 2 image takes 96 bytes as floats
// and 24 as bytes. Buffer sizes and copies on the Vulkan side are all worked out from this.
size_t texel_bytes(bool is_float) { return is_float ? 16 : 4; }

// Picks the vector that matches is_float; the other one is not looked at, so the flag must agree
// with the vector that was filled.
const void *image_data(const PassImage &i) {
    return i.is_float ? static_cast<const void *>(i.floats.data()) : static_cast<const void *>(i.bytes.data());
}

// ---- lavapipe ----

struct VkBase {
    // Empty once setup went through. Otherwise it holds the reason setup stopped, and the handles
    // after that step must not be used; Lavapipe::run tests it before anything else.
    std::string why;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // Index of the queue family that both the queue and the command pool belong to. They must
    // match, since command buffers can be submitted only to queues of their pool's family.
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
};

// Sets up Vulkan step by step and returns at the first failure with `why` filled in. No layers or
// extensions are asked for, which is enough for drawing offscreen.
VkBase make_vk() {
    VkBase v;
    auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "kordyn_tests";
    app.apiVersion = VK_API_VERSION_1_1;
    auto ici = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    if (VkResult r = vkCreateInstance(&ici, nullptr, &v.instance); r != VK_SUCCESS) {
        v.why = "no Vulkan instance (" + std::to_string(r) + ")";
        return v;
    }
    // The usual two calls: the first gives the count, the second fills a vector of that size.
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(v.instance, &count, nullptr);
    std::vector<VkPhysicalDevice> gpus(count);
    vkEnumeratePhysicalDevices(v.instance, &count, gpus.data());
    for (VkPhysicalDevice g : gpus) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(g, &p);
        // Lavapipe reports itself as a CPU device with "llvmpipe" in its name. Both tests must
        // hold, so a real GPU or another CPU driver is not picked even when it is listed first.
        // With several matches the last one stays.
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && std::strstr(p.deviceName, "llvmpipe"))
            v.gpu = g;
    }
    if (!v.gpu) {
        v.why = "no lavapipe device (mesa-vulkan-drivers)";
        return v;
    }
    uint32_t nfam = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(v.gpu, &nfam, nullptr);
    std::vector<VkQueueFamilyProperties> fams(nfam);
    vkGetPhysicalDeviceQueueFamilyProperties(v.gpu, &nfam, fams.data());
    // The family count serves as "none found", being one past the last valid index. With 3
    // families the value 3 means not found, and the loop ends as soon as an index from 0 to 2
    // replaces it.
    v.family = nfam;
    for (uint32_t i = 0; i < nfam && v.family == nfam; ++i)
        if (fams[i].queueFlags & VK_QUEUE_GRAPHICS_BIT)
            v.family = i;
    if (v.family == nfam) {
        v.why = "lavapipe has no graphics queue";
        return v;
    }
    float priority = 1;
    auto qci = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = v.family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    auto dci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    if (vkCreateDevice(v.gpu, &dci, nullptr, &v.device) != VK_SUCCESS) {
        v.why = "no lavapipe device";
        return v;
    }
    vkGetDeviceQueue(v.device, v.family, 0, &v.queue);
    auto pci = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets command buffers of this pool be reset one at a time. The pool outlives the runs, each
    // of which allocates one buffer from it and frees it again.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = v.family;
    vkCreateCommandPool(v.device, &pci, nullptr, &v.pool);
    vkGetPhysicalDeviceMemoryProperties(v.gpu, &v.memory);
    return v;
}

// Made once and kept for the process: instances of other tests come and go
// beside it.
VkBase &vk() {
    // Left on the heap with no destructor run at exit, so the device stays valid for any cleanup
    // that still calls vk(). The queue and the pool in it are shared without a lock, and Vulkan
    // wants each used by one thread at a time, so passes must not run on this device from two
    // threads at once.
    static VkBase &v = *new VkBase(make_vk());
    return v;
}

// Everything one run makes, destroyed in reverse order however it ends.
struct VkScope {
    // Each step pushes its cleanup right after it succeeds, so an early return undoes exactly what
    // was made. The lambdas hold copies of the handles, because the locals and vectors declared
    // after the scope are gone by the time it runs them.
    std::vector<std::function<void()>> undo;
    ~VkScope() {
        // Backwards, so that a view goes before its image and a pipeline before its layout.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            (*it)();
    }
};

// Allocates from the first memory type that the resource allows and that has every wanted
// property. Bit i of memoryTypeBits stands for type i: with bits 0b110, type 0 is passed over and
// types 1 and 2 are tested for the properties. False when no type fits or the allocation itself
// fails; there is no second try with a later type.
bool memory_for(const VkMemoryRequirements &req, VkMemoryPropertyFlags want, VkDeviceMemory *out, VkScope &s) {
    VkBase &v = vk();
    for (uint32_t i = 0; i < v.memory.memoryTypeCount; ++i)
        if ((req.memoryTypeBits & (1u << i)) && (v.memory.memoryTypes[i].propertyFlags & want) == want) {
            auto ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
            ai.allocationSize = req.size;
            ai.memoryTypeIndex = i;
            if (vkAllocateMemory(v.device, &ai, nullptr, out) != VK_SUCCESS)
                return false;
            VkDeviceMemory m = *out;
            // Registered after the buffer or image it backs, so the memory is freed just before
            // that object is destroyed. Nothing may use the resource between the two.
            s.undo.push_back([m] { vkFreeMemory(vk().device, m, nullptr); });
            return true;
        }
    return false;
}

// A host-visible buffer, mapped.
void *host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer *out, VkScope &s) {
    VkDevice d = vk().device;
    auto bci = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bci.size = size;
    bci.usage = usage;
    if (vkCreateBuffer(d, &bci, nullptr, out) != VK_SUCCESS)
        return nullptr;
    VkBuffer b = *out;
    s.undo.push_back([b] { vkDestroyBuffer(vk().device, b, nullptr); });
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d, b, &req);
    VkDeviceMemory m;
    // Coherent memory spares the explicit flush after the CPU writes a staging buffer and the
    // invalidate before it reads the result.
    if (!memory_for(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, &m, s))
        return nullptr;
    vkBindBufferMemory(d, b, m, 0);
    void *p = nullptr;
    vkMapMemory(d, m, 0, VK_WHOLE_SIZE, 0, &p);
    return p;
}

// Makes a device-local image with one level and one layer, plus its view. With optimal tiling the
// CPU cannot address the texels in a known order, so contents go in and out through buffer copies,
// and `usage` must name the transfer direction as well as the shader or attachment use.
bool image_2d(int w, int h, VkFormat format, VkImageUsageFlags usage, VkImage *image, VkImageView *view,
              VkScope &s) {
    VkDevice d = vk().device;
    auto ici = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(d, &ici, nullptr, image) != VK_SUCCESS)
        return false;
    VkImage img = *image;
    s.undo.push_back([img] { vkDestroyImage(vk().device, img, nullptr); });
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d, img, &req);
    VkDeviceMemory m;
    if (!memory_for(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &m, s))
        return false;
    vkBindImageMemory(d, img, m, 0);
    auto vci = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vci.image = img;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(d, &vci, nullptr, view) != VK_SUCCESS)
        return false;
    VkImageView iv = *view;
    s.undo.push_back([iv] { vkDestroyImageView(vk().device, iv, nullptr); });
    return true;
}

// Records a layout change together with the wait that orders it: work in src_stage finishes before
// dst_stage starts, and the src_access writes become visible to dst_access. It covers one level
// and one layer, which is all that image_2d creates.
void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = src_access;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Looks the shader up by name and wraps its SPIR-V. On failure it writes *error itself and returns
// a null handle, which the caller has to test.
VkShaderModule module_of(const char *name, VkScope &s, std::string *error) {
    const EmbeddedShader *e = video_shader(name);
    if (!e) {
        *error = std::string("no shader ") + name;
        return VK_NULL_HANDLE;
    }
    auto mci = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // This size is in bytes although pCode points to 32-bit words, so it must be a multiple of 4
    // and the embedded data must be aligned for such words.
    mci.codeSize = e->spirv_size;
    mci.pCode = reinterpret_cast<const uint32_t *>(e->spirv);
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(vk().device, &mci, nullptr, &m) != VK_SUCCESS) {
        *error = std::string("shader module ") + name;
        return VK_NULL_HANDLE;
    }
    s.undo.push_back([m] { vkDestroyShaderModule(vk().device, m, nullptr); });
    return m;
}

class Lavapipe : public ShaderDevice {
public:
    const char *name() const override { return "lavapipe"; }
    std::string unavailable() override { return vk().why; }
    PassImage run(const PassRun &run, std::string *error) override;
};

// Builds every object for a single pass, records and submits one command buffer, waits for it and
// copies the result out. Nothing is cached between calls but the device, its queue and the pool.
// Each failure returns an empty image, and the scope cleans up on every path.
PassImage Lavapipe::run(const PassRun &r, std::string *error) {
    VkBase &v = vk();
    if (!v.why.empty()) {
        *error = v.why;
        return {};
    }
    VkDevice d = v.device;
    // Declared before the objects it will own, so it outlives the vectors of handles below and is
    // unwound at whichever return is taken.
    VkScope s;
    auto fail = [&](const char *what) {
        *error = std::string("lavapipe: ") + what;
        return PassImage{};
    };
    const size_t n = r.inputs.size();

    // Inputs: staged in host buffers, copied into sampled images.
    std::vector<VkImage> images(n);
    std::vector<VkImageView> views(n);
    std::vector<VkBuffer> staging(n);
    std::vector<VkSampler> samplers(n);
    for (size_t i = 0; i < n; ++i) {
        const PassImage &in = r.inputs[i];
        VkFormat f = in.is_float ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
        if (!image_2d(in.width, in.height, f, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                      &images[i], &views[i], s))
            return fail("input image");
        // This many bytes are read from the input's vector, so the vector must hold at least width
        // x height texels of its kind.
        size_t size = static_cast<size_t>(in.width) * in.height * texel_bytes(in.is_float);
        void *p = host_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging[i], s);
        if (!p)
            return fail("staging buffer");
        std::memcpy(p, image_data(in), size);
        auto sci = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        // Byte inputs are filtered linearly and float inputs are read as single texels. gl_pass
        // makes the same choice, along with the same clamping at the edges; a change on one side
        // only would make the two devices differ.
        sci.magFilter = sci.minFilter = in.is_float ? VK_FILTER_NEAREST : VK_FILTER_LINEAR;
        sci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        if (vkCreateSampler(d, &sci, nullptr, &samplers[i]) != VK_SUCCESS)
            return fail("sampler");
        VkSampler smp = samplers[i];
        s.undo.push_back([smp] { vkDestroySampler(vk().device, smp, nullptr); });
    }

    // The target and the buffer it is read back into.
    VkFormat target_format = r.float_target ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
    VkImage target;
    VkImageView target_view;
    if (!image_2d(r.width, r.height, target_format,
                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, &target, &target_view, s))
        return fail("target image");
    // For a 4 x 4 target this is 64 bytes, or 256 when the target is float.
    size_t out_size = static_cast<size_t>(r.width) * r.height * texel_bytes(r.float_target);
    VkBuffer readback;
    void *out_map = host_buffer(out_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &readback, s);
    if (!out_map)
        return fail("read-back buffer");

    // Descriptors: one combined image sampler per input.
    std::vector<VkDescriptorSetLayoutBinding> bindings(n);
    // Input i goes to binding i of set 0 and is visible to the fragment stage only, so the order
    // of r.inputs must follow the binding numbers in the shader.
    for (size_t i = 0; i < n; ++i)
        bindings[i] = {static_cast<uint32_t>(i), VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                       VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    // Made even with no inputs, because the pipeline layout below always names one set layout; it
    // is then simply empty.
    auto lci = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    lci.bindingCount = static_cast<uint32_t>(n);
    lci.pBindings = bindings.data();
    VkDescriptorSetLayout set_layout;
    if (vkCreateDescriptorSetLayout(d, &lci, nullptr, &set_layout) != VK_SUCCESS)
        return fail("set layout");
    s.undo.push_back([set_layout] { vkDestroyDescriptorSetLayout(vk().device, set_layout, nullptr); });
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Without inputs there is nothing to allocate or write, and `set` stays null. The bind call
    // further down is skipped on the same condition.
    if (n) {
        VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, static_cast<uint32_t>(n)};
        auto dpci = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        dpci.maxSets = 1;
        dpci.poolSizeCount = 1;
        dpci.pPoolSizes = &ps;
        VkDescriptorPool dpool;
        if (vkCreateDescriptorPool(d, &dpci, nullptr, &dpool) != VK_SUCCESS)
            return fail("descriptor pool");
        s.undo.push_back([dpool] { vkDestroyDescriptorPool(vk().device, dpool, nullptr); });
        auto dai = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        dai.descriptorPool = dpool;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &set_layout;
        if (vkAllocateDescriptorSets(d, &dai, &set) != VK_SUCCESS)
            return fail("descriptor set");
        // Both vectors get their full size at once: each write points into `infos`, and those
        // addresses must hold until vkUpdateDescriptorSets has read them.
        std::vector<VkDescriptorImageInfo> infos(n);
        std::vector<VkWriteDescriptorSet> writes(n);
        for (size_t i = 0; i < n; ++i) {
            infos[i] = {samplers[i], views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            writes[i] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
            writes[i].dstSet = set;
            writes[i].dstBinding = static_cast<uint32_t>(i);
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            writes[i].pImageInfo = &infos[i];
        }
        vkUpdateDescriptorSets(d, static_cast<uint32_t>(n), writes.data(), 0, nullptr);
    }
    // The constant block travels as push constants seen by both stages. Its size must be a
    // multiple of 4 and within the device's limit, of which Vulkan guarantees 128 bytes.
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                              static_cast<uint32_t>(r.block.size())};
    auto plci = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    plci.setLayoutCount = 1;
    plci.pSetLayouts = &set_layout;
    // A range of size zero is not allowed, so an empty block declares no range at all, and the
    // push is left out too.
    plci.pushConstantRangeCount = r.block.empty() ? 0 : 1;
    plci.pPushConstantRanges = &range;
    VkPipelineLayout layout;
    if (vkCreatePipelineLayout(d, &plci, nullptr, &layout) != VK_SUCCESS)
        return fail("pipeline layout");
    s.undo.push_back([layout] { vkDestroyPipelineLayout(vk().device, layout, nullptr); });

    // One subpass; the target ends ready to be copied out.
    VkAttachmentDescription att{};
    att.format = target_format;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The old contents may be thrown away, since the load operation clears the target anyway.
    att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The render pass makes this layout change itself when it ends, which is why no image barrier
    // stands before the copy to the read-back buffer.
    att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Index 0 among the attachments, and also the slot that the fragment shader's output at
    // location 0 writes to.
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency deps[2] = {};
    // Holds the change from the undefined layout back until the colour output stage, so it comes
    // before the clear. There are no earlier writes to make visible, hence no source access mask.
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // Makes the colour writes visible to the transfer that follows. Without it the copy could read
    // the target before the draw's results have arrived.
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    auto rpci = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    rpci.attachmentCount = 1;
    rpci.pAttachments = &att;
    rpci.subpassCount = 1;
    rpci.pSubpasses = &sub;
    rpci.dependencyCount = 2;
    rpci.pDependencies = deps;
    VkRenderPass pass;
    if (vkCreateRenderPass(d, &rpci, nullptr, &pass) != VK_SUCCESS)
        return fail("render pass");
    s.undo.push_back([pass] { vkDestroyRenderPass(vk().device, pass, nullptr); });
    auto fci = vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fci.renderPass = pass;
    fci.attachmentCount = 1;
    fci.pAttachments = &target_view;
    fci.width = static_cast<uint32_t>(r.width);
    fci.height = static_cast<uint32_t>(r.height);
    fci.layers = 1;
    VkFramebuffer fb;
    if (vkCreateFramebuffer(d, &fci, nullptr, &fb) != VK_SUCCESS)
        return fail("framebuffer");
    s.undo.push_back([fb] { vkDestroyFramebuffer(vk().device, fb, nullptr); });

    // module_of has already put its own message in *error, so the return below does not go through
    // `fail`, which would overwrite it.
    VkShaderModule vs = module_of(r.vertex, s, error), fs = module_of(r.fragment, s, error);
    if (!vs || !fs)
        return {};
    VkPipelineShaderStageCreateInfo stages[2] = {
        vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
        vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    // Given to the fragment shader as specialization constant 0, four bytes at offset 0. The value
    // -1 means "keep the shader's default" and so cannot itself be passed on. The OpenGL pass does
    // not read this field.
    const int32_t constant = r.fragment_constant;
    const VkSpecializationMapEntry entry{0, 0, sizeof constant};
    const VkSpecializationInfo special{1, &entry, sizeof constant, &constant};
    if (r.fragment_constant != -1)
        stages[1].pSpecializationInfo = &special;
    // Left without bindings or attributes: the vertex shader has to work out its four corners from
    // the vertex index alone.
    auto vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    auto vp = vk_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, the winding of the strip does not matter.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    auto ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    // A zero mask would drop every write, so all four channels are named. Blending stays off, and
    // the shader's output lands in the target as it is, alpha included.
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    auto cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    // Viewport and scissor are set while recording, so the state above gives only their counts.
    VkDynamicState dyn_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dyn = vk_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dyn.dynamicStateCount = 2;
    dyn.pDynamicStates = dyn_states;
    auto gci = vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    gci.stageCount = 2;
    gci.pStages = stages;
    gci.pVertexInputState = &vi;
    gci.pInputAssemblyState = &ia;
    gci.pViewportState = &vp;
    gci.pRasterizationState = &rs;
    gci.pMultisampleState = &ms;
    gci.pColorBlendState = &cb;
    gci.pDynamicState = &dyn;
    gci.layout = layout;
    gci.renderPass = pass;
    VkPipeline pipeline;
    if (vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &gci, nullptr, &pipeline) != VK_SUCCESS)
        return fail("pipeline");
    s.undo.push_back([pipeline] { vkDestroyPipeline(vk().device, pipeline, nullptr); });

    auto cai = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cai.commandPool = v.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    if (vkAllocateCommandBuffers(d, &cai, &cmd) != VK_SUCCESS)
        return fail("command buffer");
    // Pushed after the pipeline, layout and images, so the command buffer is freed before anything
    // it refers to.
    s.undo.push_back([cmd] { vkFreeCommandBuffers(vk().device, vk().pool, 1, &cmd); });
    auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cmd, &bi);
    for (size_t i = 0; i < n; ++i) {
        // Starting from the undefined layout discards the image's contents, which is fine as the
        // copy below fills every texel. There is nothing earlier to wait for, hence the empty
        // source access and the top of the pipe.
        image_barrier(cmd, images[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
        // The row length and image height stay zero, which means rows packed without gaps, just as
        // the memcpy laid them out.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {static_cast<uint32_t>(r.inputs[i].width), static_cast<uint32_t>(r.inputs[i].height), 1};
        vkCmdCopyBufferToImage(cmd, staging[i], images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // Moves the image to the layout named in its descriptor and makes the copied texels
        // visible before the fragment shader samples them.
        image_barrier(cmd, images[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    // All zero, so pixels that the draw does not cover read back as transparent black, as with the
    // OpenGL pass's clear colour.
    VkClearValue clear{};
    auto rbi = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rbi.renderPass = pass;
    rbi.framebuffer = fb;
    rbi.renderArea.extent = {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    rbi.clearValueCount = 1;
    rbi.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The height is positive, so clip-space y = -1 falls on row 0, the first row copied out.
    // OpenGL also puts y = -1 on its row 0, and glReadPixels returns that row first, so the two
    // results line up without a flip.
    VkViewport viewport{0, 0, static_cast<float>(r.width), static_cast<float>(r.height), 0, 1};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &rbi.renderArea);
    if (n)
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
    if (!r.block.empty())
        vkCmdPushConstants(cmd, layout, range.stageFlags, 0, range.size, r.block.data());
    vkCmdDraw(cmd, 4, 1, 0, 0);
    vkCmdEndRenderPass(cmd);
    VkBufferImageCopy out{};
    out.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    out.imageExtent = {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), 1};
    vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &out);
    // Waiting on the fence does not by itself make the transfer's writes visible to the CPU; this
    // barrier to the host stage does, and it must come after the copy.
    auto host = vk_struct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    host.srcQueueFamilyIndex = host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    host.buffer = readback;
    host.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &host, 0,
                         nullptr);
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS)
        return fail("recording");
    auto fence_info = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence;
    vkCreateFence(d, &fence_info, nullptr, &fence);
    s.undo.push_back([fence] { vkDestroyFence(vk().device, fence, nullptr); });
    auto si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    if (vkQueueSubmit(v.queue, 1, &si, fence) != VK_SUCCESS)
        return fail("submit");
    // The limit is in nanoseconds, ten seconds in all, so a hung pass becomes a failed test and
    // not a stuck one.
    if (vkWaitForFences(d, 1, &fence, VK_TRUE, 10'000'000'000ull) != VK_SUCCESS)
        return fail("the pass did not finish");

    // The pixels are copied out of the mapped buffer because that mapping ends when the scope
    // unwinds on return.
    PassImage result;
    result.width = r.width;
    result.height = r.height;
    result.is_float = r.float_target;
    if (r.float_target) {
        // The size is counted in bytes and the vector in floats: 256 bytes of a 4 x 4 target make
        // 64 floats, four for each pixel.
        result.floats.resize(out_size / 4);
        std::memcpy(result.floats.data(), out_map, out_size);
    } else {
        result.bytes.resize(out_size);
        std::memcpy(result.bytes.data(), out_map, out_size);
    }
    return result;
}

// ---- llvmpipe through EGL ----

// The presenter's table of entry points, a copy of its own loaded through
// EGL for this context.
using GlTable = GlFunctions;

// The context's own thread: jobs go in one at a time and the caller waits.
struct EglThread {
    EglInfo info;
    GlTable gl{};
    std::mutex lock;
    std::condition_variable cv;
    // Points at the caller's own function object, which stays alive because run() does not return
    // before this is null again.
    const std::function<void()> *job = nullptr;
    // `started` means that the attempt to make a context is over, whether or not it worked;
    // info.ok tells which. `busy` marks a caller as owning the job slot.
    bool started = false, busy = false;

    // Runs on the context's thread, as eglBindAPI and eglMakeCurrent take effect only for the
    // thread that calls them. A failure leaves info.why set and info.ok untouched.
    void start_context() {
        EGLDisplay dpy = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) || !eglBindAPI(EGL_OPENGL_API)) {
            info.why = "no surfaceless EGL display";
            return;
        }
        // The newest core context, as the presenter asks for.
        static const int kVersions[][2] = {{4, 6}, {4, 5}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}};
        EGLContext ctx = EGL_NO_CONTEXT;
        // Tried from newest to oldest, keeping the first that the driver grants. A driver that
        // stops at 4.5 refuses 4.6 and gets 4.5; when even 3.3 is refused, ctx ends as
        // EGL_NO_CONTEXT.
        for (const auto &ver : kVersions) {
            const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, ver[0], EGL_CONTEXT_MINOR_VERSION, ver[1],
                                    EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
            // Neither a config nor a surface is given, so the context has no default framebuffer
            // to draw to, and jobs must bind a framebuffer object of their own.
            ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
            if (ctx != EGL_NO_CONTEXT)
                break;
        }
        if (ctx == EGL_NO_CONTEXT || !eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
            info.why = "no OpenGL 3.3 core context through EGL";
            return;
        }
        bool all = true;
// Fills one table entry and remembers whether any lookup came back null. The assignment stands
// before the test, so the remaining entries are still looked up after a miss, but a single miss
// makes the whole context unusable.
#define KDTEST_GL_LOAD(type, name) \
    gl.name = reinterpret_cast<type>(eglGetProcAddress(#name)); \
    all = all && gl.name;
        KORDYN_GL_FUNCTIONS(KDTEST_GL_LOAD)
#undef KDTEST_GL_LOAD
        if (!all) {
            info.why = "OpenGL entry points missing";
            return;
        }
        GLint ma = 0, mi = 0;
        gl.glGetIntegerv(GL_MAJOR_VERSION, &ma);
        gl.glGetIntegerv(GL_MINOR_VERSION, &mi);
        // Two digits in one number, so 4.5 becomes 45 and 3.3 becomes 33. It is asked of the
        // context because a driver may grant a later version than the one requested.
        info.version = ma * 10 + mi;
        info.ok = true;
    }

    // Takes the lock only after the context attempt, then reports `started` even when that failed,
    // since callers would otherwise wait for ever.
    void loop() {
        start_context();
        std::unique_lock<std::mutex> hold(lock);
        started = true;
        cv.notify_all();
        for (;;) {
            cv.wait(hold, [this] { return job != nullptr; });
            const std::function<void()> *j = job;
            // The job runs without the lock, so it can call egl_info(), which takes the same lock,
            // without blocking itself.
            hold.unlock();
            (*j)();
            hold.lock();
            // Clearing the pointer is the signal that the job is done; the caller in run() waits
            // for exactly this.
            job = nullptr;
            cv.notify_all();
        }
    }

    // Hands one job over and returns when it has finished. Without a working context it returns
    // without calling fn at all and reports nothing, so callers that need to know look at
    // egl_info() first.
    void run(const std::function<void()> &fn) {
        std::unique_lock<std::mutex> hold(lock);
        cv.wait(hold, [this] { return started && !busy; });
        if (!info.ok)
            return;
        // Kept set until this caller has seen its job end. With `job` alone, a second caller could
        // fill the slot between the clearing and the first one's wake-up, and the first would then
        // wait for somebody else's job.
        busy = true;
        job = &fn;
        // Everyone is woken because the context's thread, callers waiting for their job and
        // callers waiting for a turn share one condition variable; each checks its own condition
        // again.
        cv.notify_all();
        cv.wait(hold, [this] { return job == nullptr; });
        busy = false;
        cv.notify_all();
    }
};

// Made once and never destroyed: its thread waits for jobs until the end.
EglThread &egl() {
    // The detached thread uses this object for the rest of the process, so it is put on the heap
    // and not deleted. A function-local static is initialised once even when several threads
    // arrive together, so there is only one such thread.
    static EglThread &t = [] () -> EglThread & {
        EglThread *e = new EglThread;
        std::thread([e] { e->loop(); }).detach();
        return *e;
    }();
    return t;
}

// The three strings the OpenGL presenter gives a stage: its version line,
// the OpenGL spellings, then the source after its own version line.
GLuint compile(const GlTable &gl, GLenum type, const std::string &version, const char *name, std::string *error) {
    const EmbeddedShader *e = video_shader(name);
    if (!e) {
        *error = std::string("no shader ") + name;
        return 0;
    }
    const char *body = std::strchr(e->text, '\n');
    const char *parts[3] = {version.c_str(), "\n#define VARYING(n)\n#define gl_VertexIndex gl_VertexID\n#line 2\n",
                            body ? body + 1 : e->text};
    GLuint sh = gl.glCreateShader(type);
    gl.glShaderSource(sh, 3, parts, nullptr);
    gl.glCompileShader(sh);
    GLint ok = 0;
    gl.glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048] = {};
        gl.glGetShaderInfoLog(sh, sizeof log, nullptr, log);
        *error = std::string("llvmpipe: ") + name + ": " + log;
        gl.glDeleteShader(sh);
        return 0;
    }
    return sh;
}

// Must run on the context's thread. It mirrors Lavapipe::run: the same inputs, filtering, strip
// and cleared target, with the constant block in a uniform buffer in place of push constants. The
// context lives on after the pass, so the objects are deleted by hand on each way out.
PassImage gl_pass(const GlTable &gl, const PassRun &r, std::string *error) {
    GLuint vs = compile(gl, GL_VERTEX_SHADER, r.gl_version, r.vertex, error);
    // Skipped after a failed vertex shader, so *error keeps the message about that one.
    GLuint fs = vs ? compile(gl, GL_FRAGMENT_SHADER, r.gl_version, r.fragment, error) : 0;
    if (!fs) {
        if (vs)
            gl.glDeleteShader(vs);
        return {};
    }
    GLuint prog = gl.glCreateProgram();
    gl.glAttachShader(prog, vs);
    gl.glAttachShader(prog, fs);
    gl.glLinkProgram(prog);
    // While attached, a shader is only marked for deletion, and it goes when the program does.
    // Doing this before the link check covers the failing path as well.
    gl.glDeleteShader(vs);
    gl.glDeleteShader(fs);
    GLint ok = 0;
    gl.glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048] = {};
        gl.glGetProgramInfoLog(prog, sizeof log, nullptr, log);
        *error = std::string("llvmpipe: link: ") + log;
        gl.glDeleteProgram(prog);
        return {};
    }
    // glUniform1i below sets uniforms of the program in use, so this has to come before the inputs
    // are set up.
    gl.glUseProgram(prog);
    // The index is invalid when the program has no active block of this name, as with a shader
    // that takes no constants; the buffer bound to point 0 is then just not read.
    GLuint block_index = gl.glGetUniformBlockIndex(prog, "P");
    if (block_index != GL_INVALID_INDEX)
        gl.glUniformBlockBinding(prog, block_index, 0);
    const size_t n = r.inputs.size();
    // One name more than there are inputs: the last texture is the render target, which also keeps
    // the vector from being empty.
    std::vector<GLuint> tex(n + 1);
    gl.glGenTextures(static_cast<GLsizei>(n + 1), tex.data());
    // Rows are packed without padding in both directions. This state belongs to the context and
    // outlasts a job, so it is set for each pass and not taken for granted.
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    for (size_t i = 0; i < n; ++i) {
        const PassImage &in = r.inputs[i];
        gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        gl.glBindTexture(GL_TEXTURE_2D, tex[i]);
        gl.glTexImage2D(GL_TEXTURE_2D, 0, in.is_float ? GL_RGBA32F : GL_RGBA8, in.width, in.height, 0, GL_RGBA,
                        in.is_float ? GL_FLOAT : GL_UNSIGNED_BYTE, image_data(in));
        GLint filter = in.is_float ? GL_NEAREST : GL_LINEAR;
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Only level 0 exists; limiting the range to it makes the texture complete without
        // mipmaps.
        gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        // Texture unit i is tied to a sampler by name, where Vulkan goes by binding number. Inputs
        // beyond the list of names are bound but not assigned to a sampler, and a name that the
        // shader does not use has location -1, which OpenGL ignores.
        if (i < r.samplers.size())
            gl.glUniform1i(gl.glGetUniformLocation(prog, r.samplers[i].c_str()), static_cast<GLint>(i));
    }
    GLuint ubo = 0, fbo = 0, vao = 0;
    gl.glGenBuffers(1, &ubo);
    gl.glBindBuffer(GL_UNIFORM_BUFFER, ubo);
    gl.glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(r.block.size()), r.block.data(), GL_STREAM_DRAW);
    gl.glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo);
    GLuint target = tex[n];
    // The target takes the first unit after the inputs, so binding it does not push one of them
    // out. With two inputs on units 0 and 1, it goes to unit 2.
    gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(n));
    gl.glBindTexture(GL_TEXTURE_2D, target);
    gl.glTexImage2D(GL_TEXTURE_2D, 0, r.float_target ? GL_RGBA32F : GL_RGBA8, r.width, r.height, 0, GL_RGBA,
                    r.float_target ? GL_FLOAT : GL_UNSIGNED_BYTE, nullptr);
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    gl.glGenFramebuffers(1, &fbo);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    PassImage out;
    if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        *error = "llvmpipe: target framebuffer incomplete";
    } else {
        // A core profile refuses to draw without a vertex array bound, even though this draw reads
        // no attributes.
        gl.glGenVertexArrays(1, &vao);
        gl.glBindVertexArray(vao);
        // Other users of the context may have left these on.
        for (GLenum cap : {GL_BLEND, GL_RASTERIZER_DISCARD, GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST,
                           GL_CULL_FACE})
            gl.glDisable(cap);
        // Also context state that another job may have changed, so it is set to the target's size
        // each time.
        gl.glViewport(0, 0, r.width, r.height);
        gl.glClearColor(0, 0, 0, 0);
        // Comes after the switches above are off, because the scissor test limits a clear and
        // rasterizer discard drops it altogether.
        gl.glClear(GL_COLOR_BUFFER_BIT);
        gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        out.width = r.width;
        out.height = r.height;
        out.is_float = r.float_target;
        // Counts channels, not texels: four for each pixel, which is the number of floats or of
        // bytes to read.
        size_t texels = static_cast<size_t>(r.width) * r.height * 4;
        if (r.float_target) {
            out.floats.resize(texels);
            gl.glReadPixels(0, 0, r.width, r.height, GL_RGBA, GL_FLOAT, out.floats.data());
        } else {
            out.bytes.resize(texels);
            gl.glReadPixels(0, 0, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE, out.bytes.data());
        }
        // OpenGL keeps an error until it is asked for, so this single check covers all the calls
        // above, and an error left unread by an earlier job shows up here as well. The pixels are
        // then dropped, so that a caller does not compare a doubtful picture.
        if (GLenum e = gl.glGetError()) {
            char line[64];
            std::snprintf(line, sizeof line, "llvmpipe: OpenGL error %#x", e);
            *error = line;
            out = {};
        }
        gl.glBindVertexArray(0);
        gl.glDeleteVertexArrays(1, &vao);
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glDeleteFramebuffers(1, &fbo);
    gl.glDeleteBuffers(1, &ubo);
    // Deleting a bound texture also unbinds it from its unit, so neither the inputs nor the target
    // stay behind for the next job.
    gl.glDeleteTextures(static_cast<GLsizei>(n + 1), tex.data());
    gl.glUseProgram(0);
    gl.glDeleteProgram(prog);
    return out;
}

class Llvmpipe : public ShaderDevice {
public:
    const char *name() const override { return "llvmpipe"; }
    std::string unavailable() override { return egl_info().why; }
    PassImage run(const PassRun &r, std::string *error) override {
        // Checked here because egl().run would return without running the job, leaving an empty
        // image and no reason in *error.
        if (!egl_info().ok) {
            *error = egl_info().why;
            return {};
        }
        PassImage out;
        // The lambda refers to locals of this thread although it runs on the other one; that works
        // because the call returns only when the job is done.
        egl_run([&] { out = gl_pass(egl().gl, r, error); });
        return out;
    }
};

} // namespace

ShaderDevice &lavapipe() {
    static Lavapipe d;
    return d;
}

ShaderDevice &llvmpipe() {
    static Llvmpipe d;
    return d;
}

// Null when setup ended before a device was created. The device belongs to the process-wide setup,
// so callers must not destroy it.
VkDevice lavapipe_device() { return vk().device; }

// The first call starts the context's thread, and each call waits until its attempt is over. The
// reference can be read after the lock is released, since the thread does not write `info` again
// once `started` is set.
const EglInfo &egl_info() {
    EglThread &e = egl();
    std::unique_lock<std::mutex> hold(e.lock);
    e.cv.wait(hold, [&e] { return e.started; });
    return e.info;
}

// For tests that bring their own OpenGL work. The job shares the context with gl_pass, so bindings
// and pixel-store settings it changes stay changed for later jobs.
void egl_run(const std::function<void()> &fn) { egl().run(fn); }

// Only looks the address up. A function of the context must then be called from inside an egl_run
// job, the one place where that context is current.
void *egl_proc(const char *name) { return reinterpret_cast<void *>(eglGetProcAddress(name)); }

} // namespace kdtest
