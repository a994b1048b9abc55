// The lines at the top of the log: which build ran, how, where, on what.
#pragma once

#include <cstddef>

// The first five lines: build, who started it, the folder, the log, the PC.
void log_describe_start();
// The machine line, just before the game's main thread starts.
void log_describe_machine();
// The boot line: how input and audio were asked for.
void log_describe_boot(bool input_off, bool audio_muted);
// What kind of drive holds path, e.g. "a drive with ext4", cut to size.
void describe_drive(const char *path, char *buffer, size_t size);
