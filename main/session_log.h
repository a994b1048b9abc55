// The per-session log file that stderr is written into.
#pragma once

// 0 when the log is open; -1 when no file or pipe could be had.
int log_session_open(const char *folder);
// The log file's path, empty when there is none.
const char *log_path();
// The session's end line, once; switches to direct writing.
void log_session_end(const char *text);
void log_atexit();
void log_go_direct();
void log_watchdog_flush();
