// What the start-up, the settings store and input need of the settings overlay.
#pragma once

#include <atomic>
#include <cstdint>

union SDL_Event;

namespace QTV {
class Overlay;
}

void CommitSettings(bool queue_settings_changed);
int overlay_capture_active();
int overlay_is_open();
void overlay_load_settings(int fullscreen, int resolution, int vsync, int volume, int aniso, int fsr,
                           int power_saving);
QTV::Overlay &OverlayInstance();
void overlay_frame();

// Starts the overlay on OpenGL (the graphics interface is then OpenGL).
void overlay_init_gl();
// Draws the overlay at the window size; nothing while its OpenGL side is down.
void overlay_draw_gl(int width, int height);
void overlay_set_hdr(int mode, float peak_nits, float paper_nits);
// This process is the launcher.
bool overlay_launcher_mode();
// The rectangle (x, y, width, height) beside which the control hints are
// drawn; null clears it.
void overlay_set_hints_rect(const float *rect);
// Stops the overlay's worker and its drawing back end.
void overlay_shutdown();
// One window event; the scales are drawable size / window size. Nonzero when
// the overlay took it.
int overlay_input(const SDL_Event *event, float x_scale, float y_scale);
// Opens or closes the settings menu; opening releases every held game input.
void overlay_toggle();
// The menu is open and a text field has the keyboard focus.
int overlay_wants_text();
// The window's fullscreen state, for the display page.
void overlay_set_fullscreen(int on);

// The help texts name controls through these: the key texts by code, the pad
// button bound to a slot and the menus' roles, each in the player's own
// controller family. Null until the button icons' first style pick fills
// them; the overlay then keeps its own wording.
using OverlayNameFn = const char *(*)(uint32_t);
extern std::atomic<OverlayNameFn> overlay_key_names_fn;
extern std::atomic<OverlayNameFn> overlay_button_name_fn;
extern std::atomic<OverlayNameFn> overlay_role_name_fn;
