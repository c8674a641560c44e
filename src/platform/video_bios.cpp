// Video BIOS of the virtual PC: modes, cursor, character services, scrolling and fonts for
// CGA, MDA, Hercules, EGA and VGA, and the shown display for the front ends.
#include "platform/video_bios.h"

#include "platform/cp437.h"
#include "platform/video_internal.h"

#include <algorithm>

namespace {

// Keeps the video state of the virtual PC and carries out the BIOS calls that change or read it.
// The bios_ functions fetch the machine through pc(), nearly all count the call, and then work on
// its video state. Character cells have two homes: text modes keep them in emulated memory,
// graphics modes in the cell_view vector, and video_page_base picks between them by returning an
// address or 0. Reads, writes and scrolls of cells pass that base to video_cell_load and
// video_cell_store. Power-on has to run set_mode first, because mode, rows and columns size
// everything else.
bool is_mono_adapter(Adapter a) { return a == Adapter::MDA || a == Adapter::HERCULES; }
bool is_ega_class(Adapter a) { return a == Adapter::EGA || a == Adapter::VGA; }

// Called by the bios_ entry points and not by the helpers beneath them, so power-on set-up and
// display snapshots leave the counters unchanged.
void count_call(Machine& m, uint8_t function)
{
    ++m.video.bios_calls[function];
    ++m.video.bios_call_total;
}

// Scan lines of a text screen, which with the font height give the rows.
uint16_t text_scan_lines(const Machine& m)
{
    switch (m.video.adapter) {
    case Adapter::CGA: return 200;
    case Adapter::VGA: return 400;
    default: return 350;
    }
}

uint8_t standard_font_height(Adapter a)
{
    switch (a) {
    case Adapter::CGA: return 8;
    case Adapter::VGA: return 16;
    default: return 14;
    }
}

// Rounds the page up to a multiple of 2 KiB so that pages start on even boundaries: 80 x 25 cells
// take 4000 bytes and give 4096, 80 x 50 take 8000 and give 8192.
uint32_t page_bytes(const Machine& m)
{
    const uint32_t bytes = uint32_t(m.video.rows) * m.video.columns * 2;
    return (bytes + 0x7FF) & ~uint32_t(0x7FF);
}

uint32_t cell_count(const Machine& m) { return uint32_t(m.video.rows) * m.video.columns; }

// Relies on mode, rows and columns being set already. In text modes cell_view is emptied, since
// the cells then live in memory; in graphics modes it gets one blank cell per character position.
void clear_display(Machine& m)
{
    const uint32_t cells = mode_is_text(m.video.mode) ? 0 : cell_count(m);
    m.video.cell_view.assign(cells, BLANK_CELL);
    if (mode_is_text(m.video.mode)) {
        // All of the adapter's text memory, and the multitasker's window with it.
        const uint32_t base = m.video.mode == 7 ? uint32_t(MONO_TEXT_SEGMENT) << 4 : uint32_t(COLOUR_TEXT_SEGMENT) << 4;
        const uint32_t bytes = m.video.mode == 7 ? 0x1000 : 0x8000;
        for (uint32_t i = 0; i < bytes; i += 2) {
            m.mem[base + i] = uint8_t(BLANK_CELL);
            m.mem[base + i + 1] = uint8_t(BLANK_CELL >> 8);
        }
    }
    // Done in graphics modes too, and for 80 x 50 cells whatever the current size, so no old text
    // is left when more rows are shown later.
    if (m.video.multitasker) {
        const uint32_t base = uint32_t(SHADOW_BUFFER_SEGMENT) << 4;
        for (uint32_t i = 0; i < 80u * 50u * 2u; i += 2) {
            m.mem[base + i] = uint8_t(BLANK_CELL);
            m.mem[base + i + 1] = uint8_t(BLANK_CELL >> 8);
        }
    }
}

// An unsupported mode returns before anything changes, so the old mode and screen contents stay.
// Otherwise rows and font height go back to their defaults, which drops any font loaded earlier.
void set_mode(Machine& m, uint8_t mode)
{
    VideoState& v = m.video;
    if (!mode_supported(v.adapter, mode)) return;
    v.mode = mode;
    v.columns = mode_columns(mode);
    v.rows = mode_default_rows(mode);
    v.font_height = standard_font_height(v.adapter);
    v.active_page = 0;
    v.cursor_pos.fill(0);
    v.cursor_shape = mode == 7 ? CURSOR_SHAPE_MONO : CURSOR_SHAPE_COLOUR;
    // EGA and VGA keep the equipment word's initial-mode bits in step with the mode.
    if (is_ega_class(v.adapter)) v.equipment_word = uint16_t((v.equipment_word & ~0x30u) | (mode == 7 ? 0x30u : 0x20u));
    // Must come last: the clear takes its memory area from the new mode and its cell count from
    // the new rows and columns.
    clear_display(m);
}

// Changes the row count without clearing the screen. Height 8 gives 350 / 8 = 43 rows on EGA and
// 400 / 8 = 50 on VGA, the remainder being dropped; height 14 gives 25 and 28. Other adapters and
// graphics modes ignore the call.
void load_font(Machine& m, uint8_t height)
{
    VideoState& v = m.video;
    if (!is_ega_class(v.adapter) || !mode_is_text(v.mode)) return;
    v.font_height = height;
    v.rows = uint16_t(text_scan_lines(m) / height);
    // With fewer rows than before, a cursor could lie below the screen; it moves to the last row
    // and keeps its column.
    for (auto& pos : v.cursor_pos)
        if ((pos >> 8) >= v.rows) pos = uint16_t(((v.rows - 1) << 8) | (pos & 0xFF));
}

// Scrolls a window of the active page by `lines` (up when positive), blanking the rows
// that come in with `attribute`; 0 lines or more than the window blanks all of it.
void scroll(Machine& m, int lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right)
{
    const VideoState& v = m.video;
    if (v.rows == 0 || v.columns == 0) return;
    bottom = uint8_t(std::min<int>(bottom, v.rows - 1));
    right = uint8_t(std::min<int>(right, v.columns - 1));
    // Tested after clamping, so a window lying wholly off the screen is also rejected here, and
    // height below is at least 1.
    if (top > bottom || left > right) return;
    const int height = bottom - top + 1;
    int n = lines < 0 ? -lines : lines;
    if (n == 0 || n > height) n = height;
    const uint32_t base = video_page_base(m, v.active_page);
    const uint16_t blank = uint16_t((attribute << 8) | 0x20);
    auto at = [&](int row, int col) { return uint32_t(row) * v.columns + uint32_t(col); };
    if (lines >= 0) {
        // Rows are copied in place, so the order matters: going up, the top row is filled first
        // and each source row is read before it is overwritten. For rows 5 to 10 and n = 2, row 5
        // takes row 7, row 8 takes row 10, and rows 9 and 10 become blank.
        for (int row = top; row <= bottom; ++row)
            for (int col = left; col <= right; ++col) {
                const int from = row + n;
                video_cell_store(m, base, at(row, col), from <= bottom ? video_cell_load(m, base, at(from, col)) : blank);
            }
    } else {
        // The mirror case runs from the bottom row upwards; from the top it would copy rows
        // already replaced.
        for (int row = bottom; row >= top; --row)
            for (int col = left; col <= right; ++col) {
                const int from = row - n;
                video_cell_store(m, base, at(row, col), from >= top ? video_cell_load(m, base, at(from, col)) : blank);
            }
    }
}

// Cursor positions are stored without a range check, so the index can lie past the screen; callers
// compare it with cell_count. Row 2, column 5 at 80 columns gives 165.
uint32_t cursor_index(const Machine& m, uint8_t page)
{
    const uint16_t pos = m.video.cursor_pos[page & 7];
    return uint32_t(pos >> 8) * m.video.columns + (pos & 0xFF);
}

}  // namespace

