/*
 * Points the five fatal signals at crash_signal_handler and saves each old action under the index
 * the handler looks up.
 */
#include "main/crash_report.h"

struct sigaction g_crash_previous[5];

void crash_install_handlers() {
    struct sigaction sa {};
    sa.sa_sigaction = crash_signal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 5; i++)
        sigaction(kCrashSignals[i], &sa, &g_crash_previous[i]);
}
