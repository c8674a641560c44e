// Endings by signal: the handlers note an ending and the run acts on it at its next safe
// point; what cannot wait is done in the handler with async-signal-safe calls.
#include "frontend/endings.h"

#include "host/out_of_memory.h"
#include "host/sanitizer.h"
#include "dos/dos.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr size_t MAX_HANDLED_SIGNALS = 64;
constexpr int EXIT_NOT_INSTALLED = 5;

// The run's endings, as the handlers reach them.
struct EndingState {
    Machine* machine = nullptr;
    const DosCreatedFiles* created = nullptr;
    EndingFrontEnd front;
    std::array<int, MAX_HANDLED_SIGNALS> signals{};
    std::array<struct sigaction, MAX_HANDLED_SIGNALS> old_actions{};
    size_t installed = 0;
    volatile sig_atomic_t pending = 0;   // the ending signal noted, or 0
};
EndingState endings;

// In the handler: the files being created go, the terminal's modes come back, the end.
[[noreturn]] void end_now(int sig)
{
    dos_remove_created_files(endings.created);
    if (endings.front.emergency) endings.front.emergency(endings.front.context);
    die_by_signal(sig);
}

extern "C" void on_ending_signal(int sig)
{
    const int saved_errno = errno;
    // A second ending, or the grace timer: the run did not come to a safe point in time.
    if (endings.pending != 0) end_now(endings.pending);
    endings.pending = sig;
    alarm(ENDING_GRACE_SECONDS);
    if (endings.front.wake) endings.front.wake(endings.front.context);
    errno = saved_errno;
}

extern "C" void on_crash_signal(int sig) { end_now(sig); }

#if defined(VELM_SANITIZER_DEATH_CALLBACK)
extern "C" void on_sanitizer_death()
{
    dos_remove_created_files(endings.created);
    if (endings.front.emergency) endings.front.emergency(endings.front.context);
}
#endif

// Sets the action for `sig` and keeps the one it replaces. Called with every signal blocked,
// so that none is delivered while the actions change.
void install(int sig, void (*handler)(int), int flags)
{
    if (endings.installed == MAX_HANDLED_SIGNALS) return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    // Endings do not interrupt one another's handler, crashes included: what the handler
    // puts back is put back whole, and the process then ends by the first signal. A fault in
    // the handler itself still ends the process (the kernel delivers a blocked fault with
    // its default action). Without SA_RESTART a blocked wait for input returns, so that the
    // noted ending is seen.
    sa.sa_mask = ending_signal_set();
    for (int crash : CRASH_SIGNALS) sigaddset(&sa.sa_mask, crash);
    sa.sa_flags = flags;
    struct sigaction old {};
    if (sigaction(sig, &sa, &old) != 0) return;
    // A signal the caller chose to ignore (nohup) stays ignored: its action goes back, and
    // one that came in the meantime is dropped with it, as an ignored signal is.
    if (old.sa_handler == SIG_IGN) {
        sigaction(sig, &old, nullptr);
        return;
    }
    endings.signals[endings.installed] = sig;
    endings.old_actions[endings.installed] = old;
    ++endings.installed;
}

}  // namespace

void endings_begin(Machine& m, const EndingFrontEnd& front, PipeSignal pipe)
{
    endings_end();
    endings.machine = &m;
    endings.created = dos_created_files(m);
    endings.front = front;
    // Signals wait while the actions change, and then meet the actions set for them.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    for (int sig : ENDING_SIGNALS) {
        const bool ignored = sig == SIGXFSZ || (sig == SIGPIPE && pipe == PipeSignal::IGNORED);
        install(sig, ignored ? SIG_IGN : on_ending_signal, 0);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig, on_ending_signal, 0);
    for (int sig : CRASH_SIGNALS) {
#if defined(VELM_ADDRESS_SANITIZER)
        // The sanitizer reports these itself, and its death callback does what end_now does.
        if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE) continue;
#endif
        install(sig, on_crash_signal, SA_RESETHAND);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
#if defined(VELM_SANITIZER_DEATH_CALLBACK)
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

void endings_end()
{
    alarm(0);
    for (size_t i = endings.installed; i-- > 0;) sigaction(endings.signals[i], &endings.old_actions[i], nullptr);
    endings.installed = 0;
#if defined(VELM_SANITIZER_DEATH_CALLBACK)
    __sanitizer_set_death_callback(nullptr);
#endif
    endings.front = {};
    endings.created = nullptr;
    endings.machine = nullptr;
}

void ending_check()
{
    const int sig = endings.pending;
    if (sig == 0) return;
    if (endings.machine != nullptr) dos_drop_created_files(*endings.machine);
    const EndingFrontEnd front = endings.front;
    if (front.leave) front.leave(front.context);
    std::fflush(stderr);
    die_by_signal(sig);
}

void end_out_of_memory()
{
    // This is the ending: no handler of a signal comes between.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    dos_remove_created_files(endings.created);
    if (endings.front.emergency) endings.front.emergency(endings.front.context);
    write_ending_line("velminst: out of memory\n");
    _exit(EXIT_NOT_INSTALLED);
}

void die_by_signal(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}
