// Terminal front end: the shown display of the virtual PC drawn with ncursesw, keys read in
// raw mode and turned into DOS console codes, and the terminal given back on every ending.
#include "frontend/terminal.h"

#include "frontend/install_report.h"
#include "installer/installer.h"
#include "platform/cp437.h"
#include "platform/dos.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <memory>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELM_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(VELM_ADDRESS_SANITIZER) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define VELM_SANITIZER_DEATH_CALLBACK 1
#endif

#if defined(VELM_ADDRESS_SANITIZER)
// curses keeps the start-up record of a terminal type it could not open, for the life of
// the process.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:new_prescr\n"; }
extern "C" __attribute__((used)) const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

// Functions, not macros: the function-like macros of curses clash with the standard library.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

// ============================================================================
// Pure pieces: colours, cursor, frame, size message, keys
// ============================================================================

ColourDepth colour_depth(bool no_color, bool has_colours, int colours, int colour_pairs)
{
    if (no_color || !has_colours) return ColourDepth::NONE;
    if (colours >= 16 && colour_pairs >= 1 + 16 * 8) return ColourDepth::SIXTEEN;
    if (colours >= 8 && colour_pairs >= 8 * 8) return ColourDepth::EIGHT;
    return ColourDepth::NONE;
}

int colour_pair(int curses_foreground, int curses_background, ColourDepth depth)
{
    switch (depth) {
    case ColourDepth::SIXTEEN: return 1 + (curses_background & 7) * 16 + (curses_foreground & 15);
    case ColourDepth::EIGHT: return (curses_background & 7) * 8 + (7 - (curses_foreground & 7));
    case ColourDepth::NONE: break;
    }
    return 0;
}

PairColours pair_colours(int pair, ColourDepth depth)
{
    switch (depth) {
    case ColourDepth::SIXTEEN: return {(pair - 1) % 16, (pair - 1) / 16};
    case ColourDepth::EIGHT: return {7 - pair % 8, pair / 8};
    case ColourDepth::NONE: break;
    }
    return {};
}

int colour_pair_count(ColourDepth depth)
{
    switch (depth) {
    case ColourDepth::SIXTEEN: return 16 * 8;
    case ColourDepth::EIGHT: return 8 * 8;
    case ColourDepth::NONE: break;
    }
    return 0;
}

int first_colour_pair(ColourDepth depth) { return depth == ColourDepth::SIXTEEN ? 1 : 0; }

namespace {

// Brightness of a BIOS colour (the standard RGBI palette, dark yellow as brown), weighted
// as the eye sees it: decides which of two colours is the lighter when there is no colour.
int colour_luma(int bios_colour)
{
    static constexpr std::array<uint8_t, 16 * 3> RGB = {
        0x00, 0x00, 0x00,  0x00, 0x00, 0xAA,  0x00, 0xAA, 0x00,  0x00, 0xAA, 0xAA,
        0xAA, 0x00, 0x00,  0xAA, 0x00, 0xAA,  0xAA, 0x55, 0x00,  0xAA, 0xAA, 0xAA,
        0x55, 0x55, 0x55,  0x55, 0x55, 0xFF,  0x55, 0xFF, 0x55,  0x55, 0xFF, 0xFF,
        0xFF, 0x55, 0x55,  0xFF, 0x55, 0xFF,  0xFF, 0xFF, 0x55,  0xFF, 0xFF, 0xFF,
    };
    const size_t i = size_t(bios_colour & 15) * 3;
    return 299 * RGB[i] + 587 * RGB[i + 1] + 114 * RGB[i + 2];
}

CellStyle mono_style(uint8_t attribute)
{
    CellStyle style;
    if ((attribute & 0x77) == 0x00) {
        style.flags = STYLE_INVISIBLE;
        return style;
    }
    if (attribute & 0x80) style.flags |= STYLE_BLINK;
    if ((attribute & 0x77) == 0x70) {
        style.flags |= STYLE_REVERSE;
        return style;
    }
    if (attribute & 0x08) style.flags |= STYLE_BOLD;
    if ((attribute & 0x07) == 0x01) style.flags |= STYLE_UNDERLINE;
    return style;
}

}  // namespace

