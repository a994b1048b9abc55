// The presenter's decisions over plain records: device choice, driver texts,
// mode, formats, present modes and eye sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "video/video_vk_internal.h"

namespace {

// Builds a record with the fields the choice tests care about and zeroes the rest, so driver_id,
// vendor_id and the memory sizes read as 0 until a test sets them. A family of -1 marks a device
// that cannot present to the window. snprintf cuts a name that is too long and still terminates
// it.
VkDeviceRecord device(const char *name, VkPhysicalDeviceType type, int family) {
    VkDeviceRecord d{};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.type = type;
    d.family = family;
    return d;
}

// Runs the chooser over fixed device lists and checks both the index it returns and what it
// prints. An override may be an index or part of a name; one that matches nothing, or names a
// device that cannot present, falls back to the scored choice.
TEST(VkChoice, DeviceTable) {
    const VkDeviceRecord two[] = {device("Intel(R) UHD Graphics 770", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0),
                                  device("AMD Radeon RX 7800 XT", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0)};
    // The discrete device would win on type, but its family of -1 rules it out, so the software
    // device at index 0 is expected even when the override asks for the other.
    const VkDeviceRecord blind[] = {device("llvmpipe", VK_PHYSICAL_DEVICE_TYPE_CPU, 0),
                                    device("Headless Radeon", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, -1)};
    struct Case {
        const VkDeviceRecord *list;
        uint32_t count;
        const char *override_text;
        int chosen;
    } cases[] = {
        {two, 2, nullptr, 1},        // discrete beats integrated
        {two, 2, "", 1},             // empty is unset
        {two, 2, "0", 0},            // by index
        {two, 2, "1", 1},
        {two, 2, "uhd graph", 0},    // a name part in any case
        {two, 2, "RADEON", 1},
        {two, 2, "nvidia", 1},       // names nothing: the score decides
        {blind, 2, nullptr, 0},      // one that cannot present is never chosen
        {blind, 2, "1", 0},          // not even when named
        {blind, 2, "headless", 0},
        {blind + 1, 1, nullptr, -1}, // none can present
    };
    for (const Case &c : cases) {
        // A null override cannot go into a std::string, so it is traced as "(unset)"; the empty
        // override is a row of its own.
        SCOPED_TRACE(std::string(c.override_text ? c.override_text : "(unset)") + " " + std::to_string(c.count));
        // The capture has to surround the call, as the device list and the failure message are
        // read from stderr.
        testing::internal::CaptureStderr();
        int r = video_choose_device(c.list, c.count, c.override_text);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.chosen);
        // The one-device row points at blind + 1, so it fails this test by pointer as well as by
        // count. The list is searched rather than compared whole, which leaves room for other
        // output around these two lines.
        if (c.list == blind && c.count == 2) {
            EXPECT_NE(err.find("video: Vulkan device 0 of 2: llvmpipe (software)\n"), std::string::npos) << err;
            EXPECT_NE(err.find("video: Vulkan device 1 of 2: Headless Radeon (discrete), cannot show the window\n"),
                      std::string::npos)
                << err;
        }
        // Compared whole: with one device that cannot present, this message is the entire output
        // and no numbered list comes with it.
        if (c.count == 1) {
            EXPECT_EQ(err, "video: no Vulkan device can present to the window\n");
        }
    }
}

