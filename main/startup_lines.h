// The lines at the top of the log: which build ran, how, where, on what.
#pragma once

#include <cstddef>

void log_describe_start();
// The machine line, just before the game's main thread starts.
void log_describe_machine();
// The boot line: how input and audio were asked for.
void log_describe_boot(bool input_off, bool audio_muted);
void describe_drive(const char *path, char *buffer, size_t size);
