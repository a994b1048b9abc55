// What the start-up, the settings store and input need of the settings overlay.
#pragma once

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
