// Pipelines built on a windowless lavapipe device under the validation layer:
// every key corner in the default, static depth-stencil and 1.1 modes, and
// the library parts a key shares with one built before it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_internal.h"
#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk_testing.h"
#include "support/pica_vk_start.h"
#include "video/video_vk_internal.h"
#include "video/video_vk_testing.h"
#include "renderers/vk/vk_utils_testing.h"
#include "video/vk_validation_check.h"
#include "support/missing_device.h"

namespace {

// Starts the renderer on a lavapipe device, asks for pipelines by key and judges them by the
// returned entry, the running counters and the text captured from stderr; the last test counts
// descriptor layouts over restarts instead. Switches have to be overridden before start, and
// corners has to come after it, because keys take their shader modules and the static
// depth-stencil mode from the live renderer state. The table of pipelines and parts lives on
// between calls, so the order of builds inside a test decides which parts are new. Teardown clears
// this shared state and fails the test on new validation text.
struct VkPipelines : testing::Test {
    vktest::ValidationLog log;

    void SetUp() override {
        env_switch_test_clear();
        pica_vk_test_reset();
    }
    void TearDown() override {
        // Refusals are lifted and the table is emptied while the renderer is still up, since
        // destroying pipelines needs a live device. The device is unregistered only once the
        // renderer is down.
        pica_vk_test_refuse_pipeline_parts(0);
        pica_vk_test_refuse_links(0);
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        env_switch_test_clear();
        // Read after everything is torn down, so messages raised by the destruction count too.
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
    bool start(int vulkan11, int libraries) {
        VkTestDeviceChoice c;
        c.vulkan11 = vulkan11;
        c.pipeline_libraries = libraries;
        return kdtest::pica_vk_start_on(c);
    }
    // Key corners: vertex shading, depth target, fragment depth, blending,
    // specialised or generic, static word.
    std::vector<PipelineKey> corners() {
        // The module handles come from the running renderer; keys kept over a teardown would name
        // modules that are gone.
        const PicaVkState &s = pica_vk_state();
        std::vector<PipelineKey> keys;
        // The five low bits of corner are independent choices, which makes 2^5 = 32 keys. Corner
        // 18 has bits 1 and 4 set: a depth target and specialised words, with CPU vertices and no
        // blending.
        for (int corner = 0; corner < 32; ++corner) {
            PipelineKey k;
            // Clears padding as well as fields, so keys with equal fields are also equal byte for
            // byte.
            std::memset(&k, 0, sizeof k);
            int gpu = corner & 1;
            k.vertex_module = reinterpret_cast<uint64_t>(gpu ? s.vs_interp : s.vs_pass);
            k.gpu_vs = static_cast<uint8_t>(gpu);
            k.depth_target = (corner >> 1) & 1;
            k.no_frag_depth = (corner >> 2) & 1;
            if (corner & 8) {
                k.blend_enable = 1;
                k.blend = 0x76760000 | 0x0F00 | 0x07; // factors 6/7, ops beyond 4
            }
            k.write_mask = 0xF;
            if (corner & 16) {
                k.fs.w[kScOn] = 1;
                k.fs.w[kScSrc0] = 0x0F0F0F30;
                k.fs.w[kScCmb0] = 0x00070007;
                k.fs.w[kScLight] = 1;
                k.fs.w[kScLNum] = 1;
                k.fs.w[kScLPerm] = 0x10;
                k.fs.w[kScBufCfg] = 0x1F05;
                k.fs.w[kScAlpha] = 0x61;
                k.fs.w[kScTexEn] = 0x70007;
            }
            // Outside this mode the word stays 0. In it a key without a depth target gets
            // 0x8000003E; with a depth target in a format that has stencil, 0x40280 is added,
            // giving 0x800402BE.
            if (s.static_ds)
                k.static_word = 0x80000000u | 2 | 4 | 8 | (3u << 4) |
                                (k.depth_target && s.depth.stencil ? 0x80u | (2u << 8) | (2u << 17) : 0u);
            keys.push_back(k);
        }
        return keys;
    }
    // Traced, with pipeline libraries; *a a specialised key with a depth
    // target and CPU vertices. Fails or skips without such a device.
    void start_with_libraries(PipelineKey *a) {
        env_switch_test_override("TRV_VK_PIPE_TRACE", "1");
        // A skip or fatal failure here returns from this helper alone, leaving *a unset, so
        // callers test IsSkipped and HasFatalFailure before going on.
        if (!start(0, 1))
            KDTEST_MISSING("no lavapipe device");
        if (!g_vk_facts.pipeline_libraries)
            GTEST_SKIP() << "the device offers no pipeline libraries";
        *a = corners()[16 + 2];
    }
    struct Counts {
        uint64_t parts[4], whole;
    };
    static Counts counts() {
        // The stats are live counters that only make sense as differences. Copying them into plain
        // numbers lets a caller hold the values from before a build while the counters move on.
        const PicaVkPipelineStats &st = pica_vk_pipeline_stats();
        Counts c{};
        for (int k = 0; k < 4; ++k)
            c.parts[k] = st.part_count[k].load();
        c.whole = st.whole_count.load();
        return c;
    }
    void build_all() {
        for (const PipelineKey &k : corners()) {
            PipelineEntry *e = pica_vk_pipeline_get(k, 1, 0);
            // A null entry ends this helper only; the calling test still runs its later checks.
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->ready.load(), 1);
            EXPECT_NE(e->pipeline, VK_NULL_HANDLE) << "gpu " << int(k.gpu_vs) << " depth " << int(k.depth_target)
                                                   << " nofd " << int(k.no_frag_depth) << " blend "
                                                   << int(k.blend_enable) << " spec " << k.fs.w[0];
        }
    }
};

TEST_F(VkPipelines, EveryCornerBuildsInEachMode) {
    struct Mode {
        const char *what;
        int vulkan11;
        const char *static_ds;
    } modes[] = {{"default", 0, nullptr}, {"static depth-stencil", 0, "1"}, {"Vulkan 1.1", 1, nullptr}};
    // Each mode gets its own device and renderer, and the log is read inside the loop so a
    // validation message is reported under the mode that raised it.
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.what);
        env_switch_test_override("TRV_VK_STATIC_DS", m.static_ds);
        if (!start(m.vulkan11, 0))
            KDTEST_MISSING("no lavapipe device");
        // Vulkan 1.1 turns the static mode on even with the switch left null, so two of the three
        // rows expect 1.
        EXPECT_EQ(pica_vk_state().static_ds, m.static_ds || m.vulkan11 ? 1 : 0);
        testing::internal::CaptureStderr();
        build_all();
        std::string text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, "");
        // One table entry per corner: two corners that fell on the same entry would give a count
        // below 32.
        EXPECT_EQ(pica_vk_pipeline_count(), 32);
        pica_vk_test_pipeline_table_reset();
        pica_vk_test_teardown();
        video_vk_test_unregister_device();
        pica_vk_test_reset();
        EXPECT_EQ(log.new_text(), "") << "validation messages";
    }
}

