// The presenter's decisions as pure functions over what the driver reported:
// which device, which mode, which formats, which present mode, which size.
#include "video/video_vk_internal.h"

#include <cctype>
#include <cstdio>
#include <cstring>


namespace {

// Decides how the Vulkan presenter runs from reported driver facts and settings, without making a
// Vulkan call. The functions keep no state: each takes records or lists and returns a choice, and
// some also write a log line or text for the caller. Device choice ranks by kind unless an
// override names one, and the mode decision settles between dynamic rendering, render passes and a
// try at OpenGL. The rest picks surface formats, HDR, the present mode and the size of one eye's
// picture.
const char *kind_text(VkPhysicalDeviceType t) {
    switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return "software";
    default: return "other";
    }
}

// Higher wins in video_choose_device. Software scores 0, still above the -1 of a device that
// cannot present, so it is taken when nothing else is there. A virtual GPU ranks on its own here
// although kind_text calls it "other".
int kind_score(VkPhysicalDeviceType t) {
    switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 0;
    default: return 1;
    }
}

bool contains_folded(const char *hay, const char *needle) {
    size_t n = std::strlen(needle);
    for (const char *p = hay; *p; ++p) {
        size_t i = 0;
        // The p[i] test stops at the end of hay, and the casts matter because tolower is undefined
        // for negative char values, which names with non-ASCII bytes can hold.
        while (i < n && p[i] &&
               std::tolower(static_cast<unsigned char>(p[i])) == std::tolower(static_cast<unsigned char>(needle[i])))
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

bool all_digits(const char *s) {
    if (!*s)
        return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Vulkan packs a version as 7 bits of major from bit 22 and 10 bits of minor from bit 12; the mask
// drops the variant bits above the major.
uint32_t api_major(uint32_t v) { return (v >> 22) & 0x7F; }
uint32_t api_minor(uint32_t v) { return (v >> 12) & 0x3FF; }

} // namespace

// Returns the index of the highest score, or -1 when no device can present. An override of digits
// only is an index, other text a case-blind part of the name. An override that matches nothing
// leaves the ranking by kind in force.
int video_choose_device(const VkDeviceRecord *devices, uint32_t count, const char *override_text) {
    bool use_override = override_text && override_text[0];
    bool by_index = use_override && all_digits(override_text);
    // Stops growing once past 32 bits, so a very long number cannot wrap round to a real index.
    uint64_t wanted = 0;
    for (const char *p = override_text; by_index && *p; ++p)
        wanted = wanted > 0xFFFFFFFFull ? wanted : wanted * 10 + static_cast<uint64_t>(*p - '0');
    int best = -1, best_score = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const VkDeviceRecord &d = devices[i];
        // The override is applied only to scores of 0 and up, so it cannot select a device that is
        // unable to show the window.
        int score = d.family < 0 ? -1 : kind_score(d.type);
        if (score >= 0 && use_override) {
            bool named = by_index ? wanted == i : contains_folded(d.name, override_text);
            // Above the best kind score of 4: with a discrete device 0 and an integrated device 1,
            // the override "1" gives 4 against 10, and device 1 is taken.
            if (named)
                score = 10;
        }
        // Strictly greater, so the first of equal devices wins, and a score of -1 never replaces
        // the starting best.
        if (score > best_score) {
            best_score = score;
            best = static_cast<int>(i);
        }
        if (count >= 2)
            std::fprintf(stderr, "video: Vulkan device %u of %u: %s (%s)%s\n", i, count, d.name, kind_text(d.type),
                         d.family < 0 ? ", cannot show the window" : "");
    }
    if (best_score < 0) {
        std::fprintf(stderr, "video: no Vulkan device can present to the window\n");
        return -1;
    }
    return best;
}

uint32_t video_driver_id(const VkDeviceRecord &d) {
    // An id the driver reported wins; the vendor is only a substitute for two vendors, and 0 means
    // unknown.
    if (d.driver_id)
        return d.driver_id;
    if (d.vendor_id == 0x13B5)
        return VK_DRIVER_ID_ARM_PROPRIETARY;
    if (d.vendor_id == 0x5143)
        return VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
    return 0;
}

void video_driver_version_text(uint32_t vendor, uint32_t v, char *out, size_t size) {
    // This vendor packs 10 bits of major and 8 of minor, so 535 << 22 | 54 << 14 reads "535.54".
    // Other drivers are read with Vulkan's own 10, 10 and 12 bit split.
    if (vendor == 0x10DE)
        std::snprintf(out, size, "%u.%02u", v >> 22, (v >> 14) & 0xFF);
    else
        std::snprintf(out, size, "%u.%u.%u", v >> 22, (v >> 12) & 0x3FF, v & 0xFFF);
}

void video_bar_suffix(const VkDeviceRecord &d, char *out, size_t size) {
    out[0] = '\0';
    if (d.type != VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        return;
    uint64_t bar = d.host_visible_local_heap;
    // The limit lies just above the usual 256 MB window: a heap of 256 MB reads as off, one of 8
    // GB as on. Other kinds of device get an empty suffix.
    if (bar > 300ull * 1024 * 1024)
        std::snprintf(out, size, ", Resizable BAR on (%.1f GB)", static_cast<double>(bar) / (1024.0 * 1024 * 1024));
    else if (bar > 0)
        std::snprintf(out, size, ", Resizable BAR off (%.0f MB)", static_cast<double>(bar) / (1024.0 * 1024));
    else
        std::snprintf(out, size, ", no graphics memory the processor writes");
}

void video_device_summary(const VkDeviceRecord &d, char *out, size_t size) {
    char version[32], suffix[96];
    video_driver_version_text(d.vendor_id, d.driver_version, version, sizeof version);
    video_bar_suffix(d, suffix, sizeof suffix);
    std::snprintf(out, size, "video: Vulkan device %s (%s, %.1f GB of graphics memory, driver %s%s)\n", d.name,
                  kind_text(d.type), static_cast<double>(d.device_local_bytes) / (1024.0 * 1024 * 1024), version,
                  suffix);
}

// Tries the 1.3 mode first, then render passes on Vulkan 1.1, and fills line with the text for the
// log unless 1.3 was taken. vk11_forced rules out both the 1.3 mode and the try at OpenGL;
// no_vulkan_13 rules out both Vulkan modes.
VkModeDecision video_decide_mode(const VkModeInput &in) {
    VkModeDecision m{};
    const uint32_t v11 = VK_API_VERSION_1_1, v13 = VK_API_VERSION_1_3;
    uint32_t major = api_major(in.device_api), minor = api_minor(in.device_api);
    if (in.device_api >= v13 && in.instance_api >= v11 && in.features2_found && !in.vk11_forced &&
        in.dynamic_rendering && in.demote && !in.no_vulkan_13) {
        m.vk13_mode = 1;
        m.renderer_allowed = 1;
        return m;
    }
    bool second = in.instance_api >= v11 && in.device_api >= v11 && !in.no_vulkan_13;
    if (second)
        m.render_pass_mode = 1, m.renderer_allowed = 1;
    // The render pass flags set above stay set beside try_opengl. A 1.1 device with fallback on
    // thus returns render_pass_mode, renderer_allowed and try_opengl all 1, with the reason
    // "Vulkan 1.1, without 1.3".
    if (in.fallback && !in.vk11_forced) {
        m.try_opengl = 1;
        std::snprintf(m.line, sizeof m.line,
                      "video: Vulkan %u.%u without 1.3's dynamic rendering (%d) and demote to helper (%d): trying "
                      "OpenGL\n",
                      major, minor, in.dynamic_rendering, in.demote);
        std::snprintf(m.reason, sizeof m.reason, "Vulkan %u.%u, without 1.3", major, minor);
        return m;
    }
    if (second)
        std::snprintf(m.line, sizeof m.line,
                      "video: Vulkan %u.%u without 1.3's dynamic rendering (%d) and demote to helper (%d): the "
                      "Vulkan 1.1 mode (render passes; push descriptors %s)\n",
                      major, minor, in.dynamic_rendering, in.demote, in.push_offered ? "yes" : "no");
    else
        std::snprintf(m.line, sizeof m.line,
                      "video: no Vulkan 1.3 dynamic rendering: hardware PICA renderer and GPU presenter unavailable "
                      "(Vulkan %u.%u, dynamic rendering %d, demote to helper %d)\n",
                      major, minor, in.dynamic_rendering, in.demote);
    return m;
}

// The order of the tests decides which reason is reported when several apply. A gpl_env of 0 turns
// libraries off, a negative one leaves it to the driver, and a positive one turns them on for any
// driver that passed the first two tests.
int video_choose_pipeline_libraries(int both_offered, int feature, int fast_linking, long long gpl_env,
                                    uint32_t driver_id, const char **text) {
    if (!both_offered || !feature) {
        *text = "no (not offered)";
        return 0;
    }
    if (!fast_linking) {
        *text = "no (no fast linking)";
        return 0;
    }
    if (gpl_env == 0) {
        *text = "no (TRV_VK_GPL=0)";
        return 0;
    }
    if (gpl_env < 0 && driver_id != VK_DRIVER_ID_MESA_RADV) {
        *text = "no (whole pipelines with this driver)";
        return 0;
    }
    *text = "yes";
    return 1;
}

SurfaceChoice video_pick_surface_formats(const VkSurfaceFormatKHR *f, uint32_t count) {
    SurfaceChoice s{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, VK_FORMAT_UNDEFINED,
                    VK_FORMAT_UNDEFINED};
    if (count > 64)
        count = 64;
    if (count == 0)
        return s;
    // The first entry stands when the list has neither 8-bit UNORM format in the sRGB colour
    // space.
    s.format = f[0].format;
    s.color_space = f[0].colorSpace;
    bool rgba = false, bgra = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (f[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            rgba |= f[i].format == VK_FORMAT_R8G8B8A8_UNORM;
            bgra |= f[i].format == VK_FORMAT_B8G8R8A8_UNORM;
        }
        if (f[i].colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT &&
            (f[i].format == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f[i].format == VK_FORMAT_A2R10G10B10_UNORM_PACK32))
            s.hdr10 = f[i].format;
        if (f[i].colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT &&
            f[i].format == VK_FORMAT_R16G16B16A16_SFLOAT)
            s.scrgb = VK_FORMAT_R16G16B16A16_SFLOAT;
    }
    if (rgba)
        s.format = VK_FORMAT_R8G8B8A8_UNORM, s.color_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // Runs after the RGBA test and overwrites it, so BGRA wins when both are offered, whatever
    // their order in the list.
    if (bgra)
        s.format = VK_FORMAT_B8G8R8A8_UNORM, s.color_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    return s;
}

// Swaps an sRGB format for its UNORM twin, through which the hardware stores shader output without
// an sRGB encoding step.
VkFormat video_presenter_format_of(VkFormat f) {
    if (f == VK_FORMAT_B8G8R8A8_SRGB)
        return VK_FORMAT_B8G8R8A8_UNORM;
    if (f == VK_FORMAT_R8G8B8A8_SRGB)
        return VK_FORMAT_R8G8B8A8_UNORM;
    return f;
}

bool video_format_is_bgr(VkFormat f) { return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_B8G8R8A8_SRGB; }

int video_hdr_available(int colorspace_ext, const SurfaceChoice &s, int render_pass_mode) {
    bool offered = s.hdr10 != VK_FORMAT_UNDEFINED || s.scrgb != VK_FORMAT_UNDEFINED;
    // HDR needs the colour space extension and at least one HDR format, and is not offered in
    // render pass mode.
    return colorspace_ext && offered && !render_pass_mode ? 2 : 0;
}

// FIFO is the answer whenever nothing better is known, as Vulkan requires every surface to support
// it.
VkPresentModeKHR video_choose_present_mode(bool vsync, int frame_rate, int refresh, const VkPresentModeKHR *modes,
                                           uint32_t count) {
    if (vsync && frame_rate <= 60)
        return VK_PRESENT_MODE_FIFO_KHR;
    // The 1 allows for refresh rates rounded down: 120 frames on a display reported as 119 still
    // use FIFO, while 120 on 60 go on to look for mailbox.
    if (vsync && refresh > 0 && refresh + 1 >= frame_rate)
        return VK_PRESENT_MODE_FIFO_KHR;
    if (count > 16)
        count = 16;
    if (count == 0)
        return VK_PRESENT_MODE_FIFO_KHR;
    bool mailbox = false, immediate = false;
    for (uint32_t i = 0; i < count; ++i) {
        mailbox |= modes[i] == VK_PRESENT_MODE_MAILBOX_KHR;
        immediate |= modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR;
    }
    if (mailbox)
        return VK_PRESENT_MODE_MAILBOX_KHR;
    // Immediate can tear, so with vsync on a missing mailbox falls back to FIFO instead.
    if (vsync)
        return VK_PRESENT_MODE_FIFO_KHR;
    return immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR : VK_PRESENT_MODE_FIFO_KHR;
}

// Only mode 2 splits the window: each eye gets half the width, and half the height too when it
// would otherwise be taller than 4:3. 3840 x 1080 gives 1920 x 1080, not halved; 1920 x 1080 gives
// 960 x 540 with halved set.
void video_eye_size(int mode, uint32_t width, uint32_t height, uint32_t *ew, uint32_t *eh, int *halved) {
    *halved = 0;
    if (mode != 2) {
        *ew = width;
        *eh = height;
        return;
    }
    // A width of 0 or 1 still yields 1, so an eye never has zero width.
    uint32_t half = width < 2 ? 1 : width / 2;
    *ew = half;
    // Compares height / half with 3 / 4 in whole numbers, in 64 bits so that the products cannot
    // wrap. A height of 1 is left alone because halving it would give 0.
    if (height > 1 && static_cast<uint64_t>(height) * 4 > 3ull * half) {
        *eh = height / 2;
        *halved = 1;
    } else {
        *eh = height;
    }
}

const char *video_present_mode_name(VkPresentModeKHR m) {
    switch (m) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR: return "FIFO";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "FIFO relaxed";
    default: return "other";
    }
}

VkHdrMetadataEXT video_hdr_metadata(float peak, float paper) {
    VkHdrMetadataEXT md{};
    md.sType = VK_STRUCTURE_TYPE_HDR_METADATA_EXT;
    // The primaries are those of BT.2020 and the white point is D65, as CIE xy coordinates.
    md.displayPrimaryRed = {0.708f, 0.292f};
    md.displayPrimaryGreen = {0.170f, 0.797f};
    md.displayPrimaryBlue = {0.131f, 0.046f};
    md.whitePoint = {0.3127f, 0.3290f};
    md.maxLuminance = peak;
    md.minLuminance = 0;
    // Luminances are in nits; the display's peak also serves as the content's limit, and paper
    // white as the frame average.
    md.maxContentLightLevel = peak;
    md.maxFrameAverageLightLevel = paper;
    return md;
}