CellStyle cell_style(uint8_t attribute, bool mono, ColourDepth depth)
{
    if (mono) return mono_style(attribute);
    const int foreground = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x07;
    CellStyle style;
    if (attribute & 0x80) style.flags |= STYLE_BLINK;
    switch (depth) {
    case ColourDepth::SIXTEEN:
        style.pair = colour_pair(curses_colour(foreground), curses_colour(background), depth);
        break;
    case ColourDepth::EIGHT:
        style.pair = colour_pair(curses_colour(foreground & 7), curses_colour(background), depth);
        if (foreground & 8) style.flags |= STYLE_BOLD;
        break;
    case ColourDepth::NONE:
        if (foreground == background) return CellStyle{0, STYLE_INVISIBLE};
        if (foreground & 8) style.flags |= STYLE_BOLD;
        if (colour_luma(background) > colour_luma(foreground)) style.flags |= STYLE_REVERSE;
        break;
    }
    return style;
}

int cursor_visibility(const DisplaySnapshot& s)
{
    if (!s.cursor_visible || s.cursor_row >= s.rows || s.cursor_column >= s.columns) return 0;
    // Shape: start scan line in bits 8-12, end scan line in bits 0-4; a start below the
    // end shows no cursor.
    const int start = (s.cursor_shape >> 8) & 0x1F;
    const int end = s.cursor_shape & 0x1F;
    if (start > end) return 0;
    return end - start + 1 >= 4 ? 2 : 1;
}

FrameChanges frame_changes(ShownFrame& frame, const DisplaySnapshot& s)
{
    FrameChanges changes;
    changes.full = !frame.valid || frame.rows != s.rows || frame.columns != s.columns || frame.mono != s.mono ||
                   frame.cells.size() != s.cells.size();
    for (uint32_t i = 0; i < s.cells.size(); ++i)
        if (changes.full || frame.cells[i] != s.cells[i]) changes.cells.push_back(i);
    frame.valid = true;
    frame.rows = s.rows;
    frame.columns = s.columns;
    frame.mono = s.mono;
    frame.cells = s.cells;
    return changes;
}