// Checks how a driver is identified and how its version, its Resizable BAR state and the summary
// line are worded.
TEST(VkChoice, DriverIdentityAndTexts) {
    VkDeviceRecord d = device("Mali-G710", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0);
    // driver_id is still 0 here, so the id has to come from the vendor: 0x13B5 gives 9 and 0x5143
    // gives 8, Vulkan's numbers for the proprietary Arm and Qualcomm drivers.
    d.vendor_id = 0x13B5;
    EXPECT_EQ(video_driver_id(d), 9u);
    d.vendor_id = 0x5143;
    EXPECT_EQ(video_driver_id(d), 8u);
    d.driver_id = VK_DRIVER_ID_MESA_RADV;
    EXPECT_EQ(video_driver_id(d), 3u); // what the driver says wins
    char t[64];
    // NVIDIA 535.104: bits 31..22 = 535, 21..14 = 104.
    video_driver_version_text(0x10DE, (535u << 22) | (104u << 14), t, sizeof t);
    EXPECT_STREQ(t, "535.104");
    // The minor part is padded to two digits: 7 is printed as "07", while 104 above keeps its
    // three.
    video_driver_version_text(0x10DE, (550u << 22) | (7u << 14), t, sizeof t);
    EXPECT_STREQ(t, "550.07");
    // This vendor uses Vulkan's usual packing, with the major part from bit 22, the minor from bit
    // 12 and the patch below: 23, 3 and 1 give "23.3.1".
    video_driver_version_text(0x1002, (23u << 22) | (3u << 12) | 1u, t, sizeof t);
    EXPECT_STREQ(t, "23.3.1");

    // A discrete card with 256 MB or 300 MB that the processor can write counts as off, and one
    // with 16 GB as on, so a heap slightly above 256 MB is not enough to say on.
    struct Bar {
        VkPhysicalDeviceType type;
        uint64_t heap;
        const char *text;
    } bars[] = {
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 16ull << 30, ", Resizable BAR on (16.0 GB)"},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 256ull << 20, ", Resizable BAR off (256 MB)"},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 300ull << 20, ", Resizable BAR off (300 MB)"},
        {VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0, ", no graphics memory the processor writes"},
        {VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 8ull << 30, ""},
    };
    for (const Bar &b : bars) {
        VkDeviceRecord r = device("gpu", b.type, 0);
        r.host_visible_local_heap = b.heap;
        // The buffer is reused and still holds the previous row's text, so the integrated row
        // passes just when an empty string is really written.
        video_bar_suffix(r, t, sizeof t);
        EXPECT_STREQ(t, b.text);
    }
    VkDeviceRecord r = device("AMD Radeon RX 7800 XT", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0);
    r.vendor_id = 0x1002;
    // Packs 2, 0 and 279, which the summary must print as "2.0.279".
    r.driver_version = (2u << 22) | (0u << 12) | 279u;
    r.device_local_bytes = 16ull << 30;
    r.host_visible_local_heap = 16ull << 30;
    char line[256];
    video_device_summary(r, line, sizeof line);
    EXPECT_STREQ(line, "video: Vulkan device AMD Radeon RX 7800 XT (discrete, 16.0 GB of graphics memory, driver "
                       "2.0.279, Resizable BAR on (16.0 GB))\n");
}

// Each row gives the inputs of the mode decision, then the four expected flags and a part of the
// message. A 1.3 device capped at 1.1 by the second version still lands in the render pass mode.
TEST(VkChoice, ModeTable) {
    const uint32_t v10 = VK_API_VERSION_1_0, v11 = VK_API_VERSION_1_1, v12 = VK_API_VERSION_1_2,
                   v13 = VK_API_VERSION_1_3;
    struct Case {
        VkModeInput in;
        int vk13, rp, allowed, try_gl;
        const char *line_part;
    } cases[] = {
        {{v13, v13, 1, 1, 1, 0, 0, 1, 1}, 1, 0, 1, 0, ""},
        {{v12, v13, 1, 0, 0, 0, 0, 1, 1}, 0, 1, 1, 1,
         "video: Vulkan 1.2 without 1.3's dynamic rendering (0) and demote to helper (0): trying OpenGL\n"},
        {{v12, v13, 1, 0, 0, 0, 0, 0, 0}, 0, 1, 1, 0,
         "video: Vulkan 1.2 without 1.3's dynamic rendering (0) and demote to helper (0): the Vulkan 1.1 mode "
         "(render passes; push descriptors no)\n"},
        // TRV_VK11=1 on 1.3: the 1.1 mode even with "auto".
        {{v13, v11, 1, 1, 1, 1, 0, 1, 1}, 0, 1, 1, 0,
         "video: Vulkan 1.3 without 1.3's dynamic rendering (1) and demote to helper (1): the Vulkan 1.1 mode "
         "(render passes; push descriptors yes)\n"},
        {{v13, v13, 1, 1, 1, 0, 1, 0, 0}, 0, 0, 0, 0,
         "video: no Vulkan 1.3 dynamic rendering: hardware PICA renderer and GPU presenter unavailable (Vulkan "
         "1.3, dynamic rendering 1, demote to helper 1)\n"},
        {{v10, v10, 0, 0, 0, 0, 0, 1, 0}, 0, 0, 0, 1, "trying OpenGL"},
        {{v13, v13, 1, 1, 0, 0, 0, 0, 0}, 0, 1, 1, 0, "demote to helper (0): the Vulkan 1.1 mode"},
    };
    for (const Case &c : cases) {
        VkModeDecision m = video_decide_mode(c.in);
        // The trace comes after the decision because it shows the decision's own message when a
        // row fails.
        SCOPED_TRACE(m.line);
        EXPECT_EQ(m.vk13_mode, c.vk13);
        EXPECT_EQ(m.render_pass_mode, c.rp);
        EXPECT_EQ(m.renderer_allowed, c.allowed);
        EXPECT_EQ(m.try_opengl, c.try_gl);
        // An empty part needs its own check: searching for an empty string succeeds in any text,
        // so an unwanted message would go unnoticed.
        if (!c.line_part[0]) {
            EXPECT_STREQ(m.line, "");
        } else {
            EXPECT_NE(std::string(m.line).find(c.line_part), std::string::npos);
        }
        // Of the rows, one has both a 1.2 device and the OpenGL attempt; the short reason is
        // checked there.
        if (c.try_gl && c.in.device_api == v12) {
            EXPECT_STREQ(m.reason, "Vulkan 1.2, without 1.3");
        }
    }
}

