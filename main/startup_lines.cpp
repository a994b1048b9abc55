#include "main/startup_lines.h"

#include <cstdio>

void log_describe_boot(bool input_off, bool audio_muted) {
    std::fprintf(stderr, "native: boot (input=%s, audio=%s)\n", input_off ? "none" : "default",
                 audio_muted ? "muted" : "on");
}
