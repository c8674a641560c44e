// Video BIOS (int 10h), equipment list (int 11h) and the shown display of the virtual PC.
#pragma once

#include "machine.h"

#include <cstdint>
#include <vector>

struct CursorInfo {
    uint16_t shape = 0;   // start line high byte, end line low byte
    uint8_t row = 0;
    uint8_t column = 0;
};

struct VideoModeInfo {
    uint8_t mode = 0;
    uint8_t columns = 0;
    uint8_t page = 0;
};

constexpr uint16_t CURSOR_SHAPE_COLOUR = 0x0607;
constexpr uint16_t CURSOR_SHAPE_MONO = 0x0B0C;
constexpr uint16_t BLANK_CELL = 0x0720;

void bios_set_mode(uint8_t mode);                                        // 00h
void bios_set_cursor_shape(uint8_t start_line, uint8_t end_line);        // 01h
void bios_set_cursor_pos(uint8_t page, uint8_t row, uint8_t column);     // 02h
CursorInfo bios_get_cursor(uint8_t page);                                // 03h
void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                    uint8_t bottom, uint8_t right);                      // 06h
void bios_scroll_down(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                      uint8_t bottom, uint8_t right);                    // 07h
uint16_t bios_read_char_attr(uint8_t page);                              // 08h: attribute << 8 | char
void bios_write_char_attr(uint8_t ch, uint8_t attribute, uint8_t page, uint16_t count);  // 09h
void bios_teletype(uint8_t ch, uint8_t page);                            // 0Eh
VideoModeInfo bios_get_mode();                                           // 0Fh
void bios_load_font_8x14(uint8_t block);                                 // 11h AL=01h
void bios_load_font_8x8(uint8_t block);                                  // 11h AL=12h
uint8_t bios_get_font_info(uint8_t selector, uint8_t dl_preset);         // 11h AL=30h: DL
void bios_alternate_print_screen();                                      // 12h BL=20h
FarPtr bios_get_shadow_buffer(FarPtr assumed);                           // FEh: ES:DI
uint16_t bios_equipment();                                               // int 11h

// Mode facts.
bool mode_supported(Adapter adapter, uint8_t mode);
bool mode_is_text(uint8_t mode);
uint16_t mode_columns(uint8_t mode);
uint16_t mode_default_rows(uint8_t mode);

// What the display shows, read without touching the CRT clock: for front ends and tests.
struct DisplaySnapshot {
    uint8_t mode = 0;
    uint16_t rows = 0;
    uint16_t columns = 0;
    uint8_t cursor_row = 0;
    uint8_t cursor_column = 0;
    uint16_t cursor_shape = 0;
    bool cursor_visible = false;
    bool mono = false;               // monochrome attributes (MDA, Hercules)
    std::vector<uint16_t> cells;     // rows x columns, attribute << 8 | character
    uint16_t cell(int row, int column) const { return cells[size_t(row) * columns + size_t(column)]; }
};
DisplaySnapshot display_snapshot(const Machine& m);
// Linear address of the shown text display (page 0), or 0 in graphics modes.
uint32_t shown_text_base(const Machine& m);
// The snapshot as text lines (code page 437 bytes, one string per row), for failure messages.
std::string display_text(const DisplaySnapshot& s);
