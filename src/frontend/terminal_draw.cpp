// Terminal front end, drawing: the cells that changed since the last frame, the cursor as
// the BIOS has it, and the request for a larger window when the display does not fit.
#include "frontend/terminal_internal.h"

#include "platform/cp437.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>

// Returns a curs_set level: 0 hides the cursor, 1 is normal, 2 very visible. Rows and columns
// count from zero, so a cursor_row equal to s.rows is already outside the display.
int cursor_visibility(const DisplaySnapshot& s)
{
    if (!s.cursor_visible || s.cursor_row >= s.rows || s.cursor_column >= s.columns) return 0;
    // Shape: start scan line in bits 8-12, end scan line in bits 0-4; a start below the
    // end shows no cursor.
    const int start = (s.cursor_shape >> 8) & 0x1F;
    const int end = s.cursor_shape & 0x1F;
    if (start > end) return 0;
    // Height in scan lines picks the level: shape 0x0607 runs from 6 to 7, two lines, and gives 1;
    // 0x0007 runs from 0 to 7, eight lines, and gives 2.
    return end - start + 1 >= 4 ? 2 : 1;
}

// Returns the indexes of the cells to redraw and, in the same call, records s as the frame shown.
// The caller must therefore draw all of them, or clear frame.valid, or the record no longer
// matches the screen.
FrameChanges frame_changes(ShownFrame& frame, const DisplaySnapshot& s)
{
    FrameChanges changes;
    // The comparison of cell counts also guards the loop: when they differ, full is set and
    // frame.cells[i] is never read.
    changes.full = !frame.valid || frame.rows != s.rows || frame.columns != s.columns || frame.mono != s.mono ||
                   frame.cells.size() != s.cells.size();
    for (uint32_t i = 0; i < s.cells.size(); ++i)
        if (changes.full || frame.cells[i] != s.cells[i]) changes.cells.push_back(i);
    frame.valid = true;
    frame.rows = s.rows;
    frame.columns = s.columns;
    frame.mono = s.mono;
    frame.cells = s.cells;
    return changes;
}

