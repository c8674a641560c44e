// Cell access, teletype-style text output, formatted text, fills, frames, scrolling and
// clearing, on display memory or through the video BIOS.
#include "screen/screen.h"

#include "platform/machine.h"
#include "platform/video_bios.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint8_t STATUS_BLANKED = 0x01;  // CRT status bit 0: horizontal or vertical retrace

bool direct_output() { return screen_state.display_segment != 0; }

FarPtr display_at(uint16_t offset) { return FarPtr{screen_state.display_segment, offset}; }

// Byte offset of a cell given as (row, column), from the low 8 bits of each factor.
uint16_t cell_offset(uint16_t row, uint16_t column)
{
    return uint16_t((uint8_t(screen_state.columns) * uint8_t(row) + uint8_t(column)) * 2);
}

// Byte offset of the text position (16-bit arithmetic).
uint16_t text_offset()
{
    const ScreenState& s = screen_state;
    return uint16_t((s.columns * s.text_row + s.text_column) * 2);
}

// Waits for a retrace in progress to pass (interrupts on), then for the next one to begin
// with interrupts off; the caller makes its one display access and enables them again.
void await_retrace_start()
{
    while (port_in(CRT_STATUS_PORT) & STATUS_BLANKED) {
    }
    cpu_cli();
    while (!(port_in(CRT_STATUS_PORT) & STATUS_BLANKED)) {
    }
}

void display_write(uint16_t offset, ScreenCell cell)
{
    if (!screen_state.retrace_wait) {
        mem_write16(display_at(offset), cell);
        return;
    }
    await_retrace_start();
    mem_write16(display_at(offset), cell);
    cpu_sti();
}

ScreenCell display_read(uint16_t offset)
{
    if (!screen_state.retrace_wait) return mem_read16(display_at(offset));
    await_retrace_start();
    const ScreenCell cell = mem_read16(display_at(offset));
    cpu_sti();
    return cell;
}

void bios_move_cursor(uint16_t row, uint16_t column)
{
    ScreenState& s = screen_state;
    s.cursor_cache = CursorPos{uint8_t(column), uint8_t(row)};
    bios_set_cursor_pos(s.page, uint8_t(row), uint8_t(column));
}

ScreenCell blank_cell() { return ScreenCell((screen_state.colour << 8) | 0x20); }

// Blanks `count` cells from the text position on; the text position stays.
void clear_from_text_position(uint32_t count)
{
    ScreenState& s = screen_state;
    if (count == 0) return;
    if (direct_output()) {
        const uint16_t start = text_offset();
        for (uint32_t i = 0; i < count; ++i) display_write(uint16_t(start + i * 2), blank_cell());
        return;
    }
    scr_sync_cursor();
    bios_write_char_attr(0x20, s.colour, s.page, uint16_t(count));
}

// Moves the text position to column 0 of the next row, scrolling on the last row.
// Returns whether it scrolled.
bool next_line()
{
    ScreenState& s = screen_state;
    s.text_column = 0;
    if (uint32_t(s.text_row) + 1 < s.rows) {
        ++s.text_row;
        return false;
    }
    scr_scroll_up();
    return true;
}

}  // namespace

void scr_put_cell(uint16_t row, uint16_t column, ScreenCell cell)
{
    if (direct_output()) {
        display_write(cell_offset(row, column), cell);
        return;
    }
    bios_move_cursor(row, column);
    bios_write_char_attr(uint8_t(cell), uint8_t(cell >> 8), screen_state.page, 1);
}

ScreenCell scr_get_cell(uint16_t row, uint16_t column)
{
    if (direct_output()) return display_read(cell_offset(row, column));
    bios_move_cursor(row, column);
    return bios_read_char_attr(screen_state.page);
}

void scr_write_char(uint16_t ch)
{
    const ScreenState& s = screen_state;
    if (direct_output()) {
        display_write(text_offset(), ScreenCell((s.colour << 8) | uint8_t(ch)));
        return;
    }
    scr_sync_cursor();
    bios_write_char_attr(uint8_t(ch), s.colour, s.page, 1);
}

