// The host signals that end a process by default and that a program catches to clean up
// first (temporary files, cut files, the terminal), then ends by the same signal. The
// crash signals are handled apart; SIGXFSZ is in the list, and each program ignores it so
// that a file-size limit is a failed write.
#pragma once

#include <array>
#include <csignal>

constexpr std::array<int, 17> ENDING_SIGNALS = {SIGTERM, SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1, SIGUSR2,
                                                 SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                                                 SIGPOLL, SIGPWR,  SIGSTKFLT, SIGTRAP, SIGSYS};

// Signals of a program that cannot go on, raised by its own fault: acted on at once.
constexpr std::array<int, 5> CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The ending signals and the real-time signals, which end a process by default too.
inline sigset_t ending_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ENDING_SIGNALS) sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
    return set;
}
