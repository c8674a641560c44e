// Terminal front end: the shown display of the virtual PC drawn in the terminal with curses,
// and the terminal's keys turned into DOS console codes.
#pragma once

#include "platform/machine.h"
#include "platform/video_bios.h"

#include <cstdint>
#include <string>
#include <vector>

// Takes over the terminal of standard input (alternate screen, raw keys, colours), drawing
// on standard output, or on /dev/tty with a line on stderr when standard output is not a
// terminal, and installs the machine's hooks: the picture is redrawn before every key wait
// and, at a bounded rate, during DOS file services. Every signal that ends the process
// gives the terminal back first (see frontend/endings.h). Returns false with a message in
// *error when the terminal cannot be used; the terminal is then left as it was.
[[nodiscard]] bool terminal_begin(Machine& m, std::string* error);
// Gives the terminal back exactly as terminal_begin found it and removes the hooks.
void terminal_end(Machine& m);

// ---- Colours and attributes ----

// How many colours the terminal gives us: none (also under NO_COLOR), the eight ANSI
// colours (bright foregrounds then come through bold), or sixteen.
enum class ColourDepth : uint8_t { NONE, EIGHT, SIXTEEN };

[[nodiscard]] ColourDepth colour_depth(bool no_color, bool has_colours, int colours, int colour_pairs);

// BIOS colours keep blue in bit 0 and red in bit 2; curses (ANSI) colours keep red in bit 0.
// Bit 3 (bright) stays where it is: 0-15 in, 0-15 out.
[[nodiscard]] constexpr int curses_colour(int bios_colour)
{
    return (bios_colour & 0x0A) | ((bios_colour & 0x01) << 2) | ((bios_colour & 0x04) >> 2);
}

constexpr uint8_t STYLE_BOLD = 0x01;
constexpr uint8_t STYLE_UNDERLINE = 0x02;
constexpr uint8_t STYLE_REVERSE = 0x04;
constexpr uint8_t STYLE_BLINK = 0x08;
constexpr uint8_t STYLE_INVISIBLE = 0x10;   // drawn as a blank

// How one cell is drawn: a colour pair and video attributes (STYLE_* bits). Monochrome
// cells and cells without colour use pair 0: the terminal's own colours, or white on
// black where eight colours need every pair.
struct CellStyle {
    int pair = 0;
    uint8_t flags = 0;
    bool operator==(const CellStyle&) const = default;
};

// Colour pairs: with sixteen colours pair 1 + background * 16 + foreground (1-128); with
// eight, background * 8 + (7 - foreground) (0-63), so that pair 0 is white on black.
// Colours in curses numbering.
[[nodiscard]] int colour_pair(int curses_foreground, int curses_background, ColourDepth depth);
// The curses foreground and background a pair stands for (for initialising it).
struct PairColours {
    int foreground = 0;
    int background = 0;
};
[[nodiscard]] PairColours pair_colours(int pair, ColourDepth depth);
// Number of pairs the depth uses, counting from first_colour_pair(depth).
[[nodiscard]] int colour_pair_count(ColourDepth depth);
[[nodiscard]] int first_colour_pair(ColourDepth depth);

// Attribute: bits 0-3 foreground, 4-6 background, 7 blink. On a monochrome adapter:
// foreground and background 0 invisible, background 7 with foreground 0 reverse video,
// foreground 1 underlined, bit 3 intensity.
[[nodiscard]] CellStyle cell_style(uint8_t attribute, bool mono, ColourDepth depth);

// ---- Cursor ----

// curses cursor visibility for the BIOS cursor: 0 hidden, 1 normal (an underline-like
// shape), 2 very visible (a block of four or more scan lines).
[[nodiscard]] int cursor_visibility(const DisplaySnapshot& s);

// ---- The frame last drawn ----

// What the terminal shows of the display, so that only changed cells are written.
struct ShownFrame {
    bool valid = false;
    uint16_t rows = 0;
    uint16_t columns = 0;
    bool mono = false;
    std::vector<uint16_t> cells;
};

struct FrameChanges {
    bool full = false;             // everything is drawn afresh
    std::vector<uint32_t> cells;   // indices (row * columns + column) to draw
};

// The cells of `s` that differ from the frame: all of them when the frame is not valid or
// the display changed its size or kind. The frame then holds `s`.
[[nodiscard]] FrameChanges frame_changes(ShownFrame& frame, const DisplaySnapshot& s);

// ---- Glyphs in a locale without UTF-8 ----

// How a code page 437 character is drawn when the locale's character set is not UTF-8: a
// character of the terminal's line-drawing set, named by its VT100 letter as terminfo's
// acsc and curses' ACS_ names use it ('q' a horizontal line, 'l' an upper left corner),
// or, for a glyph that set lacks, a plain ASCII stand-in (0x82, an e with an acute
// accent, is 'e'). Double lines become single ones.
struct NarrowGlyph {
    char line_drawing = 0;   // 0: none
    char ascii = ' ';        // printable ASCII; also what stands in when the terminal lacks the line
};
[[nodiscard]] NarrowGlyph narrow_glyph(uint8_t code);

// ---- A window too small for the display ----

// The request for a larger window, word-wrapped to `width_cells` columns.
[[nodiscard]] std::vector<std::string> size_message(int need_columns, int need_rows, int have_columns,
                                                    int have_rows, int width_cells);

// ---- Keys ----

// Keys that curses reports as key codes rather than characters.
enum class HostKey : uint8_t {
    OTHER,    // a key with no DOS code: ignored
    ENTER,
    UP, DOWN, LEFT, RIGHT,
    HOME, END, PAGE_UP, PAGE_DOWN, INSERT, DELETE,
    BACKSPACE,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10,
};

// One thing read from the terminal: a character, or a key code.
struct TermInput {
    bool is_key = false;
    HostKey key = HostKey::OTHER;
    char32_t ch = 0;
};

// The scan code of Alt-X, which follows a 0 in the codes of the key.
constexpr uint8_t SCAN_ALT_X = 0x2D;

// An Esc followed within the escape delay by x is Alt-X (the same bytes a meta x sends).
struct KeyDecoder {
    bool escape_pending = false;   // an Esc was read; what follows decides what it was
};

// Appends the DOS codes of one input to `codes` (0 then the scan code for extended keys).
void decode_input(KeyDecoder& decoder, const TermInput& in, std::vector<uint8_t>& codes);
// The escape delay passed with nothing more read: a pending Esc was the Esc key.
void decode_escape_timeout(KeyDecoder& decoder, std::vector<uint8_t>& codes);
