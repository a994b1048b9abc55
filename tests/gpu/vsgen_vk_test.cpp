// Vulkan modules of generated shaders on Mesa's lavapipe: the loader of the
// shader compiler, background and synchronous compiles, failed shaders, the
// cache the disk cache reads, the build tag, and every stored SPIR-V copy
// checked by spirv-val.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gpu/pica/pica_state.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_vsgen/vsgen.h"
#include "gpu/pica_vsgen/vsgen_testing.h"
#include "main/env_switch.h"
#include "renderers/pica_vk_testing.h"
#include "support/harness.h"
#include "support/shell_run.h"
#include "support/lavapipe.h"

namespace {

// One device for the process: the compile threads keep the first device they
// are given.
const kdtest::Lavapipe &lavapipe() {
    // A function-local static is set up on the first call only, so a failed device is not tried
    // again: each test sees the same handle and the same reason in why.
    static const kdtest::Lavapipe l = kdtest::make_lavapipe_device();
    return l;
}

using kdtest::run_shell;

// Writes the bytes to a temporary file and runs spirv-val on it for the given target. A nonzero
// status becomes a failure carrying the tool's output, so a missing spirv-val fails the check
// instead of passing it.
testing::AssertionResult spirv_valid(const uint8_t *spirv, uint64_t size, const char *env) {
    kdtest::TempTree tree;
    // The size is passed explicitly because SPIR-V words contain zero bytes, at which a plain C
    // string would end.
    std::string path = tree.write_file("s.spv", std::string(reinterpret_cast<const char *>(spirv), size));
    std::string out;
    if (run_shell(std::string("spirv-val --target-env ") + env + " " + path, &out) != 0)
        return testing::AssertionFailure() << "spirv-val " << env << ": " << out;
    return testing::AssertionSuccess();
}

// The opcode sits in the top six bits and the operand bits stay zero: flow(0x21) is 0x84000000 and
// flow(0x22) is 0x88000000.
uint32_t flow(uint32_t op) { return op << 26; }
// MOV o<dst> = r<src>, descriptor 0 (full mask, no swizzle).
uint32_t mov(uint32_t dst, uint32_t src) { return (0x13u << 26) | (dst << 21) | (src << 12); }
// The low four bits are the write mask. 0x1B is 00 01 10 11 in binary, components 0, 1, 2, 3 in
// order, repeated for three sources at bits 5, 14 and 23. The whole word is 0x0D86C36F.
constexpr uint32_t kFull = 0xF | (0x1Bu << 5) | (0x1Bu << 14) | (0x1Bu << 23);

// Each test starts from reset PICA state, a reset generator and program 0, and drives the
// generator through vsgen_vk_shader as a draw would. Switches and modes that a test sets stay in
// force until TearDown, also across a vsgen_vk_test_reset inside the test.
struct VsgenVk : testing::Test {
    VkDevice device = VK_NULL_HANDLE;
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, then with
        // device at VK_NULL_HANDLE.
        if (lavapipe().device == VK_NULL_HANDLE)
            GTEST_SKIP() << lavapipe().why;
        device = lavapipe().device;
        pica_test_reset();
        vsgen_key_test_reset();
        vsgen_vk_test_set_library(KORDYN_SHADERC_PLUGIN, nullptr, 0);
        vsgen_vk_test_reset();
        g_pica.regs[0x04F] = 1;
        g_pica.regs[0x2BD] = 1;
        g_pica.regs[0x050] = 0x03020100;
        // Operand descriptors follow the program words in shader_memory, so this index is
        // descriptor 0, the one mov refers to by leaving its low bits zero.
        g_pica.shader_memory[kPicaProgramWords] = kFull;
        program(0);
    }
    // The current shader compiled at once: its SPIR-V, as the saver would
    // store it, and its key.
    std::vector<uint8_t> translate_now(uint64_t *key) {
        // The override is still set when this returns, so a caller that wants a background compile
        // afterwards has to take it off. Entry 0 is read below, so the cache must be empty or
        // begin with the current shader.
        env_switch_test_override("TRV_VSGEN_SYNC", "1");
        uint64_t size = 0;
        const uint8_t *spirv = nullptr;
        if (vsgen_vk_shader(device) == VK_NULL_HANDLE || vsgen_cache_get(0, key, &spirv, &size) != 1)
            return {};
        // The bytes are copied out so that a caller can reset the cache and still hand them back
        // as stored data.
        return std::vector<uint8_t>(spirv, spirv + size);
    }
    void TearDown() override {
        vsgen_vk_test_reset(device);
        vsgen_vk_test_set_library(nullptr, nullptr, 0);
        env_switch_test_clear();
        pica_vk_test_set_vulkan11_mode(0);
        pica_test_reset();
        vsgen_key_test_reset();
    }
    // A different shader for every n: o0 = v<n mod 16>, then END.
    static void program(uint32_t n) {
        // The whole program area is refilled first, so no instruction of an earlier, longer
        // program is left behind.
        for (uint32_t i = 0; i < kPicaProgramWords; i++)
            g_pica.shader_memory[i] = flow(0x21);
        g_pica.shader_memory[0] = mov(0, n % 16);
        // The position moves with n / 16 and the register with n % 16. For n = 1 the words are
        // mov(0, 1), mov(0, 0x11), END; for n = 17 word 1 keeps its filler, the second move is
        // word 2 and END is word 3. So n and n + 16 still differ. 2 + n / 16 must stay below
        // kPicaProgramWords.
        g_pica.shader_memory[1 + n / 16] = mov(0, 0x10 + n % 16);
        g_pica.shader_memory[2 + n / 16] = flow(0x22);
        // The words above were written straight into the array, so the generation is advanced by
        // hand to mark the program as changed.
        g_pica.shader_generation++;
    }
    // Polls as a draw would, for at most a minute.
    VkShaderModule poll() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        VkShaderModule m = VK_NULL_HANDLE;
        // The shader is asked for before the clock is read, so there is at least one call. A
        // timeout returns VK_NULL_HANDLE, and so does a failed shader, but only after the full
        // minute.
        while ((m = vsgen_vk_shader(device)) == VK_NULL_HANDLE && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m;
    }
    static uint32_t spirv_version(const uint8_t *spirv) {
        uint32_t v;
        // The version is the second word of a SPIR-V header, after the magic number. memcpy reads
        // it without needing the byte pointer to be aligned.
        memcpy(&v, spirv + 4, 4);
        return v;
    }
};

