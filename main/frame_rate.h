// Frame rates above 30 through checked rewrites of the games' frame limiters.
#pragma once

// Applies the patch for `rate`; returns the rate now in effect.
int frame_rate_patch(int rate);
void set_frame_rate(int rate);
void set_power_saving(bool on);
