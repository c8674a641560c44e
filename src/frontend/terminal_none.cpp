// The terminal front end of a build without curses (WebAssembly): there is none, and a run
// that asks for it is told so.
#include "frontend/terminal.h"

bool terminal_begin(Machine&, std::string* error)
{
    *error = "this build has no terminal front end: use --headless";
    return false;
}

void terminal_end(Machine&) {}