std::vector<std::string> size_message(int need_columns, int need_rows, int have_columns, int have_rows,
                                      int width_cells)
{
    char first[128];
    char second[128];
    std::snprintf(first, sizeof first, "velminst needs a terminal of at least %d columns by %d rows.",
                  need_columns, need_rows);
    std::snprintf(second, sizeof second, "This one is %d by %d: please make the window larger.", have_columns,
                  have_rows);
    std::vector<std::string> lines;
    if (width_cells <= 0) return lines;
    const size_t width = size_t(width_cells);
    for (const char* paragraph : {first, second}) {
        std::string line;
        const char* p = paragraph;
        while (*p) {
            while (*p == ' ') ++p;
            const char* word_end = p;
            while (*word_end && *word_end != ' ') ++word_end;
            std::string word(p, word_end);
            p = word_end;
            if (word.empty()) break;
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(line);
                line.clear();
            }
            while (word.size() > width) {   // a word longer than the window is cut
                if (!line.empty()) {
                    lines.push_back(line);
                    line.clear();
                }
                lines.push_back(word.substr(0, width));
                word.erase(0, width);
            }
            if (!line.empty()) line += ' ';
            line += word;
        }
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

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

// ============================================================================
// The running front end
// ============================================================================

namespace {

constexpr int ESCAPE_DELAY_MS = 100;
// During DOS file services the picture is redrawn at most this often.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(40);
// After SIGTERM or SIGHUP the program has this long to reach a point where it can give the
// terminal back in order; then the terminal modes are reset from the signal handler.
constexpr unsigned SIGNAL_GRACE_SECONDS = 2;

constexpr std::array<int, 4> ENDING_SIGNALS = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr std::array<int, 5> CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t HANDLED_SIGNALS = ENDING_SIGNALS.size() + CRASH_SIGNALS.size() + 2;   // + SIGALRM, SIGWINCH

struct TerminalState {
    Machine* machine = nullptr;
    SCREEN* screen = nullptr;
    ColourDepth depth = ColourDepth::NONE;
    KeyDecoder decoder;
    std::vector<uint8_t> held;       // codes typed while the window was too small
    ShownFrame frame;
    bool too_small = false;          // the size message is shown instead of the display
    int message_columns = 0;         // window size the message was drawn for
    int message_rows = 0;
    int shown_cursor = -1;           // curses cursor visibility last set
    bool hangup = false;             // the terminal reported a hang-up
    bool drawn = false;              // something has been drawn
    std::chrono::steady_clock::time_point last_draw{};
    termios saved_termios{};
    std::string leave_sequence;      // resets the terminal's modes; written from signal handlers
    int wake_pipe[2] = {-1, -1};     // signal handlers write a byte to end the wait for input
    std::array<int, HANDLED_SIGNALS> signals{};
    std::array<struct sigaction, HANDLED_SIGNALS> old_actions{};
    size_t installed_signals = 0;
    volatile sig_atomic_t started = 0;          // curses owns the terminal
    volatile sig_atomic_t pending_signal = 0;   // an ending signal waits for a safe point
    volatile sig_atomic_t resize_pending = 0;
};

// The running front end, as the signal handlers and the exit handler reach it.
struct TerminalProcess {
    TerminalState* volatile active = nullptr;
    bool exit_handler_registered = false;
};
TerminalProcess process;

// ---- Async-signal-safe pieces ----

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

void wake(TerminalState& t)
{
    const char byte = 1;
    if (t.wake_pipe[1] >= 0) {
        const ssize_t ignored = ::write(t.wake_pipe[1], &byte, 1);
        (void)ignored;
    }
}

// Puts the terminal's modes back without curses: for signal handlers and crashes.
void emergency_restore(TerminalState& t)
{
    if (!t.started) return;
    t.started = 0;
    write_all(STDOUT_FILENO, t.leave_sequence.data(), t.leave_sequence.size());
    tcsetattr(STDIN_FILENO, TCSANOW, &t.saved_termios);
}

// Ends the process as `sig` ends it, also from inside a handler that has it blocked.
[[noreturn]] void die_by_signal(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

extern "C" void on_ending_signal(int sig)
{
    const int saved_errno = errno;
    TerminalState* t = process.active;
    if (t == nullptr || !t->started) die_by_signal(sig);
    if (t->pending_signal != 0) {   // a second one: the program did not come round in time
        emergency_restore(*t);
        die_by_signal(sig);
    }
    t->pending_signal = sig;
    alarm(SIGNAL_GRACE_SECONDS);
    wake(*t);
    errno = saved_errno;
}

extern "C" void on_grace_alarm(int)
{
    TerminalState* t = process.active;
    if (t == nullptr || t->pending_signal == 0) return;
    emergency_restore(*t);
    die_by_signal(t->pending_signal);
}

extern "C" void on_crash_signal(int sig)
{
    TerminalState* t = process.active;
    if (t != nullptr) emergency_restore(*t);
    die_by_signal(sig);
}

extern "C" void on_resize_signal(int)
{
    const int saved_errno = errno;
    TerminalState* t = process.active;
    if (t != nullptr) {
        t->resize_pending = 1;
        wake(*t);
    }
    errno = saved_errno;
}

#if defined(VELM_SANITIZER_DEATH_CALLBACK)
extern "C" void on_sanitizer_death()
{
    TerminalState* t = process.active;
    if (t != nullptr) emergency_restore(*t);
}
#endif

// ---- Signals ----

void install_handler(TerminalState& t, int sig, void (*handler)(int), int flags)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int s : ENDING_SIGNALS) sigaddset(&sa.sa_mask, s);
    sigaddset(&sa.sa_mask, SIGALRM);
    sigaddset(&sa.sa_mask, SIGWINCH);
    sa.sa_flags = flags;
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) return;
    // A signal the caller chose to ignore (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN && sig != SIGWINCH) return;
    if (sigaction(sig, &sa, &old) != 0) return;
    t.signals[t.installed_signals] = sig;
    t.old_actions[t.installed_signals] = old;
    ++t.installed_signals;
}

