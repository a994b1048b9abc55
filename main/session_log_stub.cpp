// Stand-in until the session log lands: stderr stays as it is.
#include "main/session_log.h"

int log_session_open(const char *) { return -1; }
const char *log_path() { return ""; }
void log_session_end(const char *) {}
void log_atexit() {}
void log_go_direct() {}
void log_watchdog_flush() {}
