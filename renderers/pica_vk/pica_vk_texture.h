// The texture cache of the Vulkan draw: for each texture unit the view it
// samples, from the renderer's own entries (guest bytes decoded and
// uploaded with their levels, hashed at most once per submitted list) or
// from a texture-pack replacement. GX thread, but for the two pack
// callbacks, which run on texture-pack workers.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "renderers/pica_vk/pica_vk_internal.h"

// What a unit's registers name; usable 0, else -1 (the white texture).
struct PicaVkTexParams {
    uint32_t address, width, height, format, levels;
    uint64_t size; // bytes of all the levels
};
int pica_vk_texture_params(uint32_t address_reg, uint32_t dim_reg, uint32_t type_reg, uint32_t level_reg, int nomip,
                           PicaVkTexParams *out);
// A replacement of pw x ph for a width x height texture of `levels`: the
// extra sampler levels and the replacement image's level count.
void pica_vk_pack_levels(uint32_t width, uint32_t height, uint32_t levels, uint32_t pw, uint32_t ph,
                         uint32_t *extra, uint32_t *count);

struct PicaVkTexEntry {
    uint32_t address, width, height, format, levels;
    PicaVkImage image;
    uint64_t hash;
    uint32_t checked_list;
    uint32_t used_batch, used_batch2;
    uint64_t pack;
    PicaVkImage pack_image;
    uint32_t pack_levels;
    int32_t pack_pending;
    uint32_t dump_generation;
    int32_t icon_class, icon_generation; // icon kind, and the icon generation it was patched in
};

// Made on a texture-pack worker, handed over once through texpack_query.
struct PackUploadRecord {
    VkBuffer staging;
    VkDeviceMemory staging_memory;
    VkImage image;
    VkDeviceMemory image_memory;
    uint32_t levels;
};

// Unit 0..2. The white texture's view for unusable registers; 0 with *full
// set when the batch must be submitted first.
VkImageView pica_vk_texture(int unit, int *full);
// Set by the last lookup of the unit: it shows a replacement, with these
// extra sampler levels.
int pica_vk_texture_replaced(int unit, uint32_t *extra_levels);
void pica_vk_pack_image(PicaVkTexEntry *entry);
PackUploadRecord *pica_vk_pack_upload(const uint8_t *rgba, uint32_t width, uint32_t height);
void pica_vk_pack_release(PackUploadRecord *record);
// The callbacks as the texture packs take them.
void pica_vk_register_pack_callbacks();

// After a state load: every entry is hashed again at its next use; those
// used by the open batch the load dropped (dropped_batch 1) upload again.
void pica_vk_textures_reset(int dropped_batch);
// Destroys every entry (the GPU must be done with them).
void pica_vk_textures_destroy();
// Tests and the benchmark: the entries, and the device memory they hold.
PicaVkTexEntry *pica_vk_texture_entries(uint32_t *count);
uint64_t pica_vk_texture_memory();
void pica_vk_texture_test_reset_dumps();
// Tests: the image of the texture assembled tile by tile at that address.
VkImage pica_vk_texture_assembly_image(uint32_t address);