// Checks the order of the reasons. Missing support wins over the setting, then 0 or 1 in the
// setting decides, and -1 leaves it to the driver: on for RADV, off for llvmpipe.
TEST(VkChoice, PipelineLibraryTexts) {
    const char *t = nullptr;
    struct Case {
        int offered, feature, fast;
        long long env;
        uint32_t driver;
        int on;
        const char *text;
    } cases[] = {
        {1, 1, 1, -1, VK_DRIVER_ID_MESA_RADV, 1, "yes"},
        {1, 1, 1, -1, VK_DRIVER_ID_MESA_LLVMPIPE, 0, "no (whole pipelines with this driver)"},
        {1, 1, 1, 1, VK_DRIVER_ID_MESA_LLVMPIPE, 1, "yes"},
        {1, 1, 1, 0, VK_DRIVER_ID_MESA_RADV, 0, "no (TRV_VK_GPL=0)"},
        {1, 1, 0, 1, VK_DRIVER_ID_MESA_RADV, 0, "no (no fast linking)"},
        {0, 0, 0, 1, VK_DRIVER_ID_MESA_RADV, 0, "no (not offered)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(video_choose_pipeline_libraries(c.offered, c.feature, c.fast, c.env, c.driver, &t), c.on);
        EXPECT_STREQ(t, c.text);
    }
}

TEST(VkChoice, SurfaceFormats) {
    const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // With nothing but an sRGB format on offer the surface takes it, and the presenter's format is
    // the UNORM one with the same channel order.
    const VkSurfaceFormatKHR only_srgb[] = {{VK_FORMAT_B8G8R8A8_SRGB, srgb}};
    SurfaceChoice s = video_pick_surface_formats(only_srgb, 1);
    EXPECT_EQ(s.format, VK_FORMAT_B8G8R8A8_SRGB);
    EXPECT_EQ(video_presenter_format_of(s.format), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_TRUE(video_format_is_bgr(s.format));
    EXPECT_EQ(video_presenter_format_of(VK_FORMAT_R8G8B8A8_SRGB), VK_FORMAT_R8G8B8A8_UNORM);

    // The wanted BGRA entry comes third, after an sRGB and an RGBA one, so taking the first entry
    // or the first UNORM entry would fail.
    const VkSurfaceFormatKHR both[] = {{VK_FORMAT_R8G8B8A8_SRGB, srgb},
                                       {VK_FORMAT_R8G8B8A8_UNORM, srgb},
                                       {VK_FORMAT_B8G8R8A8_UNORM, srgb},
                                       {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
                                       {VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}};
    s = video_pick_surface_formats(both, 5);
    EXPECT_EQ(s.format, VK_FORMAT_B8G8R8A8_UNORM); // BGRA wins over RGBA
    EXPECT_EQ(s.hdr10, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    EXPECT_EQ(s.scrgb, VK_FORMAT_R16G16B16A16_SFLOAT);
    // The result is 2 when both HDR formats were found; the next two checks change one argument
    // each and expect 0.
    EXPECT_EQ(video_hdr_available(1, s, 0), 2);
    EXPECT_EQ(video_hdr_available(1, s, 1), 0); // the render-pass mode has no HDR
    EXPECT_EQ(video_hdr_available(0, s, 0), 0);
    // A count of 3 cuts off the two HDR entries at the end of the same array.
    s = video_pick_surface_formats(both, 3);
    EXPECT_EQ(video_hdr_available(1, s, 0), 0);
    const VkSurfaceFormatKHR rgba[] = {{VK_FORMAT_R8G8B8A8_SRGB, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}};
    s = video_pick_surface_formats(rgba, 2);
    EXPECT_EQ(s.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_FALSE(video_format_is_bgr(s.format));
}

// With vsync on, FIFO serves a rate up to the refresh rate, and 120 on 60 or an unknown refresh of
// 0 asks for mailbox. The row with 60 on 30 keeps FIFO although the rate is higher. With vsync off
// the order is mailbox, immediate, FIFO.
TEST(VkChoice, PresentModes) {
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_FIFO_KHR};
    const VkPresentModeKHR no_mailbox[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR};
    // FIFO is the mode Vulkan requires of every surface, which makes it a valid answer even for
    // the null list with a count of 0.
    const VkPresentModeKHR fifo[] = {VK_PRESENT_MODE_FIFO_KHR};
    struct Case {
        bool vsync;
        int fps, refresh;
        const VkPresentModeKHR *modes;
        uint32_t n;
        VkPresentModeKHR want;
    } cases[] = {
        {true, 120, 144, all, 3, VK_PRESENT_MODE_FIFO_KHR},
        {true, 120, 60, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
        {true, 120, 60, no_mailbox, 2, VK_PRESENT_MODE_FIFO_KHR},
        {true, 60, 30, all, 3, VK_PRESENT_MODE_FIFO_KHR},
        {true, 144, 144, all, 3, VK_PRESENT_MODE_FIFO_KHR},
        {true, 144, 0, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
        {false, 60, 60, no_mailbox, 2, VK_PRESENT_MODE_IMMEDIATE_KHR},
        {false, 60, 60, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
        {false, 120, 60, fifo, 1, VK_PRESENT_MODE_FIFO_KHR},
        {false, 120, 60, nullptr, 0, VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const Case &c : cases)
        EXPECT_EQ(video_choose_present_mode(c.vsync, c.fps, c.refresh, c.modes, c.n), c.want)
            << c.vsync << " " << c.fps << " " << c.refresh;
}

// In mode 2 the width is halved but stays at least 1. The height is halved too where it exceeds
// the eye's width: 1080 against 960 gives 540, while 600 stays. For 1 x 5 the eye is 1 x 2,
// rounded down.
TEST(VkChoice, EyeSizes) {
    struct Case {
        int mode;
        uint32_t w, h, ew, eh;
        int halved;
    } cases[] = {
        {2, 1920, 1080, 960, 540, 1}, {2, 1920, 600, 960, 600, 0}, {1, 1920, 1080, 1920, 1080, 0},
        {0, 800, 600, 800, 600, 0},   {2, 1, 1, 1, 1, 0},          {2, 1, 5, 1, 2, 1},
    };
    for (const Case &c : cases) {
        uint32_t ew = 0, eh = 0;
        // Starts at a value no row expects, as do the two sizes, so an output left unwritten
        // fails.
        int halved = -1;
        video_eye_size(c.mode, c.w, c.h, &ew, &eh, &halved);
        EXPECT_EQ(ew, c.ew);
        EXPECT_EQ(eh, c.eh);
        EXPECT_EQ(halved, c.halved);
    }
}

// The primaries are those of BT.2020 and the white point is D65. The first argument must reach
// both the peak luminance and the content light level, the second the frame average.
TEST(VkChoice, HdrMetadata) {
    VkHdrMetadataEXT md = video_hdr_metadata(800.0f, 250.0f);
    EXPECT_FLOAT_EQ(md.displayPrimaryRed.x, 0.708f);
    EXPECT_FLOAT_EQ(md.displayPrimaryRed.y, 0.292f);
    EXPECT_FLOAT_EQ(md.displayPrimaryGreen.x, 0.170f);
    EXPECT_FLOAT_EQ(md.displayPrimaryGreen.y, 0.797f);
    EXPECT_FLOAT_EQ(md.displayPrimaryBlue.x, 0.131f);
    EXPECT_FLOAT_EQ(md.displayPrimaryBlue.y, 0.046f);
    EXPECT_FLOAT_EQ(md.whitePoint.x, 0.3127f);
    EXPECT_FLOAT_EQ(md.whitePoint.y, 0.3290f);
    EXPECT_EQ(md.maxLuminance, 800.0f);
    EXPECT_EQ(md.minLuminance, 0.0f);
    EXPECT_EQ(md.maxContentLightLevel, 800.0f);
    EXPECT_EQ(md.maxFrameAverageLightLevel, 250.0f);
}

} // namespace
