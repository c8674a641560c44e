// Terminal front end, signals: its part in the process's endings (the terminal's modes put
// back from a handler, the wait for input woken so an ending is seen) and SIGWINCH.
#include "frontend/terminal_internal.h"

#include "frontend/endings.h"

#include <cerrno>
#include <unistd.h>

namespace {

// The front end whose terminal a handler gives back.
struct TerminalSignals {
    TerminalState* volatile active = nullptr;
};
TerminalSignals signals_of;

void write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= size_t(n);
    }
}

// Async-signal-safe.
void wake(void* context)
{
    const TerminalState* t = static_cast<const TerminalState*>(context);
    const char byte = 1;
    if (t->wake_pipe[1] >= 0) {
        const ssize_t ignored = ::write(t->wake_pipe[1], &byte, 1);
        (void)ignored;
    }
}

// Puts the terminal's modes back without curses; async-signal-safe. `started` goes only
// once they are back, so that an ending that cuts into a restore does it again whole.
void emergency_restore(void* context)
{
    TerminalState* t = static_cast<TerminalState*>(context);
    if (!t->started) return;
    write_all(t->output_fd, t->leave_sequence.data(), t->leave_sequence.size());
    tcsetattr(STDIN_FILENO, TCSANOW, &t->saved_termios);
    t->started = 0;
}

void leave(void*) { leave_terminal(); }

extern "C" void on_resize_signal(int)
{
    const int saved_errno = errno;
    TerminalState* t = signals_of.active;
    if (t != nullptr) {
        t->resize_pending = 1;
        wake(t);
    }
    errno = saved_errno;
}

}  // namespace

void install_terminal_signals(TerminalState& t)
{
    signals_of.active = &t;
    endings_begin(*t.machine, EndingFrontEnd{&t, leave, emergency_restore, wake}, PipeSignal::ENDS);
    struct sigaction sa {};
    sa.sa_handler = on_resize_signal;
    sa.sa_mask = ending_signal_set();
    t.resize_handler_installed = sigaction(SIGWINCH, &sa, &t.old_resize_action) == 0;
}

void restore_terminal_signals(TerminalState& t)
{
    endings_end();
    if (t.resize_handler_installed) sigaction(SIGWINCH, &t.old_resize_action, nullptr);
    t.resize_handler_installed = false;
    signals_of.active = nullptr;
}
