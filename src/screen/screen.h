// The installer's text screen library: character cells written straight into the text
// display memory (retrace-timed where the adapter shows snow) or through the video BIOS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Cell of the text display memory: low byte the character (code page 437), high byte the
// attribute (bits 0-3 foreground, 4-6 background, 7 blink). 0x1F20: a space, white on blue.
using ScreenCell = uint16_t;

// A position of the hardware cursor as the BIOS takes it: column in the low byte, row in
// the high byte.
struct CursorPos {
    uint8_t column = 0;
    uint8_t row = 0;
    friend constexpr bool operator==(CursorPos, CursorPos) = default;
};

// The library's one state record. The initialisers are the values it holds when the
// program starts; tests put them back with `screen_state = ScreenState{}`.
struct ScreenState {
    uint16_t rows = 25;
    uint16_t columns = 0;                 // set by scr_init
    CursorPos cursor_cache{};             // where the library last moved the hardware cursor
    uint16_t text_row = 0;                // where scr_putc writes next
    uint16_t text_column = 0;
    uint16_t cursor_shape = 0;            // start scan line high byte, end line low byte
    int16_t hide_count = 0;               // nesting of scr_cursor_off; never below 0
    uint8_t colour = 0x07;                // attribute of text, cleared cells, scrolled-in rows
    uint8_t mono = 1;                     // kept set only when the mode found is 7 or 15
    uint8_t retrace_wait = 1;             // time every direct display access to the CRT retrace
    uint8_t video_mode = 0;
    uint8_t initialised = 0;
    uint8_t ega = 0;                      // an EGA/VGA BIOS answered get-font-information
    uint8_t page = 0;                     // display page for every BIOS cursor/character call
    uint16_t display_offset = 0;          // from the shadow-buffer query, handed back to it
    uint16_t display_segment = 0xB000;    // display memory written directly; 0: BIOS output
    uint16_t startup_cursor_shape = 0;    // put back by scr_done
    friend bool operator==(const ScreenState&, const ScreenState&) = default;
};

extern ScreenState screen_state;

// Start line byte bit 5 set: the adapter shows no cursor.
constexpr uint16_t CURSOR_HIDDEN = 0x2000;

// Successive status reads with bit 0 set that mean a vertical retrace (a horizontal one
// ends sooner), and the most cells moved at once inside one.
constexpr int RETRACE_POLLS = 6;
constexpr int BURST_CELLS = 250;

// Size of the buffer scr_printf formats into: 81 characters and the terminating zero.
// Longer output is cut at 81 characters.
constexpr size_t SCR_PRINTF_BUFFER = 82;

struct FrameStyle {
    uint8_t top_left, top_right, bottom_left, bottom_right, vertical, horizontal;
};

constexpr uint16_t FRAME_DOUBLE = 0;
constexpr uint16_t FRAME_SINGLE = 1;
constexpr uint16_t FRAME_SOLID = 2;
constexpr uint16_t FRAME_DOUBLE_HORIZONTAL = 3;
constexpr uint16_t FRAME_DOUBLE_VERTICAL = 4;

// Code page 437 line-drawing characters of each style.
inline constexpr std::array<FrameStyle, 5> FRAME_STYLES = {{
    {0xC9, 0xBB, 0xC8, 0xBC, 0xBA, 0xCD},  // ╔ ╗ ╚ ╝ ║ ═
    {0xDA, 0xBF, 0xC0, 0xD9, 0xB3, 0xC4},  // ┌ ┐ └ ┘ │ ─
    {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB},  // █ █ █ █ █ █
    {0xD5, 0xB8, 0xD4, 0xBE, 0xB3, 0xCD},  // ╒ ╕ ╘ ╛ │ ═
    {0xD6, 0xB7, 0xD3, 0xBD, 0xBA, 0xC4},  // ╓ ╖ ╙ ╜ ║ ─
}};

// --- State, adapter set-up and cursor ---
void scr_init();
void scr_done();
uint16_t scr_get_mode();
void scr_set_mode(uint16_t mode);
void scr_cursor_off();
void scr_cursor_on();
void scr_set_cursor_shape(uint16_t shape);
void scr_sync_cursor();
void scr_goto(uint16_t row, uint16_t column);
void scr_set_colour(uint16_t attribute);
uint16_t scr_get_colour();
void scr_set_reverse();
void scr_set_normal();
void scr_use_bios();
void scr_set_43_50_lines();
void scr_set_25_lines();

// --- Cells, text, fills and frames ---
void scr_put_cell(uint16_t row, uint16_t column, ScreenCell cell);
ScreenCell scr_get_cell(uint16_t row, uint16_t column);
void scr_write_char(uint16_t ch);
// Result: the character code, or 10 for a line feed, vertical tab or form feed that scrolled.
uint16_t scr_putc(uint16_t ch);
uint16_t scr_putchar(uint16_t ch);
void scr_puts(const char* text);
// Texts from outside the program go in as "%s" arguments, never as the format.
void scr_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void scr_fill(ScreenCell cell, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right);
void scr_frame(uint16_t style, uint16_t attribute, uint16_t top, uint16_t left, uint16_t bottom,
               uint16_t right);
void scr_scroll_up();
// lines: signed 8-bit; above 0 scrolls up, below 0 down, 0 blanks the window.
void scr_scroll_window(int16_t lines, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right,
                       uint16_t attribute);
void scr_clear_eol();
void scr_clear_eos();

// --- Rectangle save and restore ---
// buffer: (bottom - top + 1) x (right - left + 1) cells, row-major.
void scr_save_rect(ScreenCell* buffer, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right);
void scr_restore_rect(const ScreenCell* buffer, uint16_t top, uint16_t left, uint16_t bottom,
                      uint16_t right);
