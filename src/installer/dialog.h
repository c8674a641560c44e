// Dialog tools of the installer: the dialog box, the menu key reader, bar menus and the
// line input.
#pragma once

#include <cstdint>

// Results of read_menu_key.
constexpr uint16_t KEY_ENTER = 13;
constexpr uint16_t KEY_ALT_X = 0x2D;
constexpr uint16_t KEY_UP = 0x48;
constexpr uint16_t KEY_DOWN = 0x50;

// Every dialog box is this rectangle.
constexpr uint16_t DIALOG_TOP = 10, DIALOG_LEFT = 24, DIALOG_BOTTOM = 15, DIALOG_RIGHT = 65;

// Clears the dialog box to 0x0F20, frames it in 0x0F, sets colour 0x0F and the text
// position to the caption place (row 10, column 26).
void open_dialog_box();
// The error box: "ERROR MESSAGE" as caption, `line` at row 12 and `detail` (plain text,
// or nothing when null) at row 13, column 28; waits for one key and returns its code.
uint16_t show_error_box(const char* line, const char* detail);
// One key: KEY_ENTER, KEY_ALT_X, KEY_UP, KEY_DOWN, or 0 for every other key.
uint16_t read_menu_key();
