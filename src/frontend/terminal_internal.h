// The running terminal front end, shared by its parts: the state curses is driven from,
// and the pieces each part gives the others. Only the terminal's own files include this.
#pragma once

#include "frontend/terminal.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <termios.h>
#include <vector>

// Functions, not macros: the function-like macros of curses clash with the standard library.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

struct TerminalState {
    Machine* machine = nullptr;
    SCREEN* screen = nullptr;
    // Where the picture goes: standard output, or /dev/tty when standard output is no
    // terminal (then `tty` is that file, opened here).
    int output_fd = -1;
    FILE* tty = nullptr;
    bool utf8 = true;                // the locale's character set is UTF-8: glyphs as Unicode
    ColourDepth depth = ColourDepth::NONE;
    KeyDecoder decoder;
    std::vector<uint8_t> held;       // codes typed while the window was too small
    ShownFrame frame;
    bool too_small = false;          // the size message is shown instead of the display
    bool leave_asked = false;        // Alt-X was typed while the size message was shown
    int message_columns = 0;         // window size the message was drawn for
    int message_rows = 0;
    int shown_cursor = -1;           // curses cursor visibility last set
    bool hangup = false;             // the terminal reported a hang-up
    bool drawn = false;              // something has been drawn
    std::chrono::steady_clock::time_point last_draw{};
    termios saved_termios{};
    std::string leave_sequence;      // resets the terminal's modes; written from signal handlers
    int wake_pipe[2] = {-1, -1};     // signal handlers write a byte to end the wait for input
    struct sigaction old_resize_action {};
    bool resize_handler_installed = false;
    volatile sig_atomic_t started = 0;          // curses owns the terminal
    volatile sig_atomic_t resize_pending = 0;
};

// ---- terminal_colours.cpp ----
// Starts curses colours for the terminal's depth and sets up every pair the depth uses.
void init_colours(TerminalState& t);

// ---- terminal_draw.cpp ----
void draw(TerminalState& t);
// Takes the window's new size after SIGWINCH; the next draw is a full one.
void apply_resize(TerminalState& t);

// ---- terminal_keys.cpp ----
// Fills `keys` from the terminal; false when the terminal has hung up.
bool read_keys(TerminalState& t, KeyQueue& keys);

// ---- terminal_signals.cpp ----
// Takes over the ending signals (with the terminal's own part in them) and SIGWINCH.
void install_terminal_signals(TerminalState& t);
void restore_terminal_signals(TerminalState& t);

// ---- terminal.cpp ----
// Gives the terminal back through curses and drops the front end (it may be called again).
void leave_terminal();
// Alt-X at the size message: the run ends where it waits, as if left there.
[[noreturn]] void leave_at_size_message(TerminalState& t);
