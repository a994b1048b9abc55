// Settings that other parts hand to the native code. They have no effect in
// this runtime; the calls stay so that their callers need not know that.
#pragma once

void native_set_free_look(int on);
// Stick position in SDL units (-32768 to 32767, y positive upwards).
void native_set_right_stick(int x, int y);
void native_set_draw_distance(float distance);
