// Terminal front end: the shown display of the virtual PC drawn with ncursesw, keys read in
// raw mode and turned into DOS console codes, and the terminal given back on every ending.
// This part starts and leaves the terminal and installs the machine's hooks.
#include "frontend/terminal_internal.h"

#include "frontend/endings.h"
#include "frontend/install_report.h"
#include "host/sanitizer.h"
#include "installer/program_data.h"
#include "platform/dos.h"

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <memory>
#include <unistd.h>

#if defined(VELM_ADDRESS_SANITIZER)
// curses keeps the start-up record of a terminal type it could not open, for the life of
// the process.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:new_prescr\n"; }
extern "C" __attribute__((used)) const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

constexpr int ESCAPE_DELAY_MS = 100;
// During DOS file services the picture is redrawn at most this often.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(40);

// The running front end, as the exit handler reaches it.
struct TerminalProcess {
    TerminalState* active = nullptr;
    bool exit_handler_registered = false;
};
TerminalProcess process;

void report_drives(const Machine& m)
{
    for (uint8_t drive : dos_drives_written(m)) {
        const std::string root = dos_drive_root(m, drive);
        std::fprintf(stderr, "velminst: drive %c: is the host directory %s\n", char('A' + drive), root.c_str());
    }
}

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
    dos_drop_created_files(*t.machine);
    leave_terminal();
    std::fputs("velminst: input ended while waiting for a key\n", stderr);
    ending_check();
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

bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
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
        t->started = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &t->saved_termios);
    }
    if (t->screen != nullptr) delscreen(t->screen);
    restore_terminal_signals(*t);
    for (int& fd : t->wake_pipe)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    report_drives(*m);
    report_installation(*m, program.finished_destination);
}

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
    install_terminal_signals(*t);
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
