// Stand-in until the notice's font lands: the notice shows its backdrop only.
#include "video/video_text.h"

void video_draw_text(uint8_t *, int, int, int, int, const char *, int) {}
