// What the start-up, the settings store and input need of the settings overlay.
#pragma once

union SDL_Event;

namespace QTV {
class Overlay;
}
struct LauncherView;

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
// Stores a copy of the launcher's view; a launcher view also opens the menu.
void SetLauncherView(QTV::Overlay &overlay, const LauncherView &view);
