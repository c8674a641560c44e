// Terminal front end, keys: what curses reads turned into the inputs the key decoder takes
// (terminal_key_codes.cpp), read without blocking the picture's updates.
#include "frontend/terminal_internal.h"

#include "frontend/endings.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

HostKey host_key(wint_t code)
{
    switch (code) {
    case KEY_ENTER: return HostKey::ENTER;
    case KEY_UP: return HostKey::UP;
    case KEY_DOWN: return HostKey::DOWN;
    case KEY_LEFT: return HostKey::LEFT;
    case KEY_RIGHT: return HostKey::RIGHT;
    case KEY_HOME: case KEY_A1: case KEY_FIND: return HostKey::HOME;
    case KEY_END: case KEY_C1: case KEY_SELECT: return HostKey::END;
    case KEY_PPAGE: case KEY_A3: return HostKey::PAGE_UP;
    case KEY_NPAGE: case KEY_C3: return HostKey::PAGE_DOWN;
    case KEY_IC: return HostKey::INSERT;
    case KEY_DC: return HostKey::DELETE;
    case KEY_BACKSPACE: return HostKey::BACKSPACE;
    default: break;
    }
    if (code >= wint_t(KEY_F(1)) && code <= wint_t(KEY_F(10)))
        return HostKey(int(HostKey::F1) + int(code - wint_t(KEY_F(1))));
    return HostKey::OTHER;
}

enum class ReadResult : uint8_t { INPUT, NOTHING, RESIZE };

ReadResult read_input(TermInput& in)
{
    wtimeout(stdscr, 0);
    wint_t ch = 0;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) return ReadResult::NOTHING;
    if (r == KEY_CODE_YES) {
        if (ch == wint_t(KEY_RESIZE)) return ReadResult::RESIZE;
        in = TermInput{true, host_key(ch), 0};
    } else {
        in = TermInput{false, HostKey::OTHER, char32_t(ch)};
    }
    return ReadResult::INPUT;
}

// Sleeps until the terminal has input or a signal handler wakes us; false when the
// terminal has hung up.
bool wait_for_input(TerminalState& t)
{
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {t.wake_pipe[0], POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0) return errno == EINTR;
    if (fds[1].revents & POLLIN) {
        char buf[64];
        while (::read(t.wake_pipe[0], buf, sizeof buf) > 0) {}
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) t.hangup = true;
    return true;
}

// Keys typed while the window is too small are held for when it fits, but Alt-X, which the
// size message offers, leaves at once.
void deliver(TerminalState& t, KeyQueue& keys, const std::vector<uint8_t>& codes)
{
    if (!t.too_small) {
        keys.codes.insert(keys.codes.end(), codes.begin(), codes.end());
        return;
    }
    for (size_t i = 0; i + 1 < codes.size(); ++i) {
        if (codes[i] != 0) continue;
        if (codes[i + 1] == SCAN_ALT_X) t.leave_asked = true;
        ++i;   // the scan code
    }
    t.held.insert(t.held.end(), codes.begin(), codes.end());
}

}  // namespace

bool read_keys(TerminalState& t, KeyQueue& keys)
{
    std::vector<uint8_t> codes;
    for (;;) {
        ending_check();   // a safe point: an ending signal that came is acted on now
        if (t.resize_pending) {
            apply_resize(t);
            draw(t);
        }
        if (!t.too_small && !t.held.empty()) {
            keys.codes.insert(keys.codes.end(), t.held.begin(), t.held.end());
            t.held.clear();
        }
        if (!keys.codes.empty()) return true;
        TermInput in;
        codes.clear();
        switch (read_input(in)) {
        case ReadResult::INPUT:
            decode_input(t.decoder, in, codes);
            deliver(t, keys, codes);
            if (t.leave_asked) leave_at_size_message(t);
            continue;
        case ReadResult::RESIZE:   // resizeterm's own note of the resize already handled
            continue;
        case ReadResult::NOTHING:
            break;
        }
        // curses waits the escape delay after an Esc before it hands it over, so whatever
        // followed within the delay has been read by now.
        if (t.decoder.escape_pending) {
            decode_escape_timeout(t.decoder, codes);
            deliver(t, keys, codes);
            continue;
        }
        if (t.hangup) return false;
        if (!wait_for_input(t)) return false;
    }
}
