// The per-session log file that stderr is written into.
//
// stderr (and stdout when it leads nowhere) becomes a pipe read by one log
// thread, which echoes each line to the console the process started with and
// writes it, with the time of day and the seconds since the start in front,
// into "<folder>/kordyn_<date>_<time>.log". The crash handler and the
// session's end switch stderr straight onto the file.
#pragma once

// 0 when the log is open; -1 when no file or pipe could be had (stderr then
// stays as it was). Does nothing after the first success.
int log_session_open(const char *folder);
// The log file's path, empty when there is none.
const char *log_path();
// The session's end line, once; switches to direct writing.
void log_session_end(const char *text);
// Exit handler: the end line with "the program ended".
void log_atexit();
// The crash handler's switch to direct writing; returns within about 0.4 s
// whatever the log thread does.
void log_go_direct();
// True while stderr leads into the log thread's pipe (open, not yet direct):
// a plain flush then may block behind a stalled log thread.
bool log_stderr_is_pipe();
// Called by the watchdog every 25 ms: every fourth call flushes stderr.
void log_watchdog_flush();

// How many old logs a start keeps, the new one included.
constexpr int kLogKeep = 10;
