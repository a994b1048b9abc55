// What the main loop needs of the Circle Pad Pro service.
#pragma once

// Every tick after the HID update, with the monotonic time in seconds: sends
// the report when its period has passed.
void ir_report_frame(double now);
