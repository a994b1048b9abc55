// Stand-in until the watchdog and the crash report land: no watching, and a
// fatal signal ends the process as if no handler were installed.
#include "main/watchdog.h"

#include <signal.h>

void *watchdog_thread_main(void *) { return nullptr; }

void crash_signal_handler(int sig, siginfo_t *, void *) {
    signal(sig, SIG_DFL);
    raise(sig);
}

void crash_print_address(const char *, void *) {}
