// The watchdog thread and the crash report.
#pragma once

#include <csignal>

void *watchdog_thread_main(void *);
void crash_signal_handler(int sig, siginfo_t *info, void *context);
void crash_print_address(const char *label, void *address);

// The fatal signals in the order their handlers are installed, and each
// one's action from before, kept for chaining.
constexpr int kCrashSignals[5] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
extern struct sigaction g_crash_previous[5];

// Installs crash_signal_handler for the fatal signals, keeping the old actions.
void crash_install_handlers();
