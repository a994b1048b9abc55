// Stand-in until the start-up description lines land.
#include "main/startup_lines.h"

#include <cstdio>

void log_describe_start() {}
void log_describe_machine() {}
void describe_drive(const char *, char *buffer, size_t size) {
    if (size > 0)
        std::snprintf(buffer, size, "?");
}
