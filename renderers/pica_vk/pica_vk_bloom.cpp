// The ring of halving display transfers' destinations, kept in the copies'
// state record.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kernel/kernel.h"
#include "main/env_switch.h"
#include "renderers/pica_vk.h"
#include "renderers/pica_vk/pica_vk_bloom.h"
#include "renderers/pica_vk/pica_vk_copies.h"
#include "renderers/pica_vk/pica_vk_copies_internal.h"
#include "renderers/pica_vk/pica_vk_passes.h"

using namespace pica_vk_copy_parts;

// Keeps a small set of distinct addresses in a fixed ring inside the shared copies record,
// searched linearly.
const PicaVkBloom &pica_vk_bloom() { return g_copies.bloom; }

bool pica_vk_bloom_has(uint32_t address) {
    const PicaVkBloom &b = g_copies.bloom;
    // Slots fill from index 0, so the first count entries are the valid ones wherever write
    // stands.
    for (uint32_t i = 0; i < b.count; ++i)
        if (b.address[i] == address)
            return true;
    return false;
}

void pica_vk_bloom_add(uint32_t address) {
    // A repeated address keeps its old place, so it is not made newer.
    if (pica_vk_bloom_has(address))
        return;
    PicaVkBloom &b = g_copies.bloom;
    b.address[b.write] = address;
    // Once full, write is at the oldest entry: a 17th address replaces slot 0 and count stays 16.
    b.write = (b.write + 1) % kBloomTextures;
    if (b.count < kBloomTextures)
        ++b.count;
}

void pica_vk_bloom_test_reset() { g_copies.bloom = {}; }
