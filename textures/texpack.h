// What the command line, the start-up, the main loop and the mod lists need of
// texture packs and button icons.
#pragma once

#include <cstdint>

#include "textures/icons.h"

int texpack_active();
// Textures dumped (or found already on disk) since start.
uint32_t texpack_dumped_count();
// Main thread: the setting's and the overlay's switch. Each switch-on is a
// new generation in which every texture is offered again.
void texpack_set_dumping(bool on);
// The second game always dumps; the overlay then offers no switch.
bool texpack_dump_always_on();
// Indexes one pack folder (main thread, before texpack_startup): 0 when it
// was scanned, also with no usable file; -1 when it is not a folder.
int texpack_load_pack(const char *folder);
// Once, after the packs are indexed: starts the workers and makes the packs
// active when any file was indexed.
void texpack_startup();
// Indexed files, loaded textures, failed loads.
void texpack_stats(uint32_t *in_packs, uint32_t *loaded, uint32_t *unreadable);

// ---- What the renderers use ----
// A renderer's pack callbacks: upload runs on a texture-pack worker without
// the pack lock, release on the renderer's thread with it held.
using TexpackUploadFn = void *(*)(const uint8_t *rgba, uint32_t width, uint32_t height);
using TexpackReleaseFn = void (*)(void *handle);
// Ignored in TRV_TEXPACK_SYNC mode, where the renderer uploads everything.
void texpack_set_callbacks(TexpackUploadFn upload, TexpackReleaseFn release);
// Pack hash of a replacement, 0 for none; *pending 1 when a slower hash was
// queued (ask again on a later use). `key` changes whenever the texels do.
// Any thread.
uint64_t texpack_lookup(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key,
                        int32_t *pending);
// -1 unknown or failed, 0 not ready, 1 pixels ready (upload them yourself),
// 2 handle taken (the caller owns the record). The pixels are borrowed: they
// stay valid until the next texpack_touch, which alone frees pack pixels, so
// the renderer copies them before it touches. That holds because one
// renderer thread at a time queries and touches (the GX thread, holding
// gx_busy).
int texpack_query(uint64_t pack, int want_handle, void **handle, const uint8_t **pixels, uint32_t *width,
                  uint32_t *height);
// -1 unknown, failed or out of memory; 0 not ready (a load is asked for); 1 a
// heap copy of the RGBA8 pixels in *pixels, which the caller frees.
int texpack_copy_pixels(uint64_t pack, uint8_t **pixels, uint32_t *width, uint32_t *height);
// After a loaded texture was used: lists it by first use and drops the
// oldest listed ones past 512 MiB.
void texpack_touch(uint64_t pack);
// Offers a texture for the dump (the renderer's thread): only the texels are
// copied here; a key is taken once per generation.
void texpack_queue_dump(const uint8_t *bytes, uint32_t width, uint32_t height, uint32_t format, uint64_t key);
// Nonzero while dumping is on; changes when it is switched on. Any thread.
uint32_t texpack_dump_generation();