// The first key has to build all four parts. The second differs in one fragment word, so it should
// reuse three parts and pay for one part and a link.
TEST_F(VkPipelines, ANewFragmentStateBuildsOnlyItsPartAndTheLink) {
    PipelineKey a;
    start_with_libraries(&a);
    if (IsSkipped() || HasFatalFailure())
        return;
    testing::internal::CaptureStderr();
    PipelineEntry *ea = pica_vk_pipeline_get(a, 1, 0);
    std::string first = testing::internal::GetCapturedStderr();
    ASSERT_NE(ea, nullptr);
    EXPECT_NE(ea->pipeline, VK_NULL_HANDLE);
    for (const char *part : {"vertex input", "vertex shader", "fragment shader", "blending"})
        EXPECT_NE(first.find(std::string("vk: pipeline part: ") + part + " ("), std::string::npos) << first;
    EXPECT_NE(first.find(" ms, linked) vs "), std::string::npos) << first;

    PipelineKey b = a;
    b.fs.w[kScSrc0 + 1] = 0x00000E0E;
    testing::internal::CaptureStderr();
    PipelineEntry *eb = pica_vk_pipeline_get(b, 1, 0);
    std::string second = testing::internal::GetCapturedStderr();
    ASSERT_NE(eb, nullptr);
    EXPECT_NE(eb->pipeline, VK_NULL_HANDLE);
    size_t parts = 0;
    // Each search restarts one character past the last hit, otherwise it would find the same line
    // forever.
    for (size_t at = second.find("vk: pipeline part: "); at != std::string::npos;
         at = second.find("vk: pipeline part: ", at + 1))
        ++parts;
    EXPECT_EQ(parts, 1u) << second;
    EXPECT_NE(second.find("vk: pipeline part: fragment shader ("), std::string::npos) << second;
    EXPECT_NE(second.find(" ms, linked) vs "), std::string::npos) << second;
    // The trace prints the words in hex without leading zeros: 0x0F0F0F30 shows as f0f0f30 and the
    // changed word 0x00000E0E as e0e.
    EXPECT_NE(second.find(" sc 1 f0f0f30 e0e "), std::string::npos) << second;
}