TEST_F(VsgenVk, TheFirstDrawQueuesOneJobAndALaterOneGetsTheModule) {
    // Jobs and compiles are checked as differences from these starting values.
    const uint64_t queued = vsgen_vk_test_jobs_queued();
    const uint32_t compiled = g_vs_compile_counts.compiled.load();
    EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_vk_test_jobs_queued(), queued + 1);
    // The entry exists from the moment the job is queued, before there is a module.
    EXPECT_EQ(vsgen_cache_count(), 1);
    // While pending the same key finds its entry: no second job, no entry.
    VkShaderModule m = poll();
    ASSERT_NE(m, VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_vk_test_jobs_queued(), queued + 1);
    EXPECT_EQ(vsgen_cache_count(), 1);
    EXPECT_EQ(vsgen_vk_shader(device), m);
    EXPECT_EQ(g_vs_compile_counts.compiled.load(), compiled + 1);
    EXPECT_EQ(g_vs_compile_counts.failed.load(), 0u);

    uint64_t key = 0, size = 0;
    const uint8_t *spirv = nullptr;
    ASSERT_EQ(vsgen_cache_get(0, &key, &spirv, &size), 1);
    EXPECT_EQ(key, vsgen_shader_key());
    EXPECT_TRUE(spirv_valid(spirv, size, "vulkan1.3"));
    // With one entry, index 1 is past the end and gives 0.
    EXPECT_EQ(vsgen_cache_get(1, &key, &spirv, &size), 0);
    uint64_t of = 0;
    EXPECT_EQ(vsgen_cache_key_of(m, &of), 1);
    EXPECT_EQ(of, vsgen_shader_key());
    EXPECT_EQ(vsgen_cache_key_of(VK_NULL_HANDLE, &of), 0);

    // A new program is a new key and a new job.
    program(1);
    EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_vk_test_jobs_queued(), queued + 2);
    VkShaderModule m2 = poll();
    EXPECT_NE(m2, VK_NULL_HANDLE);
    EXPECT_NE(m2, m);
}

