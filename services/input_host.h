// What the main loop needs of the host-input mapping.
#pragma once

// Once per tick on the main thread: the held host input into the game's HID
// shared memory, then the pad event.
void hid_update_frame();
