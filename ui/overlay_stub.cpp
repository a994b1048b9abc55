// Stand-in until the settings overlay lands: never open, never capturing.
#include "ui/overlay.h"

namespace QTV {
class Overlay {};
} // namespace QTV

void CommitSettings(bool) {}
int overlay_capture_active() { return 0; }
int overlay_is_open() { return 0; }
void overlay_load_settings(int, int, int, int, int, int, int) {}
QTV::Overlay &OverlayInstance() {
    static QTV::Overlay instance;
    return instance;
}
void overlay_frame() {}
