// What tests may reach of the translator.
#pragma once

// Forgets the key's memory hash, for tests that reset the register file and
// with it the shader generation.
void vsgen_key_test_reset();

#include <cstdint>

#include <vulkan/vulkan.h>

// Waits for queued jobs to end, then empties the cache and the counters and
// makes the next vsgen_vk_shader start the generator again. The compile
// threads and the device they were given stay. With a device, the cached
// modules (all made on it) are destroyed; without, they are only forgotten.
void vsgen_vk_test_reset(VkDevice device = VK_NULL_HANDLE);
// The plugin's path (nullptr: beside the executable) and the library names
// tried after it (nullptr: the usual list); read by the next start.
void vsgen_vk_test_set_library(const char *plugin, const char *const *names, int count);
// Text compiled instead of the generated one (nullptr: the generated one).
void vsgen_vk_test_set_text(const char *text);
// -1 not started, 0 off, 1 on.
int vsgen_vk_test_state();
uint64_t vsgen_vk_test_jobs_queued();
// Returns once the queue is empty and no job is being compiled.
void vsgen_vk_test_wait_idle();
