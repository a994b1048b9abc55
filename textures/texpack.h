// What the command line, the start-up, the main loop and the mod lists need of
// texture packs and button icons.
#pragma once

#include <cstdint>

#include "textures/icons.h"

int texpack_active();
uint32_t texpack_dumped_count();
int texpack_load_pack(const char *folder);
void texpack_startup();
void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable);

// ---- What the renderers use ----
// A renderer's pack callbacks, both run on texture-pack workers.
using TexpackUploadFn = void *(*)(const uint8_t *rgba, uint32_t width, uint32_t height);
using TexpackReleaseFn = void (*)(void *handle);
void texpack_set_callbacks(TexpackUploadFn upload, TexpackReleaseFn release);
// Pack hash of a replacement, 0 for none; *pending 1 when a slower hash was
// queued (ask again on a later use).
uint64_t texpack_lookup(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key,
                        uint32_t *pending);
// -1 unknown or failed, 0 not ready, 1 pixels ready, 2 handle taken.
int texpack_query(uint64_t pack, int want_handle, void **handle, const uint8_t **pixels, uint32_t *width,
                  uint32_t *height);
void texpack_touch(uint64_t pack);
void texpack_queue_dump(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key);
// Nonzero while dumping is on; changes when it is switched on.
uint32_t texpack_dump_generation();