bool mode_supported(Adapter adapter, uint8_t mode)
{
    switch (adapter) {
    case Adapter::CGA: return mode <= 6;
    case Adapter::MDA:
    case Adapter::HERCULES: return mode == 7;
    case Adapter::EGA: return mode <= 7 || (mode >= 13 && mode <= 16);
    case Adapter::VGA: return mode <= 7 || (mode >= 13 && mode <= 19);
    }
    return false;
}

bool mode_is_text(uint8_t mode) { return mode <= 3 || mode == 7; }

uint16_t mode_columns(uint8_t mode)
{
    switch (mode) {
    case 0: case 1: case 4: case 5: case 13: case 19: return 40;
    default: return 80;
    }
}

uint16_t mode_default_rows(uint8_t mode) { return mode == 17 || mode == 18 ? 30 : 25; }

uint32_t video_page_base(const Machine& m, uint8_t page)
{
    const VideoState& v = m.video;
    if (!mode_is_text(v.mode)) return 0;
    // Under the multitasker every page number leads to the same buffer.
    if (v.multitasker) return uint32_t(SHADOW_BUFFER_SEGMENT) << 4;
    const uint32_t base = v.mode == 7 ? uint32_t(MONO_TEXT_SEGMENT) << 4 : uint32_t(COLOUR_TEXT_SEGMENT) << 4;
    const uint32_t limit = v.mode == 7 ? 0x1000 : 0x8000;
    const uint32_t offset = uint32_t(page & 7) * page_bytes(m);
    // A page that would run past the adapter's text memory falls back to page 0. In mode 7 at 25
    // rows one page fills all 0x1000 bytes, so page 1 already does so.
    return offset + page_bytes(m) <= limit ? base + offset : base;
}

