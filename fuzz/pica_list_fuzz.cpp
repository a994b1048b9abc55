// Random words as a PICA command list, walked from a heap copy of exactly
// their size, as a host snapshot of a queued list holds them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/gx.h"
#include "gpu/pica/pica.h"
#include "gpu/pica/pica_testing.h"
#include "gpu/pica_sw/sw_shader.h"
#include "kernel/kernel.h"
#include "renderers/pica_vk.h"

// The software renderer's answers: no GPU renderer here.
int pica_vk_select_renderer() { return 0; }
void pica_vk_end_list() {}
int pica_vk_gpu_vertex_shading() { return 0; }
int pica_vk_gpu_shading_ready() { return 0; }
int pica_vk_map_picture_kept() { return 0; }
void pica_vk_drop_copies_overlapping(uint32_t, uint32_t) {}
// No graphics service: no screen copies and no posted frames.
uint32_t gx_screen_copies(uint32_t *) { return 0; }
uint32_t gx_game_frames() { return 0; }
void pica_vk_draw(const SwVertex *, const uint32_t *, const uint32_t *, uint32_t, const uint32_t *, uint32_t,
                  uint32_t) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool reserved = guest_memory_reserve() == 0;
    // Random programs loop to the step bound on every vertex of a draw of up
    // to 65536: at the real bound one list could take minutes here.
    // Many draws of that size in one list still add up: each draw is held to
    // 256 vertices.
    static const bool bounded = (pica_sw_test_set_step_limit(64), pica_test_set_vertex_cap(256), true);
    (void)bounded;
    if (!reserved || size > 0x100000)
        return 0;
    uint8_t *copy = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size)
        std::memcpy(copy, data, size);
    // Each list from a fresh register file: draws now load and shade their
    // vertices, and a vertex count and program left by an earlier input would
    // make a later one slow for reasons it does not hold.
    pica_test_reset();
    pica_run_list(copy, 0x14000000, static_cast<uint32_t>(size));
    std::free(copy);
    return 0;
}