TEST_F(VsgenVk, SyncCompilesOnTheDrawingThreadForEitherTarget) {
    env_switch_test_override("TRV_VSGEN_SYNC", "1");
    struct Row {
        int vulkan11;
        uint32_t spirv_version;
        const char *env;
    };
    // The version word holds the major number in bits 16 to 23 and the minor in bits 8 to 15, so
    // 0x00010600 is SPIR-V 1.6 and 0x00010300 is 1.3.
    const Row rows[] = {{0, 0x00010600, "vulkan1.3"}, {1, 0x00010300, "vulkan1.1"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.env);
        // Emptying the cache makes the shader compile again for this row's target, and makes entry
        // 0 that result.
        vsgen_vk_test_reset(device);
        pica_vk_test_set_vulkan11_mode(r.vulkan11);
        const uint64_t queued = vsgen_vk_test_jobs_queued();
        VkShaderModule m = vsgen_vk_shader(device);
        EXPECT_NE(m, VK_NULL_HANDLE);
        // The module came from the call itself, so the job counter must not have moved.
        EXPECT_EQ(vsgen_vk_test_jobs_queued(), queued);
        uint64_t key = 0, size = 0;
        const uint8_t *spirv = nullptr;
        ASSERT_EQ(vsgen_cache_get(0, &key, &spirv, &size), 1);
        EXPECT_EQ(spirv_version(spirv), r.spirv_version);
        EXPECT_TRUE(spirv_valid(spirv, size, r.env));
    }
}

TEST_F(VsgenVk, AFailedShaderSaysSoOnceAndIsNeverTriedAgain) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync" : "background");
        vsgen_vk_test_reset(device);
        // A null value takes the override off, which gives the background compile.
        env_switch_test_override("TRV_VSGEN_SYNC", sync ? "1" : nullptr);
        vsgen_vk_test_set_text("#version 450\nvoid main() { this is not a shader; }\n");
        const uint64_t queued = vsgen_vk_test_jobs_queued();
        testing::internal::CaptureStderr();
        EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
        // In the background case the failure has to be recorded before the calls below, or they
        // would only meet a pending entry and prove nothing about retries.
        vsgen_vk_test_wait_idle();
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
        std::string err = testing::internal::GetCapturedStderr();
        const std::string line = "vsgen: compile failed: ";
        ASSERT_NE(err.find(line), std::string::npos) << err;
        // The second search starts one character after the first match, so it finds only a
        // repeated line.
        EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
        EXPECT_EQ(err.find("void main"), std::string::npos) << "the text only with TRV_VK_TRACE";
        EXPECT_EQ(g_vs_compile_counts.failed.load(), 1u);
        EXPECT_EQ(g_vs_compile_counts.compiled.load(), 0u);
        // The failed shader keeps its entry, so later calls find the key and start no new compile.
        // vsgen_cache_get gives 0 for it below, so a saver passes over it.
        EXPECT_EQ(vsgen_cache_count(), 1);
        EXPECT_EQ(vsgen_vk_test_jobs_queued(), queued + (sync ? 0 : 1));
        uint64_t key, size;
        const uint8_t *spirv;
        EXPECT_EQ(vsgen_cache_get(0, &key, &spirv, &size), 0);
    }
    // With TRV_VK_TRACE the text follows the line.
    vsgen_vk_test_reset(device);
    // The last pass of the loop left TRV_VSGEN_SYNC at 1, so this compile also happens inside the
    // call.
    env_switch_test_override("TRV_VK_TRACE", "1");
    vsgen_vk_test_set_text("#version 450\nvoid main() { broken_here; }\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
    vsgen_vk_test_wait_idle();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("broken_here"), std::string::npos) << err;
}

