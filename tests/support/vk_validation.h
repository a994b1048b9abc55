// The Vulkan validation layer's messages for the tests of this process.
// Under tools/run-tests the layer logs to KORDYN_VK_VALIDATION_LOG, but it
// opens that file anew, truncating it, for every instance it sees, in every
// test process at once; so at start this process points the layer at a pipe
// of its own, keeps what arrives and appends it to the shared log.
#pragma once

#include <cstddef>
#include <string>

namespace kdtest {

// True when the layer's messages reach this process (the run set it up).
bool vk_validation_active();
// True when, besides, the run's layer settings ask for its synchronisation
// checks (the sanitizer stage's settings do not).
bool vk_sync_validation_configured();

// Made where a Vulkan test begins; errors() gives the "Validation Error"
// lines logged since, empty when there are none (or no layer runs).
class VkValidationWatch {
public:
    VkValidationWatch();
    std::string errors() const;
    // Everything the layer wrote since, warnings included.
    std::string text() const;

private:
    size_t start_;
};

} // namespace kdtest