void install_signals(TerminalState& t)
{
    for (int sig : ENDING_SIGNALS) install_handler(t, sig, on_ending_signal, 0);
    for (int sig : CRASH_SIGNALS) {
#if defined(VELM_ADDRESS_SANITIZER)
        // The sanitizer reports these itself, and its death callback resets the terminal.
        if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE) continue;
#endif
        install_handler(t, sig, on_crash_signal, SA_RESETHAND | SA_NODEFER);
    }
    install_handler(t, SIGALRM, on_grace_alarm, 0);
    install_handler(t, SIGWINCH, on_resize_signal, 0);
#if defined(VELM_SANITIZER_DEATH_CALLBACK)
    __sanitizer_set_death_callback(on_sanitizer_death);
#endif
}

void restore_signals(TerminalState& t)
{
    alarm(0);
    for (size_t i = t.installed_signals; i-- > 0;) sigaction(t.signals[i], &t.old_actions[i], nullptr);
    t.installed_signals = 0;
#if defined(VELM_SANITIZER_DEATH_CALLBACK)
    __sanitizer_set_death_callback(nullptr);
#endif
}

// ---- Leaving ----

void report_drives(const Machine& m)
{
    for (uint8_t drive : dos_drives_written(m)) {
        const std::string root = dos_drive_root(m, drive);
        std::fprintf(stderr, "velminst: drive %c: is the host directory %s\n", char('A' + drive), root.c_str());
    }
}

struct LeftTerminal {
    Machine* machine = nullptr;   // null when no front end was running
    int pending_signal = 0;       // an ending signal that came while leaving
};

// Gives the terminal back through curses and drops the front end.
LeftTerminal leave_terminal()
{
    TerminalState* t = process.active;
    if (t == nullptr) return {};
    std::unique_ptr<TerminalState> owned(t);
    Machine* m = t->machine;
    m->hooks.key_wait = nullptr;
    m->hooks.key_source = nullptr;
    m->hooks.input_ended = nullptr;
    m->hooks.bell = nullptr;
    m->hooks.dos_activity = nullptr;
    if (t->started) {
        // Leave a blank picture behind: a terminal without an alternate screen keeps it,
        // and one with it sometimes carries lines of it over when the size changed.
        if (t->drawn) {
            werase(stdscr);
            wrefresh(stdscr);
        }
        endwin();
        t->started = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t->saved_termios);
    }
    if (t->screen != nullptr) delscreen(t->screen);
    restore_signals(*t);
    process.active = nullptr;
    for (int& fd : t->wake_pipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    return {m, t->pending_signal};
}

// After the terminal is back: where the drives lie, then the end a signal asked for.
void finish_leaving(const LeftTerminal& left)
{
    if (left.machine != nullptr) report_drives(*left.machine);
    if (left.machine != nullptr) report_installation(*left.machine, program.finished_destination);
    if (left.pending_signal != 0) {
        std::fflush(stderr);
        die_by_signal(left.pending_signal);
    }
}

void on_process_exit() { finish_leaving(leave_terminal()); }

// An ending signal arrived: leave in order, then end as the signal would have.
void check_signals(TerminalState& t)
{
    if (t.pending_signal == 0) return;
    finish_leaving(leave_terminal());
}

// ---- Drawing ----

void set_cursor(TerminalState& t, int visibility)
{
    if (visibility == t.shown_cursor) return;
    if (curs_set(visibility) == ERR && visibility == 2) curs_set(1);
    t.shown_cursor = visibility;
}

