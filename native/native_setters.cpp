/*
 * Each setter discards its arguments, so calls link but change nothing.
 */
#include "native/native_setters.h"

void native_set_free_look(int) {}
void native_set_right_stick(int, int) {}
void native_set_draw_distance(float) {}
