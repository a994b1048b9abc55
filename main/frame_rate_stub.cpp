// Stand-in until the frame-rate switch lands: the rate is taken as asked.
#include "main/frame_rate.h"

#include "main/game_start.h"

int frame_rate_patch(int rate) { return rate; }
void set_frame_rate(int rate) { g_game_start.frame_rate.store(rate); }
void set_power_saving(bool on) { g_game_start.power_saving = on; }
