// The queue of draws waiting for their render passes, and its replay: one
// pass per run of draws that share their colour and depth targets, the
// colour targets in the order of their first queued draw. GX thread only.
#pragma once

#include <cstdint>

#include "renderers/pica_vk/pica_vk_pipeline.h"
#include "renderers/pica_vk/pica_vk_surface.h"

// Records a queued draw into the open pass; *last is the pipeline bound
// last, null at the start of every pass. pica_vk_bind_and_draw unless a
// test puts another in its place (null: that one again).
using PicaVkBindAndDraw = void (*)(const PicaVkDraw &draw, VkPipeline *last);
void pica_vk_set_bind_and_draw(PicaVkBindAndDraw fn);

// A new record at the end of the queue (grown as needed); null when no
// memory is left. The queue starts at room for a busy list's draws and
// doubles when full.
constexpr uint32_t kDrawQueueStart = 4096;
PicaVkDraw *pica_vk_queue_draw();
uint32_t pica_vk_queued_draws();
uint32_t pica_vk_queue_capacity();
// Replays and empties the queue into the batch's draw command buffer;
// nothing when it is empty. No pass stays open afterwards.
void pica_vk_pass_begin();
// Grows by one at the end of every replay.
uint32_t pica_vk_replay_generation();

// Pure: NONE and NONE for a depth attachment no draw of its run uses, when
// the device has store-op-none and TRV_VK_DEPTH_LOADSTORE is unset.
int pica_vk_depth_ops_none(int depth_work, int store_op_none, int loadstore_switch);

// Frees the queue (tests and the renderer's teardown).
void pica_vk_passes_destroy();
