// The install questions: destination, confirmation, save slots and sound card, asked in
// the dialog box with bar menus and line inputs.
#include "installer/questions.h"

#include "installer/dialog.h"
#include "installer/program_data.h"
#include "platform/machine.h"
#include "platform/video_bios.h"
#include "screen/screen.h"

#include <cctype>
#include <cstring>

namespace {
// Asks the four questions in turn in one dialog box and fills InstallOptions from the answers.
// Choices go through run_bar_menu, whose result is the screen row picked, so the rows where labels
// are printed and the rows compared or stored must agree. Typed answers go through ask_line and
// read_line, which echo at the BIOS cursor rather than at the screen library's text position.
// Alt-X in a bar menu ends the questions early, with the options only partly filled.
constexpr uint16_t BAR_ON = 0x24;   // red on green
constexpr uint16_t BAR_OFF = 0x0F;
constexpr uint8_t DEFAULT_DESTINATION[] = "c:\\VELM93";

void print_at(uint16_t row, uint16_t column, const char* text)
{
    scr_goto(row, column);
    scr_printf("%s", text);
}

// Row 15 is the bottom edge of the box, so the hint overwrites the frame and has to be printed
// after open_dialog_box.
void print_hint()
{
    scr_goto(15, 26);
    scr_printf("%c%c to move, Enter to select", 0x18, 0x19);
}

// Moves the hardware cursor one cell on, to the next row past the last column, and
// scrolls the whole screen when it passes the last row.
void echo_advance(uint8_t& row, uint8_t& column, bool write_step)
{
    const uint16_t rows = screen_state.rows, columns = screen_state.columns;
    if (write_step) {
        if (++column >= columns) {
            column = 0;
            ++row;
        }
    } else {
        ++row;
    }
    // With 25 rows, a step down from row 24 gives 25: the screen scrolls by one line and the
    // cursor stays on row 24.
    if (row >= rows) {
        bios_scroll_up(1, program.echo_attribute, 0, 0, uint8_t(rows - 1), uint8_t(columns - 1));
        row = uint8_t(rows - 1);
    }
    bios_set_cursor_pos(0, row, column);
}

// The position is read from the BIOS for each character, so no cursor state is kept here. Code 7
// sounds without moving the cursor, and code 10 goes down a row in the same column.
void echo(uint8_t ch)
{
    const CursorInfo at = bios_get_cursor(0);
    uint8_t row = at.row, column = at.column;
    if (ch == 7) {
        bios_teletype(7, 0);
        return;
    }
    if (ch == 10) {
        echo_advance(row, column, false);
        return;
    }
    bios_write_char_attr(ch, program.echo_attribute, 0, 1);
    echo_advance(row, column, true);
}

// Steps back first and then blanks that cell; writing the blank does not move the cursor, so the
// next character lands there. From column 0 it goes to the end of the row above, and at the top
// left corner it stays put.
void echo_rub_out()
{
    const CursorInfo at = bios_get_cursor(0);
    uint8_t row = at.row, column = at.column;
    if (column > 0) {
        --column;
    } else if (row > 0) {
        --row;
        column = uint8_t(screen_state.columns - 1);
    }
    bios_set_cursor_pos(0, row, column);
    bios_write_char_attr(' ', program.echo_attribute, 0, 1);
}

// A line input at row 12, column 29 with the cursor shown around it.
const char* ask_line(uint8_t (&line)[LINE_BUFFER_BYTES], uint8_t capacity)
{
    bios_set_cursor_pos(0, 12, 29);
    scr_cursor_on();
    const char* text = read_line(line, capacity);
    scr_cursor_off();
    return text;
}

// Decimal reading: blanks skipped, an optional sign, then digits; no digits gives 0.
long read_decimal(const char* text)
{
    while (std::isspace(uint8_t(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long value = 0;
    while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
}
}  // namespace

// Only the attribute byte changes and the character is kept: 'O' (0x4F) under BAR_ON becomes
// 0x244F. Columns 25 to 54 leave the left frame at column 24 untouched.
void paint_menu_bar(uint16_t row, uint16_t attribute)
{
    for (uint16_t column = 25; column <= 54; ++column) {
        const ScreenCell cell = scr_get_cell(row, column);
        scr_put_cell(row, column, ScreenCell(((attribute & 0xFF) << 8) | (cell & 0xFF)));
    }
}

// The old row is repainted before the row number changes, so just one bar is lit. Movement wraps:
// in a menu of rows 12 to 14, Down on 14 goes to 12.
int run_bar_menu(int first_row, int last_row, int start_row)
{
    int row = start_row;
    paint_menu_bar(uint16_t(row), BAR_ON);
    for (;;) {
        switch (read_menu_key()) {
        case KEY_UP:
            paint_menu_bar(uint16_t(row), BAR_OFF);
            if (--row < first_row) row = last_row;
            paint_menu_bar(uint16_t(row), BAR_ON);
            break;
        case KEY_DOWN:
            paint_menu_bar(uint16_t(row), BAR_OFF);
            if (++row > last_row) row = first_row;
            paint_menu_bar(uint16_t(row), BAR_ON);
            break;
        case KEY_ENTER: return row;
        case KEY_ALT_X: return MENU_ALT_X;
        default: break;
        }
    }
}

// The buffer holds the capacity in byte 0, the typed count in byte 1 and the text from byte 2. The
// returned pointer is into `line`, so it is good only until the buffer is used again.
const char* read_line(uint8_t (&line)[LINE_BUFFER_BYTES], uint8_t capacity)
{
    line[0] = capacity;
    uint8_t count = 0;
    char* text = reinterpret_cast<char*>(line + 2);
    for (;;) {
        uint8_t code = dos_read_key();
        if (code == 0) {
            if (dos_read_key() != 0x4B) continue;   // only Left arrow acts, as Backspace
            code = 8;
        }
        if (code == 8) {
            // With nothing typed, Backspace must not reach echo_rub_out, which would erase screen
            // cells before the input.
            if (count == 0) continue;
            echo_rub_out();
            --count;
        } else if (code == 13) {
            line[1] = count;
            text[count] = 0;
            // One place is kept for the closing zero, so capacity 20 takes 19 characters; further
            // keys are ignored without an echo.
            return text;
        } else if (count + 1 < capacity) {
            echo(code);
            text[count++] = char(code);
        }
    }
}

QuestionsResult ask_install_options(InstallOptions& options)
{
    // Six rows (10 to 15) by 42 columns (24 to 65), the whole dialog rectangle. It is put back
    // only when every question is answered; the early returns leave the last box on screen.
    ScreenCell saved[6 * 42];
    uint8_t line[LINE_BUFFER_BYTES] = {};
    scr_save_rect(saved, DIALOG_TOP, DIALOG_LEFT, DIALOG_BOTTOM, DIALOG_RIGHT);

    open_dialog_box();
    scr_printf("Install to ");
    print_hint();
    print_at(11, 32, "C:\\VELM93");
    print_at(13, 37, "OK");
    print_at(14, 35, "CHANGE");
    const int where = run_bar_menu(13, 14, 13);
    if (where == MENU_ALT_X) return {false, KEY_ALT_X};
    // The default goes in first, closing zero included, so OK needs no further step and CHANGE
    // overwrites it.
    std::memcpy(options.destination, DEFAULT_DESTINATION, sizeof DEFAULT_DESTINATION);

    if (where == 14) {
        open_dialog_box();
        scr_printf("Input pathname");
        const char* typed = ask_line(line, 20);
        // Copied out at once because the save question reuses `line`. Enter alone gives an empty
        // destination.
        std::memcpy(options.destination, typed, std::strlen(typed) + 1);
    }

    open_dialog_box();
    scr_printf("Copy to %s?", options.destination);
    print_hint();
    print_at(12, 37, "YES");
    print_at(13, 37, "NO");
    // The bar starts on NO, so Enter pressed without moving declines and nothing is copied.
    const int confirm = run_bar_menu(12, 13, 13);
    if (confirm == MENU_ALT_X) return {false, KEY_ALT_X};
    options.confirm_row = int16_t(confirm);
    if (confirm == 13) return {false, KEY_ENTER};

    open_dialog_box();
    scr_printf("Enter Saves (1-8)");
    // Capacity 2 leaves room for one character, so '5' gives 5 slots, while '9', '0', a letter or
    // an empty line falls back to 1.
    const long saves = read_decimal(ask_line(line, 2));
    const int8_t slots = int8_t(uint8_t(saves & 0xFF));
    options.save_slots = slots < 1 || slots > 8 ? int8_t(1) : slots;

    open_dialog_box();
    scr_printf("Sound required");
    print_hint();
    print_at(12, 37, "ADLIB");
    print_at(13, 37, "ROLAND");
    print_at(14, 37, "NONE");
    const int sound = run_bar_menu(12, 14, 14);
    if (sound == MENU_ALT_X) return {false, KEY_ALT_X};
    // The row itself is stored, and launcher_line later picks the line by it: 12 for ADLIB, 13 for
    // ROLAND, anything else for NONE. Moving these labels means changing that switch too.
    options.sound_row = int16_t(sound);

    scr_restore_rect(saved, DIALOG_TOP, DIALOG_LEFT, DIALOG_BOTTOM, DIALOG_RIGHT);
    return {true, 0};
}