uint16_t scr_putc(uint16_t ch)
{
    ScreenState& s = screen_state;
    const uint8_t code = uint8_t(ch);
    switch (code) {
    case 7:
        dos_char_out(7);
        return 7;
    case 8:
        if (s.text_column != 0) --s.text_column;
        return 8;
    case 9:
        s.text_column = uint16_t((s.text_column | 7) + 1);
        if (s.text_column >= s.columns) s.text_column = uint16_t(s.columns - 1);
        return 9;
    case 10:
    case 11:
    case 12:
        return next_line() ? 10 : code;
    case 13:
        s.text_column = 0;
        return 13;
    case 127:
        return 127;
    default:
        break;
    }
    scr_write_char(code);
    if (uint32_t(s.text_column) + 1 < s.columns) {
        ++s.text_column;
    } else if (next_line()) {
        s.text_row = uint16_t(s.rows - 1);
    }
    return code;
}

uint16_t scr_putchar(uint16_t ch) { return scr_putc(ch); }

void scr_puts(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) scr_putc(uint8_t(*p));
}

void scr_printf(const char* format, ...)
{
    char buffer[SCR_PRINTF_BUFFER];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;  // an encoding error: nothing to show
    scr_puts(buffer);
}

void scr_fill(ScreenCell cell, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right)
{
    for (uint32_t row = top; row <= bottom; ++row)
        for (uint32_t column = left; column <= right; ++column) scr_put_cell(uint16_t(row), uint16_t(column), cell);
}

void scr_frame(uint16_t style, uint16_t attribute, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right)
{
    // An unknown style draws nothing rather than reading past the table.
    if (style >= FRAME_STYLES.size()) return;
    const FrameStyle& f = FRAME_STYLES[style];
    const auto cell = [attribute](uint8_t ch) { return ScreenCell((uint8_t(attribute) << 8) | ch); };

    scr_put_cell(top, left, cell(f.top_left));
    scr_put_cell(top, right, cell(f.top_right));
    scr_put_cell(bottom, left, cell(f.bottom_left));
    scr_put_cell(bottom, right, cell(f.bottom_right));
    for (uint32_t column = uint32_t(left) + 1; column < right; ++column) {
        scr_put_cell(top, uint16_t(column), cell(f.horizontal));
        scr_put_cell(bottom, uint16_t(column), cell(f.horizontal));
    }
    for (uint32_t row = uint32_t(top) + 1; row < bottom; ++row) {
        scr_put_cell(uint16_t(row), left, cell(f.vertical));
        scr_put_cell(uint16_t(row), right, cell(f.vertical));
    }
}

void scr_scroll_up()
{
    const ScreenState& s = screen_state;
    if (direct_output() && !s.retrace_wait) {
        const uint32_t moved = uint32_t(s.columns) * (s.rows - 1u);
        for (uint32_t i = 0; i < moved; ++i)
            mem_write16(display_at(uint16_t(i * 2)), mem_read16(display_at(uint16_t((s.columns + i) * 2))));
        for (uint32_t i = 0; i < s.columns; ++i) mem_write16(display_at(uint16_t((moved + i) * 2)), blank_cell());
        return;
    }
    bios_scroll_up(1, s.colour, 0, 0, uint8_t(s.rows - 1), uint8_t(s.columns - 1));
}

void scr_scroll_window(int16_t lines, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right,
                       uint16_t attribute)
{
    const int8_t count = int8_t(uint8_t(lines));
    const uint8_t t = uint8_t(top), l = uint8_t(left), b = uint8_t(bottom), r = uint8_t(right);
    if (count >= 0)
        bios_scroll_up(uint8_t(count), uint8_t(attribute), t, l, b, r);
    else
        bios_scroll_down(uint8_t(-count), uint8_t(attribute), t, l, b, r);
}

// With the text position at or past the end of its row there is nothing to clear: both
// clears then leave the screen alone.
void scr_clear_eol()
{
    const ScreenState& s = screen_state;
    if (s.text_column >= s.columns) return;
    clear_from_text_position(uint32_t(s.columns) - s.text_column);
}

void scr_clear_eos()
{
    const ScreenState& s = screen_state;
    if (s.text_column >= s.columns) return;
    const uint32_t total = uint32_t(s.columns) * s.rows;
    const uint32_t start = uint32_t(s.columns) * s.text_row + s.text_column;
    if (start >= total) return;
    clear_from_text_position(total - start);
}