void draw_cell(const TerminalState& t, int row, int column, uint16_t cell, bool mono)
{
    const CellStyle style = cell_style(uint8_t(cell >> 8), mono, t.depth);
    wchar_t text[2] = {wchar_t(CP437_UNICODE[cell & 0xFF]), L'\0'};
    attr_t attrs = A_NORMAL;
    if (style.flags & STYLE_INVISIBLE) text[0] = L' ';
    if (style.flags & STYLE_BOLD) attrs |= A_BOLD;
    if (style.flags & STYLE_UNDERLINE) attrs |= A_UNDERLINE;
    if (style.flags & STYLE_REVERSE) attrs |= A_REVERSE;
    if (style.flags & STYLE_BLINK) attrs |= A_BLINK;
    cchar_t cc;
    setcchar(&cc, text, attrs, short(style.pair), nullptr);
    // The bottom right cell cannot move the cursor on; the cell is written all the same.
    mvwadd_wch(stdscr, row, column, &cc);
}

void draw_size_message(TerminalState& t, const DisplaySnapshot& s, int have_columns, int have_rows)
{
    if (t.too_small && t.message_columns == have_columns && t.message_rows == have_rows) return;
    t.too_small = true;
    t.message_columns = have_columns;
    t.message_rows = have_rows;
    t.frame.valid = false;
    werase(stdscr);
    const std::vector<std::string> lines = size_message(s.columns, s.rows, have_columns, have_rows, have_columns);
    const int top = std::max(0, (have_rows - int(lines.size())) / 2);
    for (size_t i = 0; i < lines.size() && top + int(i) < have_rows; ++i) {
        const int left = std::max(0, (have_columns - int(lines[i].size())) / 2);
        mvwaddnstr(stdscr, top + int(i), left, lines[i].c_str(), int(lines[i].size()));
    }
    set_cursor(t, 0);
    leaveok(stdscr, TRUE);
    wnoutrefresh(stdscr);
    doupdate();
}

void draw(TerminalState& t)
{
    const DisplaySnapshot s = display_snapshot(*t.machine);
    t.last_draw = std::chrono::steady_clock::now();
    t.drawn = true;
    int have_rows = 0;
    int have_columns = 0;
    getmaxyx(stdscr, have_rows, have_columns);
    if (have_rows < s.rows || have_columns < s.columns) {
        draw_size_message(t, s, have_columns, have_rows);
        return;
    }
    t.too_small = false;
    const FrameChanges changes = frame_changes(t.frame, s);
    if (changes.full) werase(stdscr);
    for (uint32_t i : changes.cells) draw_cell(t, int(i / s.columns), int(i % s.columns), s.cells[i], s.mono);
    const int visibility = cursor_visibility(s);
    if (visibility == 0) {
        leaveok(stdscr, TRUE);
    } else {
        leaveok(stdscr, FALSE);
        wmove(stdscr, s.cursor_row, s.cursor_column);
    }
    set_cursor(t, visibility);
    wnoutrefresh(stdscr);
    doupdate();
}

void apply_resize(TerminalState& t)
{
    t.resize_pending = 0;
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resizeterm(ws.ws_row, ws.ws_col);
    t.frame.valid = false;
    t.too_small = false;
    clearok(curscr, TRUE);
}

// ---- Keys ----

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

void deliver(TerminalState& t, KeyQueue& keys, const std::vector<uint8_t>& codes)
{
    if (t.too_small)
        t.held.insert(t.held.end(), codes.begin(), codes.end());
    else
        keys.codes.insert(keys.codes.end(), codes.begin(), codes.end());
}

