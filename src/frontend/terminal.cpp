// Terminal front end: the shown display of the virtual PC drawn with ncursesw, keys read in
// raw mode and turned into DOS console codes, and the terminal given back on every ending.
// This part starts and leaves the terminal and installs the machine's hooks.
#include "frontend/terminal_internal.h"

#include "frontend/dry_run_report.h"
#include "frontend/endings.h"
#include "frontend/run_outcome.h"
#include "host/out_of_memory.h"
#include "host/sanitizer.h"
#include "installer/program_data.h"
#include "dos/dos.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

#if defined(VELM_ADDRESS_SANITIZER)
// curses keeps the start-up record of a terminal type it could not open, for the life of
// the process.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:new_prescr\n"; }
extern "C" __attribute__((used)) const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

constexpr int ESCAPE_DELAY_MS = 100;
// More than curses takes to start on any terminal.
constexpr size_t CURSES_ROOM_BYTES = size_t(4) << 20;
// During DOS file services the picture is redrawn at most this often.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(40);

// The running front end, as the exit handler reaches it.
struct TerminalProcess {
    TerminalState* active = nullptr;
    bool exit_handler_registered = false;
};
TerminalProcess process;

void on_process_exit()
{
    leave_terminal();
    ending_check();
}

// ---- Hooks ----

void on_key_wait(TerminalState& t)
{
    ending_check();
    if (t.resize_pending) apply_resize(t);
    draw(t);
}

void on_dos_activity(TerminalState& t)
{
    ending_check();
    if (t.resize_pending) {
        apply_resize(t);
        draw(t);
    } else if (std::chrono::steady_clock::now() - t.last_draw >= REDRAW_INTERVAL) {
        draw(t);
    }
}

[[noreturn]] void on_input_ended(TerminalState& t)
{
    Machine& m = *t.machine;   // t goes with the terminal
    dos_drop_created_files(m);
    leave_terminal();
    std::fputs("velminst: input ended while waiting for a key\n", stderr);
    report_kept_copies(m);
    ending_check();
    std::exit(report_dry_run(m, 3));
}

// ---- Starting ----

// The character set is the locale's, as the terminal is set up for it: true when it is
// UTF-8 (the code page's glyphs as Unicode), false for any other (the terminal's own
// line-drawing set and ASCII). Only the character type category is taken from the
// environment: number formats stay those of "C".
bool choose_locale()
{
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

constexpr const char* HEADLESS_HINT = "; use velminst --headless for a transcript instead";

void append_capability(std::string& out, const char* name)
{
    char* s = tigetstr(name);
    if (s != nullptr && s != reinterpret_cast<char*>(-1)) out += s;
}

bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
}

// The terminal to draw on: standard output when it is one, else /dev/tty, which must be
// the terminal of standard input (keys are read there, and its modes are set there).
bool open_output(TerminalState& t, std::string* error)
{
    if (isatty(STDOUT_FILENO)) {
        t.output_fd = STDOUT_FILENO;
        return true;
    }
    // /dev/tty is the session's controlling terminal: it must be the one keys come from.
    if (tcgetsid(STDIN_FILENO) != getsid(0))
        return fail(error, std::string("standard output is not a terminal, and standard input is not the "
                                       "controlling terminal (/dev/tty)") + HEADLESS_HINT);
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(error, std::string("standard output is not a terminal, and /dev/tty cannot be opened: ") +
                                       std::strerror(errno) + HEADLESS_HINT);
    t.tty = fdopen(fd, "w");
    if (t.tty == nullptr) {
        ::close(fd);
        return fail(error, std::string("cannot use /dev/tty: ") + std::strerror(errno) + HEADLESS_HINT);
    }
    t.output_fd = fd;
    std::fputs("velminst: standard output is not a terminal: drawing on /dev/tty (velminst --headless writes a "
               "transcript to standard output instead)\n",
               stderr);
    return true;
}

}  // namespace

void leave_terminal()
{
    TerminalState* t = process.active;
    if (t == nullptr) return;
    std::unique_ptr<TerminalState> owned(t);
    process.active = nullptr;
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
        tcsetattr(STDIN_FILENO, TCSANOW, &t->saved_termios);
        // Until here a handler gives the modes back itself.
        t->started = 0;
    }
    if (t->screen != nullptr) delscreen(t->screen);
    if (t->tty != nullptr) std::fclose(t->tty);
    restore_terminal_signals(*t);
    for (int& fd : t->wake_pipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

bool terminal_begin(Machine& m, std::string* error)
{
    if (process.active != nullptr) return fail(error, "the terminal front end is already running");
    if (!isatty(STDIN_FILENO)) return fail(error, "standard input must be a terminal");
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0')
        return fail(error, std::string("TERM is not set: the terminal type is unknown") + HEADLESS_HINT);

    auto owned = std::make_unique<TerminalState>();
    owned->machine = &m;
    if (tcgetattr(STDIN_FILENO, &owned->saved_termios) != 0)
        return fail(error, std::string("cannot read the terminal settings: ") + std::strerror(errno));
    if (pipe2(owned->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(error, std::string("cannot set up the terminal: ") + std::strerror(errno));
    owned->utf8 = choose_locale();

    // From here on leave_terminal() owns the state and undoes whatever has been set up.
    TerminalState* t = owned.release();
    process.active = t;
    // The handlers go in before curses starts, so curses keeps its own off these signals.
    install_terminal_signals(*t);
    if (!process.exit_handler_registered) {
        std::atexit(on_process_exit);
        process.exit_handler_registered = true;
    }

    use_tioctl(TRUE);   // the window's real size, as resizing reads it, over LINES and COLUMNS
    if (!open_output(*t, error)) {
        leave_terminal();
        return false;
    }
    FILE* const drawn_on = t->tty != nullptr ? t->tty : stdout;
    // curses tells no reason when it cannot start, and ends the process itself when memory
    // runs out while it reads the terminal's description: the room it needs is made sure
    // of first, so that memory that ran out is neither taken for a terminal type that
    // cannot be used nor left to curses' own ending.
    void* const room = std::malloc(CURSES_ROOM_BYTES);
    if (room == nullptr) memory_ran_out();
    std::free(room);
    t->screen = newterm(term, drawn_on, stdin);
    if (t->screen == nullptr) {
        leave_terminal();
        return fail(error, std::string("cannot use the terminal type \"") + term + "\"" + HEADLESS_HINT);
    }
    t->started = 1;
    const char* cup = tigetstr("cup");
    if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) {
        leave_terminal();
        return fail(error, std::string("the terminal type \"") + term + "\" cannot place the cursor" + HEADLESS_HINT);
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
    m.hooks.input_ended = [state] { on_input_ended(*state); };
    m.hooks.bell = [] { beep(); };
    m.hooks.dos_activity = [state] { on_dos_activity(*state); };
    draw(*state);
    return true;
}

void terminal_end(Machine& m)
{
    TerminalState* t = process.active;
    if (t == nullptr || t->machine != &m) return;
    leave_terminal();
    // An ending signal that came after the last safe point ends the process now.
    ending_check();
}

void leave_at_size_message(TerminalState& t)
{
    Machine& m = *t.machine;   // the terminal's state goes with leave_terminal
    dos_drop_created_files(m);
    leave_terminal();
    ending_check();
    // The installation ends here as it stands: finished at its closing box, an error box,
    // or left unfinished.
    std::exit(report_dry_run(m, finish_run(m, true)));
}