TEST_F(VsgenVk, TraceLinesNameTheFormAndTheBackgroundCompile) {
    env_switch_test_override("TRV_VSGEN_TRACE", "1");
    char key[32];
    // Sixteen hex digits with leading zeros, as the trace prints the key; with the terminator that
    // is 17 bytes.
    snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(vsgen_shader_key()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
    vsgen_vk_test_wait_idle();
    std::string err = testing::internal::GetCapturedStderr();
    // Position 0 means that this line comes before all other output of the call and the compile.
    EXPECT_EQ(err.find(std::string("vsgen: ") + key + " structured\n"), 0u) << err;
    const size_t at = err.find(std::string("vsgen: ") + key + " compiled in ");
    ASSERT_NE(at, std::string::npos) << err;
    // The search starts at the compile line, so the ending cannot match text before it. The time
    // itself varies and is not compared.
    EXPECT_NE(err.find(" ms (background)\n", at), std::string::npos) << err;
}

TEST_F(VsgenVk, TheLoaderTurnsTheGeneratorOffForGood) {
    static const char *const kMissing[] = {"/nonexistent/libshaderc.so.1"};
    static const char *const kNine[] = {KORDYN_SHADERC_NINE};
    static const char *const kNull[] = {KORDYN_SHADERC_NULL};
    struct Row {
        const char *name;
        const char *const *names;
        const char *no_vsgen;
        std::string line;
    };
    // The rows stop the loader at different points: no library file, a library without one needed
    // function, a library that makes no compiler, and the generator switched off.
    const Row rows[] = {
        {"nothing opens", kMissing, nullptr, "vsgen: libshaderc not found; vertex shaders use the GPU interpreter\n"},
        {"an entry point missing", kNine, nullptr, "vsgen: libshaderc lacks shaderc_result_release\n"},
        {"no compiler made", kNull, nullptr, ""},
        {"TRV_VK_NO_VSGEN", kMissing, "1", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vsgen_vk_test_reset(device);
        env_switch_test_override("TRV_VK_NO_VSGEN", r.no_vsgen);
        // The first path does not exist, so the outcome depends on the single name in r.names.
        vsgen_vk_test_set_library("/nonexistent/libkordyn_shaderc.so", r.names, 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
        EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
        // Comparing the whole output after two calls also proves that the message is not repeated
        // by the second one.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
        EXPECT_EQ(vsgen_vk_test_state(), 0);
        EXPECT_EQ(vsgen_cache_count(), 0);
    }
}

TEST_F(VsgenVk, TheBuildTagFollowsTheDigestAndTheSwitches) {
    const std::string tag = vsgen_build_tag();
    // Six characters of prefix, 24 hex digits of digest and three for the level, as in " O0", make
    // 33. The length holds only while neither switch is set.
    ASSERT_EQ(tag.size(), 6 + 24 + 3u) << tag;
    EXPECT_EQ(tag.substr(0, 6), "vsgen ");
    for (char c : tag.substr(6, 24))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << tag;
    const std::string digest = tag.substr(6, 24);
    struct Row {
        const char *opt, *flat, *tail;
    };
    // Levels 1 and 2 are taken as given; 5, x and -1 all fall back to O0.
    const Row rows[] = {{nullptr, nullptr, " O0"}, {"1", nullptr, " O1"}, {"2", "1", " O2 flat"},
                        {"5", nullptr, " O0"},     {"x", nullptr, " O0"}, {"-1", "", " O0 flat"}};
    for (const Row &r : rows) {
        env_switch_test_override("TRV_VSGEN_OPT", r.opt);
        env_switch_test_override("TRV_VSGEN_FLAT", r.flat);
        // The digest from the first tag must come back in each row: the switches change only the
        // tail.
        EXPECT_EQ(std::string(vsgen_build_tag()), "vsgen " + digest + r.tail);
    }
}

TEST_F(VsgenVk, CacheModulesFromStoredSpirv) {
    uint64_t key = 0, size = 0;
    const uint8_t *spirv = nullptr;
    std::vector<uint8_t> stored = translate_now(&key);
    ASSERT_FALSE(stored.empty());
    // A known key gives its module whatever is handed in.
    uint64_t of = 0;
    // No data is passed, so a module can only come from the entry that translate_now left behind.
    VkShaderModule known = vsgen_cache_module(device, key, nullptr, 0);
    ASSERT_NE(known, VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_cache_key_of(known, &of), 1);
    // A new key with good SPIR-V: a module and an entry holding a copy.
    VkShaderModule loaded = vsgen_cache_module(device, key + 1, stored.data(), stored.size());
    ASSERT_NE(loaded, VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_cache_count(), 2);
    EXPECT_EQ(vsgen_cache_key_of(loaded, &of), 1);
    EXPECT_EQ(of, key + 1);
    ASSERT_EQ(vsgen_cache_get(1, &of, &spirv, &size), 1);
    // A different address with equal bytes shows that the cache keeps its own copy, so the caller
    // may free its buffer.
    EXPECT_NE(spirv, stored.data());
    EXPECT_EQ(std::vector<uint8_t>(spirv, spirv + size), stored);
    // Damaged stored data makes no module and no entry.
    std::vector<uint8_t> bad = stored;
    // The first byte belongs to the SPIR-V magic number, so flipping it spoils the header.
    bad[0] ^= 0xFF;
    // One byte short, the size is no longer a multiple of four, as whole SPIR-V words require.
    std::vector<uint8_t> odd(stored.begin(), stored.end() - 1);
    EXPECT_EQ(vsgen_cache_module(device, key + 2, bad.data(), bad.size()), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_cache_module(device, key + 3, odd.data(), odd.size()), VK_NULL_HANDLE);
    // Eight bytes hold two words, fewer than the five of a SPIR-V header.
    EXPECT_EQ(vsgen_cache_module(device, key + 4, stored.data(), 8), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_cache_module(device, key + 5, nullptr, 0), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_cache_count(), 2);

    // A pending key gives 0 and no second entry.
    env_switch_test_override("TRV_VSGEN_SYNC", nullptr);
    program(7);
    EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
    const uint64_t pending = vsgen_shader_key();
    EXPECT_EQ(vsgen_cache_module(device, pending, stored.data(), stored.size()), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_cache_count(), 3);
}

// A module made from stored SPIR-V and then dropped (a pipeline with it
// failed) is not given out again, even by the drawing thread's memo: the
// current shader is translated anew, and only that one is saved.
TEST_F(VsgenVk, ADroppedStoredModuleIsTranslatedAgainAndNotSaved) {
    uint64_t key = 0, size = 0;
    const uint8_t *spirv = nullptr;
    std::vector<uint8_t> stored = translate_now(&key);
    ASSERT_FALSE(stored.empty());
    // The run starts again with the shader in the file only.
    vsgen_vk_test_reset(device);
    VkShaderModule from_file = vsgen_cache_module(device, key, stored.data(), stored.size());
    ASSERT_NE(from_file, VK_NULL_HANDLE);
    // The drawing thread has now been given the stored module for the current key, so the drop
    // below must also undo what that thread remembers.
    ASSERT_EQ(vsgen_vk_shader(device), from_file);
    EXPECT_EQ(vsgen_cache_drop_stored(VK_NULL_HANDLE), 0);
    ASSERT_EQ(vsgen_cache_drop_stored(from_file), 1);
    EXPECT_EQ(vsgen_cache_drop_stored(from_file), 0) << "dropped once";
    uint64_t of = 0;
    EXPECT_EQ(vsgen_cache_key_of(from_file, &of), 0);
    EXPECT_EQ(vsgen_cache_get(0, &of, &spirv, &size), 0) << "never saved";
    VkShaderModule again = vsgen_vk_shader(device);
    ASSERT_NE(again, VK_NULL_HANDLE);
    EXPECT_NE(again, from_file);
    // Two entries have had this key by now; the lookup must find the new one, not the dropped one.
    EXPECT_EQ(vsgen_cache_module(device, key, nullptr, 0), again);
    // The dropped entry keeps index 0 without SPIR-V, so the new translation is entry 1.
    ASSERT_EQ(vsgen_cache_get(1, &of, &spirv, &size), 1);
    EXPECT_EQ(of, key);
    // A module the generator translated itself is not dropped.
    EXPECT_EQ(vsgen_cache_drop_stored(again), 0);
    EXPECT_EQ(vsgen_vk_shader(device), again);
}

// The disk-cache saver reads the cache while both compile threads fill it.
TEST_F(VsgenVk, ThreadsSaverReadsWhileCompileThreadsFinishJobs) {
    // More than 16, so program() gives shaders with both positions of the second move.
    constexpr uint32_t kShaders = 24;
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    // The thread uses locals of this test by reference and must be joined before they go. Until
    // the join the test uses EXPECT, since an ASSERT would return with the thread still joinable
    // and end the process.
    std::thread saver([&] {
        while (!done.load()) {
            int n = vsgen_cache_count(), with = 0;
            for (int i = 0; i < n; i++) {
                uint64_t key, size;
                const uint8_t *spirv;
                // Entries still compiling give 0 and are skipped. The bytes are read after the
                // call has returned, so they must stay in place while other entries are added.
                if (vsgen_cache_get(i, &key, &spirv, &size)) {
                    uint32_t magic;
                    memcpy(&magic, spirv, 4);
                    with += magic == 0x07230203 && size % 4 == 0;
                }
            }
            seen.store(with);
        }
    });
    for (uint32_t n = 0; n < kShaders; n++) {
        program(n);
        EXPECT_EQ(vsgen_vk_shader(device), VK_NULL_HANDLE);
    }
    // The saver is stopped only after the last job, so its reads overlap the compiles from start
    // to end.
    vsgen_vk_test_wait_idle();
    done.store(true);
    saver.join();
    EXPECT_EQ(vsgen_cache_count(), static_cast<int>(kShaders));
    EXPECT_EQ(g_vs_compile_counts.compiled.load(), kShaders);
    for (int i = 0; i < static_cast<int>(kShaders); i++) {
        uint64_t key, size;
        const uint8_t *spirv;
        // With all jobs done, each index must hold SPIR-V, with no entry left pending or failed.
        ASSERT_EQ(vsgen_cache_get(i, &key, &spirv, &size), 1) << i;
        EXPECT_TRUE(spirv_valid(spirv, size, "vulkan1.3")) << i;
    }
}

} // namespace