bool read_keys(TerminalState& t, KeyQueue& keys)
{
    std::vector<uint8_t> codes;
    for (;;) {
        check_signals(t);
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

// ---- Hooks ----

void on_key_wait(TerminalState& t)
{
    check_signals(t);
    if (t.resize_pending) apply_resize(t);
    draw(t);
}

void on_dos_activity(TerminalState& t)
{
    check_signals(t);
    if (t.resize_pending) {
        apply_resize(t);
        draw(t);
    } else if (std::chrono::steady_clock::now() - t.last_draw >= REDRAW_INTERVAL) {
        draw(t);
    }
}

[[noreturn]] void on_input_ended()
{
    const LeftTerminal left = leave_terminal();
    std::fputs("velminst: input ended while waiting for a key\n", stderr);
    finish_leaving(left);
    std::exit(3);
}

// ---- Starting ----

// ncursesw draws the code page's glyphs only in a UTF-8 character set. Only the character
// type category is taken from the environment: number formats stay those of "C".
void choose_locale()
{
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
    // A locale without UTF-8 (often just unset) on what is nearly always a UTF-8 terminal.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
}

void append_capability(std::string& out, const char* name)
{
    char* s = tigetstr(name);
    if (s != nullptr && s != reinterpret_cast<char*>(-1)) out += s;
}

void init_colours(TerminalState& t)
{
    const char* no_color = std::getenv("NO_COLOR");
    const bool without_colour = no_color != nullptr && no_color[0] != '\0';
    if (!without_colour && has_colors()) start_color();
    t.depth = colour_depth(without_colour, has_colors(), COLORS, COLOR_PAIRS);
    // Pair 0 is what curses clears with: the terminal's own colours, except with eight
    // colours, where every one of the 64 pairs is needed and pair 0 is white on black.
    if (t.depth == ColourDepth::EIGHT)
        assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    else if (t.depth == ColourDepth::SIXTEEN)
        use_default_colors();
    const int first = first_colour_pair(t.depth);
    for (int pair = first; pair < first + colour_pair_count(t.depth); ++pair) {
        if (pair == 0) continue;   // pair 0 is set by assume_default_colors
        const PairColours c = pair_colours(pair, t.depth);
        init_pair(short(pair), short(c.foreground), short(c.background));
    }
}

bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
}

}  // namespace

bool terminal_begin(Machine& m, std::string* error)
{
    if (process.active != nullptr) return fail(error, "the terminal front end is already running");
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return fail(error, "standard input and standard output must be a terminal");
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0') return fail(error, "TERM is not set: the terminal type is unknown");

    auto owned = std::make_unique<TerminalState>();
    owned->machine = &m;
    if (tcgetattr(STDIN_FILENO, &owned->saved_termios) != 0)
        return fail(error, std::string("cannot read the terminal settings: ") + std::strerror(errno));
    if (pipe2(owned->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(error, std::string("cannot set up the terminal: ") + std::strerror(errno));
    choose_locale();

    // From here on leave_terminal() owns the state and undoes whatever has been set up.
    TerminalState* t = owned.release();
    process.active = t;
    // The handlers go in before curses starts, so curses keeps its own off these signals.
    install_signals(*t);
    if (!process.exit_handler_registered) {
        std::atexit(on_process_exit);
        process.exit_handler_registered = true;
    }

    use_tioctl(TRUE);   // the window's real size, as resizing reads it, over LINES and COLUMNS
    t->screen = newterm(term, stdout, stdin);
    if (t->screen == nullptr) {
        leave_terminal();
        return fail(error, std::string("cannot use the terminal type \"") + term + "\"");
    }
    t->started = 1;
    const char* cup = tigetstr("cup");
    if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) {
        leave_terminal();
        return fail(error, std::string("the terminal type \"") + term + "\" cannot place the cursor");
    }
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    if (std::getenv("ESCDELAY") == nullptr) set_escdelay(ESCAPE_DELAY_MS);
    init_colours(*t);

    // Cancel any sequence under way, then attributes, cursor, keypad and screen back.
    t->leave_sequence.assign(1, char(0x18));
    append_capability(t->leave_sequence, "sgr0");
    append_capability(t->leave_sequence, "cnorm");
    append_capability(t->leave_sequence, "rmkx");
    append_capability(t->leave_sequence, "rmcup");

    TerminalState* state = t;
    m.hooks.key_wait = [state] { on_key_wait(*state); };
    m.hooks.key_source = [state](KeyQueue& keys) { return read_keys(*state, keys); };
    m.hooks.input_ended = [] { on_input_ended(); };
    m.hooks.bell = [] { beep(); };
    m.hooks.dos_activity = [state] { on_dos_activity(*state); };
    draw(*state);
    return true;
}

void terminal_end(Machine& m)
{
    TerminalState* t = process.active;
    if (t == nullptr || t->machine != &m) return;
    finish_leaving(leave_terminal());
}
