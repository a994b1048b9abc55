// The order of work of the GX TextureCopy and display-transfer commands
// around the renderer's entries, with the CPU's copy as the fallback, for
// tests and benchmarks that drive the Vulkan renderer without a GX queue.
// Counts the bytes brought back from the GPU before the CPU's copies.
#pragma once

#include <cstdint>

#include "gpu/gsp/gsp_internal.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_surface.h"

namespace kdtest {

inline uint64_t &gx_bytes_read_back() {
    static uint64_t bytes = 0;
    return bytes;
}

inline uint64_t gx_line_span(uint32_t size, uint32_t word) {
    uint64_t w = (word & 0xFFFF) * 16, g = (word >> 16) * 16;
    return w == 0 ? uint64_t{size} : size + (size / w + 1) * g;
}

// Everything put off over the range brought into guest memory.
inline void gx_write_back(uint32_t begin, uint64_t n) {
    uint32_t end = static_cast<uint32_t>(begin + n);
    PicaVkCache &c = pica_vk_cache();
    for (const PicaVkCopySlot &slot : c.slots)
        if (slot.live && slot.pending && slot.address < end && begin < uint64_t{slot.address} + slot.size)
            gx_bytes_read_back() += slot.size;
    for (uint32_t i = 0; i < c.count; ++i) {
        const PicaVkSurface &s = c.surfaces[i];
        if (s.download_pending && s.address < end && begin < s.address + pica_vk_surface_bytes(s))
            gx_bytes_read_back() += pica_vk_surface_bytes(s);
    }
    pica_vk_copies_writeback_range(begin, end, 1);
    pica_vk_surfaces_writeback_range(begin, end, nullptr);
}

// 1 when the renderer did the copy.
inline int gx_texcopy(uint32_t in, uint32_t out, uint32_t size, uint32_t il, uint32_t ol) {
    if (pica_vk_texcopy_fill(in, out, size, il, ol))
        return 1;
    pica_vk_drop_copies_inside(out, static_cast<uint32_t>(out + gx_line_span(size, ol)));
    if (!pica_vk_gpu_copies())
        gx_write_back(out, gx_line_span(size, ol));
    if (pica_vk_texcopy(in, out, size, il, ol))
        return 1;
    gx_write_back(out, gx_line_span(size, ol));
    gx_write_back(in, gx_line_span(size, il));
    gx_texcopy_cpu(in, out, size, il, ol);
    return 0;
}

inline int gx_transfer(uint32_t in, uint32_t out, uint32_t in_size, uint32_t out_size, uint32_t flags) {
    if (pica_vk_display_transfer(in, out, in_size, out_size, flags))
        return 1;
    gx_write_back(in, uint64_t{in_size & 0xFFFF} * (in_size >> 16) * 4);
    gx_write_back(out, uint64_t{out_size & 0xFFFF} * (out_size >> 16) * 4);
    gx_transfer_cpu(in, out, in_size, out_size, flags);
    return 0;
}

} // namespace kdtest
