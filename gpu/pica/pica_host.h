// The host's own PICA draws for the second game: flat boxes, the touch
// screen's UI lists drawn into the top screen's target, and the recording of
// the game's bottom-screen draws with their replay at new places. Called by
// the second game's screen code at the screen transfers and by the walker's
// draw hooks, always under the PICA mutex on the thread that runs lists.
#pragma once

#include <cstdint>

#include "games/second/yb.h"

// The texture register value that names the map picture the renderer keeps.
constexpr uint32_t kPicaMapPictureTexture = 0x0FFE0000;

// float32 to float24: exponents at or below 64 give a signed zero, above 190
// the sign with the largest exponent and no mantissa.
uint32_t pica_f24_from_f32(float f);
// The immediate-mode attribute (x, y, z, w) as its three words.
void pica_imm_attr(float x, float y, float z, float w);
// (x, y, 0, 1).
void pica_imm_attr_xy(float x, float y);
// A flat box in target pixels with its own copy shader; half sizes hw, hh.
void pica_draw_box(const YbBox &box, const YbColour &colour, float hw, float hh);
// The textured-quad state with the four-output copy shader.
void pica_ui_state_setup();
// One layer (0, 1 or 2) of the placed quads under the transform.
void pica_draw_ui_quads(const AnarkQuad *quads, int32_t n, const QuadPlacement *placements, int layer, float sx,
                        float sy, float ox, float oy);
// A whole UI list into the top screen's target; the game's state survives it.
void pica_draw_ui_list(const AnarkQuad *quads, int32_t n, const QuadPlacement *placements,
                       const YbComposeLayout &layout);
// A host draw is writing registers now.
bool pica_replaying();

// The recording of the game's draws (the screen code starts it at the top
// screen's transfer and swaps at the bottom screen's).
void pica_recording_start();
// The completed recording becomes the last recorded one; recording stops.
void pica_recording_swap();
uint32_t pica_recorded_draw_count();
uint32_t pica_recorded_write_count();

// One recorded draw, as the replay and the screen code read it.
struct RecordedDraw {
    float box[4];
    uint32_t texture;
    uint32_t texture_size;
    uint32_t texture_format;
    uint32_t texturing;
    uint32_t vertex_count;
    uint32_t blend_function;
    uint32_t combiner_constant;
    uint32_t shader_entry;
    int32_t box_state; // 1 box, 0 measured without one, -1 not measured
    float uniforms[3][4];
    uint32_t target;
    uint32_t target_size;
    uint32_t registers[5]; // 0x116, 0x117, 0x11C, 0x11D, 0x11E
};
// The last recorded draws (null when none); valid until the next swap.
const RecordedDraw *pica_last_recorded_draws(uint32_t *count);

// Replays the last recorded draws into the top screen's target, placement i
// for draw i (`count` placements).
void pica_replay_recorded_draws(const QuadPlacement *placements, uint32_t count, const YbComposeLayout &layout);

// The top screen's transfer: a new frame of noted targets and flags.
void pica_screen_frame_start();

// Queries for the screen code.
bool pica_radar_replayed();
bool pica_ui_list_building();
bool pica_ui_list_drawn();
bool pica_map_picture_is(uint32_t texture_register);
bool pica_map_picture_box(float box[4]);