// A part or a link the driver refuses: the key's pipeline is built whole
// instead, with the line saying why, and only the parts that were built stay.
TEST_F(VkPipelines, AFailedPartOrLinkBuildsTheWholePipeline) {
    PipelineKey a;
    start_with_libraries(&a);
    if (IsSkipped() || HasFatalFailure())
        return;
    PipelineKey b = a;            // only its fragment part differs from a's
    b.fs.w[kScSrc0 + 1] = 0x00000E0E;
    PipelineKey c = a;
    c.fs.w[kScSrc0 + 1] = 0x00000D0D;

    // The steps of a list run in order on one table, so a row's expected counts depend on the rows
    // before it. A refused part still counts as one in parts: the first row expects 1 for part 0
    // and nothing after it, as the build stops at the first failure.
    struct Step {
        const char *what;
        const PipelineKey *key;
        int refuse_parts, refuse_links;
        const char *line;   // the failure line, or null
        uint64_t parts[4];  // parts built by this step
        uint64_t whole;     // whole pipelines built
        bool linked;
    } steps[] = {
        {"the first part of all fails", &a, 1, 0, "pica_vk: a pipeline part (0) could not be built\n",
         {1, 0, 0, 0}, 1, false},
        // The failed part is remembered: nothing is built of the libraries.
        {"a key sharing the failed part", &b, 0, 0, nullptr, {0, 0, 0, 0}, 1, false},
    };
    // Key b finds three parts left by a's failed link and adds its own fragment part. Key c then
    // has only its fragment part to build, so a single refusal hits part 2.
    struct Step link_steps[] = {
        {"the link fails", &a, 0, 1, "pica_vk: a pipeline could not be linked from its parts\n", {1, 1, 1, 1}, 1,
         false},
        // The parts the failed link left are whole and link for the next key.
        {"a key sharing three parts", &b, 0, 0, nullptr, {0, 0, 1, 0}, 0, true},
        {"a fragment part fails", &c, 1, 0, "pica_vk: a pipeline part (2) could not be built\n", {0, 0, 1, 0}, 1,
         false},
    };
    auto run = [&](const Step *list, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const Step &st = list[i];
            SCOPED_TRACE(st.what);
            // Set anew for each step, so a refusal never carries over into a row that expects
            // none.
            pica_vk_test_refuse_pipeline_parts(st.refuse_parts);
            pica_vk_test_refuse_links(st.refuse_links);
            Counts before = counts();
            testing::internal::CaptureStderr();
            PipelineEntry *e = pica_vk_pipeline_get(*st.key, 1, 0);
            std::string text = testing::internal::GetCapturedStderr();
            Counts after = counts();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->ready.load(), 1);
            EXPECT_NE(e->pipeline, VK_NULL_HANDLE) << text;
            if (st.line) {
                EXPECT_NE(text.find(st.line), std::string::npos) << text;
            }
            // Counts the failure messages, so a part failure that also led to a link failure
            // message would be caught.
            size_t failures = 0;
            for (size_t at = text.find("could not be"); at != std::string::npos; at = text.find("could not be", at + 1))
                ++failures;
            EXPECT_EQ(failures, st.line ? 1u : 0u) << text;
            EXPECT_EQ(text.find("pipeline creation failed"), std::string::npos) << text;
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(after.parts[k] - before.parts[k], st.parts[k]) << "kind " << k << "\n" << text;
            EXPECT_EQ(after.whole - before.whole, st.whole) << text;
            // The linked form of the trace line must be missing when the pipeline was built whole,
            // and present when it was not.
            EXPECT_EQ(text.find(" ms, linked) vs ") != std::string::npos, st.linked) << text;
        }
    };
    run(steps, sizeof steps / sizeof steps[0]);
    // A fresh part table for the link's steps.
    pica_vk_test_pipeline_table_reset();
    // Without the fresh table, part 0 would still be remembered as failed and no link would be
    // tried for key a.
    run(link_steps, sizeof link_steps / sizeof link_steps[0]);
}

// A test's teardown lets the renderer's push-descriptor layout go, so starts
// on one device never run out of layout places.
TEST_F(VkPipelines, TwentyStartsOnOneDeviceKeepTheirLayoutPlaces) {
    if (!start(0, 0))
        KDTEST_MISSING("no lavapipe device");
    pica_vk_test_teardown();
    // Taken with the renderer down but the device still registered, so this is the count each
    // later teardown must return to.
    int before = vk_push_test_layout_count();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStderr();
        int started = pica_vk_init();
        // Has to be read before the teardown below. The capture is closed before the checks, so a
        // fatal one leaves no capture open.
        int during = vk_push_test_layout_count();
        pica_vk_test_teardown();
        std::string text = testing::internal::GetCapturedStderr();
        ASSERT_EQ(started, 0) << text;
        EXPECT_EQ(text.find("too many push descriptor layouts"), std::string::npos) << text;
        // One place is taken while the renderer is up and given back afterwards; a leak of one per
        // start would show on the first round.
        EXPECT_EQ(during, before + 1);
        EXPECT_EQ(vk_push_test_layout_count(), before);
    }
}

} // namespace
