// The four install questions and the bar menus and line inputs they are made of.
#pragma once

#include <cstdint>

constexpr int DESTINATION_BYTES = 40;

// The answers handed to the copy run. Menu answers are the screen rows of the chosen bars.
struct InstallOptions {
    char destination[DESTINATION_BYTES] = {};   // at most 19 characters and the zero
    int16_t confirm_row = 13;                   // 12 YES, 13 NO
    int8_t save_slots = 1;                      // 1 to 8
    int16_t sound_row = 14;                     // 12 ADLIB, 13 ROLAND, 14 NONE
};

struct QuestionsResult {
    bool go_ahead = false;   // YES at the confirmation and Enter at the sound menu
    uint16_t key = 0;        // without the go-ahead: KEY_ALT_X, or KEY_ENTER after NO
};

constexpr int MENU_ALT_X = -1;              // run_bar_menu's answer when Alt-X was pressed
constexpr int LINE_BUFFER_BYTES = 40;       // capacity, count, text and its zero

QuestionsResult ask_install_options(InstallOptions& options);
// Rewrites columns 25-54 of `row` with `attribute`, keeping the characters.
void paint_menu_bar(uint16_t row, uint16_t attribute);
// The menu loop over bars first_row..last_row; the chosen row, or MENU_ALT_X.
int run_bar_menu(int first_row, int last_row, int start_row);
// Reads a line of at most capacity - 1 characters at the hardware cursor into `line`
// (byte 0 capacity, byte 1 count, the text from byte 2, zero-ended); returns the text.
const char* read_line(uint8_t (&line)[LINE_BUFFER_BYTES], uint8_t capacity);