uint16_t video_cell_load(const Machine& m, uint32_t base, uint32_t index)
{
    // Graphics cells are bounds-checked and read as blank outside the view; text addresses only
    // wrap at 1 MiB, so there the caller must keep the index on the page.
    if (base == 0) return index < m.video.cell_view.size() ? m.video.cell_view[index] : BLANK_CELL;
    const uint32_t lin = (base + index * 2) & MEM_MASK;
    return uint16_t(m.mem[lin] | (m.mem[(lin + 1) & MEM_MASK] << 8));
}

// Stores the character at the even address and the attribute after it, the order video_cell_load
// expects. Index 81 from 0xB8000 lands at 0xB80A2. In graphics modes a store outside the view is
// dropped.
void video_cell_store(Machine& m, uint32_t base, uint32_t index, uint16_t cell)
{
    if (base == 0) {
        if (index < m.video.cell_view.size()) m.video.cell_view[index] = cell;
        return;
    }
    const uint32_t lin = (base + index * 2) & MEM_MASK;
    m.mem[lin] = uint8_t(cell);
    m.mem[(lin + 1) & MEM_MASK] = uint8_t(cell >> 8);
}

void video_power_on(Machine& m)
{
    VideoState& v = m.video;
    v.adapter = m.config.adapter;
    v.multitasker = m.config.multitasker;
    v.equipment_word = uint16_t(0x0001 | (is_mono_adapter(v.adapter) ? 0x30 : 0x20));
    const uint8_t mode = m.config.video_mode.value_or(is_mono_adapter(v.adapter) ? 7 : 3);
    // A configured mode the adapter lacks is replaced by 7 or 3, because set_mode would ignore it
    // and leave rows and columns unset.
    set_mode(m, mode_supported(v.adapter, mode) ? mode : (is_mono_adapter(v.adapter) ? 7 : 3));
    // Follows set_mode, which would otherwise reset the rows to the mode's default.
    if (m.config.rows > 25 && is_ega_class(v.adapter)) load_font(m, 8);
    // Applied last so that a configured word wins over the bits set_mode writes on EGA and VGA.
    if (m.config.equipment_word) v.equipment_word = *m.config.equipment_word;
}

void bios_set_mode(uint8_t mode)
{
    Machine& m = pc();
    count_call(m, 0x00);
    set_mode(m, mode);
}

void bios_set_cursor_shape(uint8_t start_line, uint8_t end_line)
{
    Machine& m = pc();
    count_call(m, 0x01);
    m.video.cursor_shape = uint16_t((start_line << 8) | end_line);
}

void bios_set_cursor_pos(uint8_t page, uint8_t row, uint8_t column)
{
    Machine& m = pc();
    count_call(m, 0x02);
    m.video.cursor_pos[page & 7] = uint16_t((row << 8) | column);
}

CursorInfo bios_get_cursor(uint8_t page)
{
    Machine& m = pc();
    count_call(m, 0x03);
    const uint16_t pos = m.video.cursor_pos[page & 7];
    return {m.video.cursor_shape, uint8_t(pos >> 8), uint8_t(pos)};
}

void bios_scroll_up(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right)
{
    Machine& m = pc();
    count_call(m, 0x06);
    scroll(m, lines, attribute, top, left, bottom, right);
}

void bios_scroll_down(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right)
{
    Machine& m = pc();
    count_call(m, 0x07);
    // The sign carries the direction into scroll, and int holds the full range: 255 becomes -255
    // and is then cut to the window height. 0 still blanks the window.
    scroll(m, lines == 0 ? 0 : -int(lines), attribute, top, left, bottom, right);
}

uint16_t bios_read_char_attr(uint8_t page)
{
    Machine& m = pc();
    count_call(m, 0x08);
    const uint32_t index = cursor_index(m, page);
    if (index >= cell_count(m)) return BLANK_CELL;
    return video_cell_load(m, video_page_base(m, page), index);
}

// The run continues across row ends but stops at the end of the screen, and the cursor stays put.
// From index 1998 of 2000, a count of 5 writes two cells; a start past the end writes none.
void bios_write_char_attr(uint8_t ch, uint8_t attribute, uint8_t page, uint16_t count)
{
    Machine& m = pc();
    count_call(m, 0x09);
    const uint32_t base = video_page_base(m, page);
    const uint32_t start = cursor_index(m, page);
    const uint32_t end = std::min<uint32_t>(start + count, cell_count(m));
    for (uint32_t i = start; i < end; ++i) video_cell_store(m, base, i, uint16_t((attribute << 8) | ch));
}