std::vector<std::string> size_message(int need_columns, int need_rows, int have_columns, int have_rows,
                                      int width_cells)
{
    char first[128];
    char second[128];
    std::snprintf(first, sizeof first, "velminst needs a terminal of at least %d columns by %d rows.",
                  need_columns, need_rows);
    std::snprintf(second, sizeof second, "This one is %d by %d: make the window larger, or press Alt-X to leave.",
                  have_columns, have_rows);
    std::vector<std::string> lines;
    // A width of zero must stop here: the cutting loop below would take nothing off the word and
    // never end.
    if (width_cells <= 0) return lines;
    const size_t width = size_t(width_cells);
    for (const char* paragraph : {first, second}) {
        std::string line;
        const char* p = paragraph;
        while (*p) {
            while (*p == ' ') ++p;
            const char* word_end = p;
            while (*word_end && *word_end != ' ') ++word_end;
            std::string word(p, word_end);
            p = word_end;
            if (word.empty()) break;
            // The 1 is the joining space. At width 10, "velminst" and "needs" would take 8 + 1 + 5
            // = 14, so "velminst" goes out as a line of its own.
            if (!line.empty() && line.size() + 1 + word.size() > width) {
                lines.push_back(line);
                line.clear();
            }
            // What is left after cutting stays in word and starts the next line: at width 4,
            // "terminal" gives the line "term", and "inal" waits for the words after it.
            while (word.size() > width) {   // a word longer than the window is cut
                if (!line.empty()) {
                    lines.push_back(line);
                    line.clear();
                }
                lines.push_back(word.substr(0, width));
                word.erase(0, width);
            }
            if (!line.empty()) line += ' ';
            line += word;
        }
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

namespace {

// Code page 437 in a locale without UTF-8, sixteen codes a row: the line-drawing letter of
// each code (' ' for none), and its ASCII stand-in.
constexpr char LINE_DRAWING[] =
    "    `  ~        "   // 0_
    "+,      -.+,    "   // 1_
    "                "   // 2_
    "                "   // 3_
    "                "   // 4_
    "                "   // 5_
    "                "   // 6_
    "                "   // 7_
    "                "   // 8_
    "            }   "   // 9_
    "                "   // A_
    "haaxuuukkuxkjjjk"   // B_
    "mvwtqnttmlvwtqnv"   // C_
    "vwwmmllnnjl00000"   // D_
    "   {            "   // E_
    " gzy    f~~     ";  // F_
constexpr char ASCII_STAND_IN[] =
    " oo****o#o#*****"   // 0_
    "><|!PS_|^v><L-^v"   // 1_
    " !\"#$%&'()*+,-./"   // 2_
    "0123456789:;<=>?"   // 3_
    "@ABCDEFGHIJKLMNO"   // 4_
    "PQRSTUVWXYZ[\\]^_"   // 5_
    "`abcdefghijklmno"   // 6_
    "pqrstuvwxyz{|}~^"   // 7_
    "CueaaaaceeeiiiAA"   // 8_
    "EaAooouuyOUcLYPf"   // 9_
    "aiounNao?--//!<>"   // A_
    "###|++++++|+++++"   // B_
    "++++-++++++++=++"   // C_
    "+++++++++++#####"   // D_
    "aBGpSsutFOOd8fen"   // E_
    "=+><()/~o..vn2# ";  // F_
// Sixteen rows of sixteen characters and the closing NUL make 257. Every uint8_t code then has an
// entry, and a character lost from a row cannot silently shift the codes after it.
static_assert(sizeof LINE_DRAWING == 257 && sizeof ASCII_STAND_IN == 257);

}  // namespace

// A line_drawing of 0 tells draw_cell to use the ASCII letter: 0xC4 gives 'q' and '-', while 0x41
// gives 0 and 'A'.
NarrowGlyph narrow_glyph(uint8_t code)
{
    const char line = LINE_DRAWING[code];
    return NarrowGlyph{line == ' ' ? char(0) : line, ASCII_STAND_IN[code]};
}

namespace {

void set_cursor(TerminalState& t, int visibility)
{
    if (visibility == t.shown_cursor) return;
    // curs_set fails on a terminal that lacks the level, so very visible falls back to normal. The
    // level asked for is recorded even then, which keeps later frames from trying again.
    if (curs_set(visibility) == ERR && visibility == 2) curs_set(1);
    t.shown_cursor = visibility;
}

// The high byte of the cell is the attribute and the low byte the character: 0x1F41 is character
// 0x41 with attribute 0x1F.
void draw_cell(const TerminalState& t, int row, int column, uint16_t cell, bool mono)
{
    const CellStyle style = cell_style(uint8_t(cell >> 8), mono, t.depth);
    wchar_t text[2] = {wchar_t(CP437_UNICODE[cell & 0xFF]), L'\0'};
    attr_t attrs = A_NORMAL;
    if (!t.utf8) {
        const NarrowGlyph glyph = narrow_glyph(uint8_t(cell & 0xFF));
        text[0] = wchar_t(glyph.ascii);
        if (glyph.line_drawing != 0) {
            // The terminal's character for it, in its alternate set, or curses' own
            // ASCII stand-in where the terminal has none.
            const chtype line = NCURSES_ACS(glyph.line_drawing);
            text[0] = wchar_t(line & A_CHARTEXT);
            // Without this bit the terminal would show the plain letter, such as 'q', instead of
            // the line.
            attrs |= line & A_ALTCHARSET;
        }
    }
    // Hidden text is drawn as a space, after the glyph is chosen, so it needs no invisible mode
    // from the terminal.
    if (style.flags & STYLE_INVISIBLE) text[0] = L' ';
    if (style.flags & STYLE_BOLD) attrs |= A_BOLD;
    if (style.flags & STYLE_UNDERLINE) attrs |= A_UNDERLINE;
    if (style.flags & STYLE_REVERSE) attrs |= A_REVERSE;
    if (style.flags & STYLE_BLINK) attrs |= A_BLINK;
    cchar_t cc;
    setcchar(&cc, text, attrs, short(style.pair), nullptr);
    // The bottom right cell cannot move the cursor on; the cell is written all the same.
    mvwadd_wch(stdscr, row, column, &cc);
}

void draw_size_message(TerminalState& t, const DisplaySnapshot& s, int have_columns, int have_rows)
{
    // The message is still on the screen for this window size. apply_resize clears too_small, so a
    // draw after a resize gets past this test even at the same size.
    if (t.too_small && t.message_columns == have_columns && t.message_rows == have_rows) return;
    t.too_small = true;
    t.message_columns = have_columns;
    t.message_rows = have_rows;
    // The message overwrites the display, so the first draw that fits again has to repaint every
    // cell.
    t.frame.valid = false;
    werase(stdscr);
    const std::vector<std::string> lines = size_message(s.columns, s.rows, have_columns, have_rows, have_columns);
    // Centres the block: 3 lines in 10 rows start at row 3. With more lines than rows it starts at
    // 0 and the loop drops those that would fall below the window.
    const int top = std::max(0, (have_rows - int(lines.size())) / 2);
    for (size_t i = 0; i < lines.size() && top + int(i) < have_rows; ++i) {
        const int left = std::max(0, (have_columns - int(lines[i].size())) / 2);
        mvwaddnstr(stdscr, top + int(i), left, lines[i].c_str(), int(lines[i].size()));
    }
    set_cursor(t, 0);
    leaveok(stdscr, TRUE);
    wnoutrefresh(stdscr);
    doupdate();
}

}  // namespace

void draw(TerminalState& t)
{
    const DisplaySnapshot s = display_snapshot(*t.machine);
    t.last_draw = std::chrono::steady_clock::now();
    t.drawn = true;
    int have_rows = 0;
    int have_columns = 0;
    getmaxyx(stdscr, have_rows, have_columns);
    if (have_rows < s.rows || have_columns < s.columns) {
        draw_size_message(t, s, have_columns, have_rows);
        return;
    }
    // Besides ending the message state, this lets read_keys pass on the keys held meanwhile.
    t.too_small = false;
    const FrameChanges changes = frame_changes(t.frame, s);
    if (changes.full) werase(stdscr);
    // Cells lie row by row: with 80 columns, index 165 is row 2, column 5.
    for (uint32_t i : changes.cells) draw_cell(t, int(i / s.columns), int(i % s.columns), s.cells[i], s.mono);
    const int visibility = cursor_visibility(s);
    if (visibility == 0) {
        leaveok(stdscr, TRUE);
    } else {
        leaveok(stdscr, FALSE);
        // Drawing cells moves the curses cursor, so it is placed after them; with leaveok off, the
        // refresh leaves the terminal's cursor here.
        wmove(stdscr, s.cursor_row, s.cursor_column);
    }
    set_cursor(t, visibility);
    wnoutrefresh(stdscr);
    doupdate();
}

void apply_resize(TerminalState& t)
{
    // Cleared before the size is read: a SIGWINCH arriving after this sets it again, and the newer
    // size is picked up on another pass.
    t.resize_pending = 0;
    struct winsize ws {};
    // If the size cannot be read or is zero, curses keeps the size it has, but the full repaint
    // below is still asked for.
    if (ioctl(t.output_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resizeterm(ws.ws_row, ws.ws_col);
    t.frame.valid = false;
    t.too_small = false;
    // Makes the next refresh clear the terminal and send everything, since a resize may have
    // disturbed what curses believes is there.
    clearok(curscr, TRUE);
}
