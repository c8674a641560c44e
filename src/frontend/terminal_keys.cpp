// Terminal front end, keys: what the terminal sends turned into DOS console codes (Esc and
// x within the escape delay is Alt-X), read without blocking the picture's updates.
#include "frontend/terminal_internal.h"

#include "frontend/endings.h"
#include "platform/cp437.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr uint8_t DOS_ESCAPE = 27;
constexpr uint8_t DOS_BACKSPACE = 8;
constexpr uint8_t DOS_ENTER = 13;
constexpr uint8_t SCAN_ALT_X = 0x2D;

void push_extended(std::vector<uint8_t>& codes, uint8_t scan)
{
    codes.push_back(0);
    codes.push_back(scan);
}

void push_host_key(HostKey key, std::vector<uint8_t>& codes)
{
    switch (key) {
    case HostKey::ENTER: codes.push_back(DOS_ENTER); return;
    case HostKey::BACKSPACE: codes.push_back(DOS_BACKSPACE); return;
    case HostKey::UP: push_extended(codes, 0x48); return;
    case HostKey::DOWN: push_extended(codes, 0x50); return;
    case HostKey::LEFT: push_extended(codes, 0x4B); return;
    case HostKey::RIGHT: push_extended(codes, 0x4D); return;
    case HostKey::HOME: push_extended(codes, 0x47); return;
    case HostKey::END: push_extended(codes, 0x4F); return;
    case HostKey::PAGE_UP: push_extended(codes, 0x49); return;
    case HostKey::PAGE_DOWN: push_extended(codes, 0x51); return;
    case HostKey::INSERT: push_extended(codes, 0x52); return;
    case HostKey::DELETE: push_extended(codes, 0x53); return;
    case HostKey::F1: case HostKey::F2: case HostKey::F3: case HostKey::F4: case HostKey::F5:
    case HostKey::F6: case HostKey::F7: case HostKey::F8: case HostKey::F9: case HostKey::F10:
        push_extended(codes, uint8_t(0x3B + (int(key) - int(HostKey::F1))));   // F1 is scan code 59
        return;
    case HostKey::OTHER: return;
    }
}

void push_character(char32_t ch, std::vector<uint8_t>& codes)
{
    if (ch == 127 || ch == 8) {
        codes.push_back(DOS_BACKSPACE);
    } else if (ch >= 1 && ch <= 26) {   // Ctrl-A ... Ctrl-Z, Tab and Enter among them
        codes.push_back(uint8_t(ch));
    } else if (ch >= 0x20 && ch < 0x7F) {
        codes.push_back(uint8_t(ch));
    } else if (ch >= 0x80) {
        const int code = cp437_from_unicode(ch);
        if (code > 0) codes.push_back(uint8_t(code));
    }
}

}  // namespace

void decode_input(KeyDecoder& decoder, const TermInput& in, std::vector<uint8_t>& codes)
{
    if (decoder.escape_pending) {
        decoder.escape_pending = false;
        if (!in.is_key) {
            if (in.ch == U'x' || in.ch == U'X') {
                push_extended(codes, SCAN_ALT_X);
            } else if (in.ch == DOS_ESCAPE) {
                codes.push_back(DOS_ESCAPE);
                decoder.escape_pending = true;
            }
            // A meta form of any other character has no DOS code.
            return;
        }
        codes.push_back(DOS_ESCAPE);   // Esc, then a key of its own
    }
    if (in.is_key) {
        push_host_key(in.key, codes);
    } else if (in.ch == DOS_ESCAPE) {
        decoder.escape_pending = true;
    } else {
        push_character(in.ch, codes);
    }
}

void decode_escape_timeout(KeyDecoder& decoder, std::vector<uint8_t>& codes)
{
    if (!decoder.escape_pending) return;
    decoder.escape_pending = false;
    codes.push_back(DOS_ESCAPE);
}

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