// Teletype output: bell, backspace, carriage return and line feed act; other codes are
// written in the attribute already in the cell, and the cursor advances, wrapping and
// scrolling the page.
void bios_teletype(uint8_t ch, uint8_t page)
{
    Machine& m = pc();
    count_call(m, 0x0E);
    VideoState& v = m.video;
    // A reference to the stored position; row and col are working copies, written back at the end.
    // The bell returns early and leaves the cursor alone.
    uint16_t& pos = v.cursor_pos[page & 7];
    int row = pos >> 8, col = pos & 0xFF;
    const uint32_t base = video_page_base(m, page);
    if (ch == 7) {
        if (m.hooks.bell) m.hooks.bell();
        return;
    }
    if (ch == 8) {
        if (col > 0) --col;
    } else if (ch == 13) {
        col = 0;
    } else if (ch == 10) {
        ++row;
    } else {
        const uint32_t index = uint32_t(row) * v.columns + uint32_t(col);
        const uint16_t old = index < cell_count(m) ? video_cell_load(m, base, index) : BLANK_CELL;
        video_cell_store(m, base, index, uint16_t((old & 0xFF00) | ch));
        if (++col >= v.columns) {
            col = 0;
            ++row;
        }
    }
    if (row >= v.rows) {
        const uint32_t index = uint32_t(v.rows - 1) * v.columns + uint32_t(col);
        // Read before the scroll moves the bottom row away, so the incoming row takes the colour
        // found there in the cursor's column.
        const uint8_t attribute = uint8_t(video_cell_load(m, base, index) >> 8);
        scroll(m, 1, attribute, 0, 0, uint8_t(v.rows - 1), uint8_t(v.columns - 1));
        row = v.rows - 1;
    }
    pos = uint16_t((row << 8) | col);
}

VideoModeInfo bios_get_mode()
{
    Machine& m = pc();
    count_call(m, 0x0F);
    return {m.video.mode, uint8_t(m.video.columns), m.video.active_page};
}

void bios_load_font_8x14(uint8_t)
{
    Machine& m = pc();
    count_call(m, 0x11);
    load_font(m, 14);
}

void bios_load_font_8x8(uint8_t)
{
    Machine& m = pc();
    count_call(m, 0x11);
    load_font(m, 8);
}

// Other adapters hand back the caller's preset untouched, which lets the caller tell that nothing
// answered. EGA and VGA return the last row's number, such as 24 or 49.
uint8_t bios_get_font_info(uint8_t, uint8_t dl_preset)
{
    Machine& m = pc();
    count_call(m, 0x11);
    if (!is_ega_class(m.video.adapter)) return dl_preset;
    return uint8_t(m.video.rows - 1);
}

void bios_alternate_print_screen()
{
    Machine& m = pc();
    count_call(m, 0x12);
    if (is_ega_class(m.video.adapter)) m.video.alternate_print_screen = true;
}

// Returns the caller's own pointer when no multitasker runs, so a changed result means the display
// has been redirected.
FarPtr bios_get_shadow_buffer(FarPtr assumed)
{
    Machine& m = pc();
    count_call(m, 0xFE);
    return m.video.multitasker ? FarPtr{SHADOW_BUFFER_SEGMENT, 0} : assumed;
}

uint16_t bios_equipment() { return pc().video.equipment_word; }

uint32_t shown_text_base(const Machine& m) { return video_page_base(m, 0); }

// Copies the cells out, so later output does not alter a snapshot already taken. A set bit 0x2000,
// in the start line byte of the shape, reports the cursor as hidden.
DisplaySnapshot display_snapshot(const Machine& m)
{
    const VideoState& v = m.video;
    DisplaySnapshot s;
    s.mode = v.mode;
    s.rows = v.rows;
    s.columns = v.columns;
    s.cursor_row = uint8_t(v.cursor_pos[v.active_page & 7] >> 8);
    s.cursor_column = uint8_t(v.cursor_pos[v.active_page & 7]);
    s.cursor_shape = v.cursor_shape;
    s.cursor_visible = (v.cursor_shape & 0x2000) == 0;
    s.mono = v.mode == 7 || v.mode == 15;
    const uint32_t base = video_page_base(m, v.active_page);
    s.cells.resize(size_t(v.rows) * v.columns);
    for (uint32_t i = 0; i < s.cells.size(); ++i) s.cells[i] = video_cell_load(m, base, i);
    return s;
}

std::string display_text(const DisplaySnapshot& s)
{
    std::string out;
    for (int row = 0; row < s.rows; ++row) {
        // The cast keeps the low byte, the character, and drops the attribute.
        for (int col = 0; col < s.columns; ++col) append_cp437_utf8(out, uint8_t(s.cell(row, col)));
        out += '\n';
    }
    return out;
}
