// The crash report: on the first fatal signal the signal, both activities and
// a back-trace go straight into the session log, then the signal takes the
// course it had before. Installed by main first thing in every role.
#pragma once

#include <csignal>

void crash_signal_handler(int sig, siginfo_t *info, void *context);
// One back-trace line: the object, its offset and the nearest symbol.
void crash_print_address(const char *label, void *address);

// The fatal signals in the order their handlers are installed, and each
// one's action from before, kept for chaining.
constexpr int kCrashSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
extern struct sigaction g_crash_previous[5];

// Installs crash_signal_handler for the fatal signals, keeping the old actions.
void crash_install_handlers();
