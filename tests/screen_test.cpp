// Screen library: adapter set-up, cursor, cell access, text output, fills, frames, scrolls
// and clears, on every output path and adapter where it matters.
#include "support/screen_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Attribute 0x07 with the character 0x2E.
constexpr uint16_t DOT = 0x072E;  // the background the text tests draw on

// These classes add nothing to the fixture; they just give the tests below their suite names.
class ScrInit : public ScreenFixture {};
class ScrCursor : public ScreenFixture {};
class ScrLines : public ScreenFixture {};
class ScrPrintf : public ScreenFixture {};
class ScrRetrace : public ScreenFixture {};
class ScrBiosOutput : public ScreenFixture {};

// --- Adapter and mode detection ---

TEST_F(ScrInit, ModeTable)
{
    // A segment of 0 stands for modes without direct cell access, and there BIOS function 0xFE is
    // not expected to be called. In mode 7 the segment follows the equipment word, not the mode:
    // 0x0021 has bits 4-5 = 10, which gives 0xB800 where 0xB000 is otherwise expected. With the
    // multitasker the shadow buffer's segment replaces either one.
    const struct {
        const char* name;
        MachineConfig config;
        uint16_t rows, columns;
        uint8_t mode, mono, retrace_wait, ega;
        uint16_t segment;
        bool shadow_query;
    } cases[] = {
        {"cga mode 3", machine_config(Adapter::CGA, 3), 25, 80, 3, 0, 1, 0, 0xB800, true},
        {"cga mode 1", machine_config(Adapter::CGA, 1), 25, 40, 1, 0, 1, 0, 0xB800, true},
        {"cga mode 4 graphics", machine_config(Adapter::CGA, 4), 25, 40, 4, 0, 1, 0, 0, false},
        {"ega 43 rows", machine_config(Adapter::EGA, 3, 43), 43, 80, 3, 0, 0, 1, 0xB800, true},
        {"vga 25 rows", machine_config(Adapter::VGA, 3), 25, 80, 3, 0, 0, 1, 0xB800, true},
        {"vga 50 rows", machine_config(Adapter::VGA, 3, 50), 50, 80, 3, 0, 0, 1, 0xB800, true},
        {"mda mode 7", machine_config(Adapter::MDA), 25, 80, 7, 1, 0, 0, 0xB000, true},
        {"hercules mode 7", machine_config(Adapter::HERCULES), 25, 80, 7, 1, 0, 0, 0xB000, true},
        {"mda, equipment says colour", machine_config(Adapter::MDA, 7, 25, false, 0x0021), 25, 80, 7, 1, 0, 0,
         0xB800, true},
        {"vga mode 7", machine_config(Adapter::VGA, 7), 25, 80, 7, 1, 0, 1, 0xB000, true},
        {"vga mode 7, equipment bits 4-5 = 10", machine_config(Adapter::VGA, 7, 25, false, 0x0021), 25, 80, 7, 1,
         0, 1, 0xB800, true},
        {"ega mode 15", machine_config(Adapter::EGA, 15), 25, 80, 15, 1, 0, 1, 0, false},
        {"vga mode 19", machine_config(Adapter::VGA, 19), 25, 40, 19, 0, 0, 1, 0, false},
        {"vga mode 18", machine_config(Adapter::VGA, 18), 30, 80, 18, 0, 0, 1, 0, false},
        {"vga multitasker", machine_config(Adapter::VGA, 3, 25, true), 25, 80, 3, 0, 0, 1, SHADOW_BUFFER_SEGMENT,
         true},
        {"mda multitasker", machine_config(Adapter::MDA, 7, 25, true), 25, 80, 7, 1, 0, 0, SHADOW_BUFFER_SEGMENT,
         true},
        {"vga graphics, multitasker", machine_config(Adapter::VGA, 18, 25, true), 30, 80, 18, 0, 0, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.config);
        // Taken before scr_init so that the cursor checks compare with what the machine had, not
        // with something start-up may have changed.
        const DisplaySnapshot before = snap();
        scr_init();
        const ScreenState& s = screen_state;
        EXPECT_EQ(s.initialised, 1);
        EXPECT_EQ(s.rows, c.rows);
        EXPECT_EQ(s.columns, c.columns);
        EXPECT_EQ(s.video_mode, c.mode);
        EXPECT_EQ(s.mono, c.mono);
        EXPECT_EQ(s.retrace_wait, c.retrace_wait);
        EXPECT_EQ(s.ega, c.ega);
        EXPECT_EQ(s.display_segment, c.segment);
        EXPECT_EQ(s.display_offset, 0);
        EXPECT_EQ(bios_calls(0xFE), c.shadow_query ? 1u : 0u);
        EXPECT_EQ(s.page, 0);
        // The cursor as the machine had it: the line under the DOS prompt.
        EXPECT_EQ(s.startup_cursor_shape, before.cursor_shape);
        EXPECT_EQ(s.cursor_shape, before.cursor_shape);
        EXPECT_EQ(s.text_row, before.cursor_row);
        EXPECT_EQ(s.text_column, before.cursor_column);
        EXPECT_EQ(s.cursor_cache, (CursorPos{before.cursor_column, before.cursor_row}));
        // Row 1 is not the zero of a cleared state, so the comparisons above cannot succeed merely
        // because start-up left the field untouched.
        EXPECT_EQ(s.text_row, 1);
    }
}

TEST_F(ScrInit, DirectOutputWritesTheShownDisplay)
{
    const struct {
        const char* name;
        MachineConfig config;
    } cases[] = {
        {"cga", machine_config(Adapter::CGA)},
        {"mda", machine_config(Adapter::MDA)},
        {"vga 50 rows", machine_config(Adapter::VGA, 3, 50)},
        {"vga multitasker", machine_config(Adapter::VGA, 3, 25, true)},
        {"hercules multitasker", machine_config(Adapter::HERCULES, 7, 25, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.config);
        scr_init();
        // The last row depends on the adapter: with 50 rows it is row 49, whose last cell is 49 *
        // 80 + 79 = 3999, far beyond a 25-row screen.
        const uint16_t last = uint16_t(screen_state.rows - 1);
        scr_put_cell(last, 79, 0x1F41);
        scr_put_cell(0, 0, 0x4E42);
        EXPECT_EQ(cell(last, 79), 0x1F41) << screen();
        EXPECT_EQ(cell(0, 0), 0x4E42) << screen();
        // Reading back through the library alone would not reveal an address error shared by
        // reading and writing, hence the separate look at the shown display above.
        EXPECT_EQ(scr_get_cell(last, 79), 0x1F41);
    }
}

TEST_F(ScrInit, SecondInitChangesNothing)
{
    boot(machine_config(Adapter::VGA, 3, 50));
    scr_init();
    scr_goto(7, 9);
    // A copy, not a reference, because it is compared with the live state after the second call.
    const ScreenState first = screen_state;
    // Changes the machine without telling the library. If the second scr_init looked at the
    // adapter again it would pick up 40 columns; the call counter is read after this so that the
    // mode set itself does not count.
    bios_set_mode(1);
    const uint32_t calls = machine->video.bios_call_total;
    scr_init();
    EXPECT_TRUE(screen_state == first);
    EXPECT_EQ(machine->video.bios_call_total, calls);
}

// After scr_done a new start-up reads the adapter afresh but keeps what the first one
// cleared; a switch to mode 7 on a monochrome display writes the memory at B000.
TEST_F(ScrInit, RestartAfterSwitchToMode7)
{
    boot(machine_config(Adapter::VGA, 3));
    scr_init();
    ASSERT_EQ(screen_state.mono, 0);
    // Start-up does nothing while the library counts as initialised, so this call is what allows
    // the second scr_init to read mode 7.
    scr_done();
    scr_set_mode(7);
    scr_init();
    EXPECT_EQ(screen_state.video_mode, 7);
    // A fresh start in VGA mode 7 gives mono = 1 in the mode table; here it stays 0 because the
    // first start-up, in mode 3, had cleared it.
    EXPECT_EQ(screen_state.mono, 0);
    EXPECT_EQ(screen_state.retrace_wait, 0);
    EXPECT_EQ(screen_state.display_segment, 0xB000);
    EXPECT_EQ(screen_state.cursor_shape, CURSOR_SHAPE_MONO);
    // Setting the mode sent the cursor to the top row, and start-up takes the text position from
    // the cursor.
    EXPECT_EQ(screen_state.text_row, 0);
    scr_put_cell(3, 4, 0x0741);
    EXPECT_EQ(cell(3, 4), 0x0741) << screen();
}

TEST_F(ScrInit, DoneWithoutInitDoesNothing)
{
    // No start-up has run, so there is no cursor shape to give back: the BIOS must not be called
    // and the state must keep its default values.
    scr_done();
    EXPECT_EQ(machine->video.bios_call_total, 0u);
    EXPECT_TRUE(screen_state == ScreenState{});
}

TEST_F(ScrInit, DoneMovesCursorToTextPositionAndRestoresShapeOnce)
{
    // Read before scr_init, as this is the shape scr_done has to bring back.
    const uint16_t found = snap().cursor_shape;
    scr_init();
    scr_set_cursor_shape(0x0E0F);   // another shape in use: the one found at start comes back
    // Two hides without a matching show: scr_done must make the cursor visible all the same, and
    // it leaves the nesting count at 2.
    scr_cursor_off();
    scr_cursor_off();
    scr_goto(5, 6);
    scr_done();
    const DisplaySnapshot s = snap();
    EXPECT_EQ(s.cursor_row, 5);
    EXPECT_EQ(s.cursor_column, 6);
    EXPECT_EQ(s.cursor_shape, found);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(screen_state.hide_count, 2);
    EXPECT_EQ(screen_state.initialised, 0);

    const uint32_t calls = machine->video.bios_call_total;
    // Moves the text position so that a second scr_done which still acted would be seen to move
    // the cursor from row 5 to row 8.
    scr_goto(8, 8);
    scr_done();
    EXPECT_EQ(machine->video.bios_call_total, calls);
    EXPECT_EQ(snap().cursor_row, 5);
}

TEST_F(ScrInit, ModeCallsGoToTheBiosOnly)
{
    scr_init();
    const ScreenState before = screen_state;
    scr_set_mode(0x101);  // low 8 bits: mode 1
    EXPECT_EQ(scr_get_mode(), 1);
    // The display really has 40 columns now, while the library's state still describes the earlier
    // mode. Code that switches modes this way has to run start-up again, as the restart test does.
    EXPECT_EQ(snap().columns, 40);
    EXPECT_TRUE(screen_state == before);
}

// --- Cursor ---

TEST_F(ScrCursor, NestedHideAndShow)
{
    scr_init();
    const uint16_t shape = screen_state.cursor_shape;

    scr_cursor_on();  // nothing to undo
    EXPECT_EQ(screen_state.hide_count, 0);
    EXPECT_EQ(bios_calls(0x01), 0u);

    // BIOS function 0x01 sets the cursor shape. The first hide calls it, and the second just
    // raises the count to 2, so one call in total is expected.
    scr_cursor_off();
    scr_cursor_off();
    EXPECT_EQ(snap().cursor_shape, CURSOR_HIDDEN);
    EXPECT_FALSE(snap().cursor_visible);
    EXPECT_EQ(bios_calls(0x01), 1u);

    // Lowers the count from 2 to 1, so the cursor stays hidden and the BIOS is left alone.
    scr_cursor_on();
    EXPECT_FALSE(snap().cursor_visible);
    EXPECT_EQ(bios_calls(0x01), 1u);

    scr_set_cursor_shape(0x0E0F);  // hidden: takes effect when shown
    EXPECT_EQ(snap().cursor_shape, CURSOR_HIDDEN);
    EXPECT_EQ(bios_calls(0x01), 1u);

    // The count reaches 0 and the cursor comes back with the shape chosen while it was hidden, not
    // with the one it had before.
    scr_cursor_on();
    EXPECT_EQ(snap().cursor_shape, 0x0E0F);
    EXPECT_EQ(bios_calls(0x01), 2u);
    EXPECT_EQ(screen_state.hide_count, 0);

    scr_set_cursor_shape(shape);  // visible: at once
    EXPECT_EQ(snap().cursor_shape, shape);
    EXPECT_EQ(bios_calls(0x01), 3u);
}

TEST_F(ScrCursor, SyncMovesOnlyWhenTheCacheDiffers)
{
    scr_init();
    scr_sync_cursor();  // already at the text position found at start-up
    EXPECT_EQ(bios_calls(0x02), 0u);

    scr_goto(0x0203, 0x0104);  // low 8 bits: row 3, column 4
    EXPECT_EQ(snap().cursor_row, 1) << "scr_goto moved the cursor";
    // The first call moves the cursor and updates the cache; the second finds the cache equal to
    // the text position and makes no BIOS call, so the total stays at one.
    scr_sync_cursor();
    scr_sync_cursor();
    EXPECT_EQ(bios_calls(0x02), 1u);
    EXPECT_EQ(snap().cursor_row, 3);
    EXPECT_EQ(snap().cursor_column, 4);
    // CursorPos names the column first, the other way round from scr_goto.
    EXPECT_EQ(screen_state.cursor_cache, (CursorPos{4, 3}));
}

TEST_F(ScrCursor, DirectTextLeavesTheVisibleCursorUntilDone)
{
    scr_init();
    scr_goto(10, 20);
    // Direct output advances the text column from 20 to 23 but leaves the hardware cursor where
    // start-up found it, at row 1, column 0. The cursor catches up in scr_done.
    scr_puts("abc");
    EXPECT_EQ(snap().cursor_row, 1);
    EXPECT_EQ(snap().cursor_column, 0);
    EXPECT_EQ(bios_calls(0x02), 0u);
    scr_done();
    EXPECT_EQ(snap().cursor_row, 10);
    EXPECT_EQ(snap().cursor_column, 23);
}

// --- 25 and 43/50 line switches ---

TEST_F(ScrLines, Switches)
{
    enum Op { TO_8X8, TO_25 };
    // A text row that no longer fits is brought to the last row: 40 and 42 both become 24 on 25
    // lines. The mode_sets column counts calls of BIOS function 0x00: one to reach 43 or 50 lines,
    // two to go back to 25, and none when the rows are already right or the adapter has no such
    // switch.
    const struct {
        const char* name;
        MachineConfig config;
        Op op;
        uint16_t start_row;
        uint16_t want_rows, want_row;
        uint8_t want_mode;
        uint32_t mode_sets;
    } cases[] = {
        {"vga 25 -> 50, row 10 kept", machine_config(Adapter::VGA), TO_8X8, 10, 50, 10, 3, 1},
        {"ega 25 -> 43", machine_config(Adapter::EGA), TO_8X8, 24, 43, 24, 3, 1},
        {"vga mode 7 -> 50", machine_config(Adapter::VGA, 7), TO_8X8, 3, 50, 3, 7, 1},
        {"vga 50 -> 25, row 40 to 24", machine_config(Adapter::VGA, 3, 50), TO_25, 40, 25, 24, 3, 2},
        {"ega 43 -> 25", machine_config(Adapter::EGA, 3, 43), TO_25, 42, 25, 24, 3, 2},
        {"vga 50 -> 50: stops", machine_config(Adapter::VGA, 3, 50), TO_8X8, 40, 50, 40, 3, 0},
        {"vga 25 -> 25: stops", machine_config(Adapter::VGA), TO_25, 10, 25, 10, 3, 0},
        {"cga: no 8x8 switch", machine_config(Adapter::CGA), TO_8X8, 10, 25, 10, 3, 0},
        {"mda: no 8x8 switch", machine_config(Adapter::MDA), TO_8X8, 10, 25, 10, 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.config);
        scr_init();
        scr_goto(c.start_row, 7);
        // Copied before the switch so that columns, segment and cursor shape can be shown to
        // survive it.
        const ScreenState before = screen_state;
        if (c.op == TO_8X8)
            scr_set_43_50_lines();
        else
            scr_set_25_lines();
        const ScreenState& s = screen_state;
        // Each case leaves the library uninitialised, including those that stop early, so scr_init
        // has to run again before normal use.
        EXPECT_EQ(s.initialised, 0);
        EXPECT_EQ(s.rows, c.want_rows);
        EXPECT_EQ(snap().rows, c.want_rows);
        EXPECT_EQ(s.text_row, c.want_row);
        EXPECT_EQ(s.text_column, 7);
        EXPECT_EQ(s.video_mode, c.want_mode);
        EXPECT_EQ(bios_calls(0x00), c.mode_sets);
        EXPECT_EQ(s.columns, before.columns);
        EXPECT_EQ(s.display_segment, before.display_segment);
        EXPECT_EQ(s.cursor_shape, before.cursor_shape);
        // scr_done put the cursor at the text position before the switch.
        EXPECT_EQ(s.cursor_cache, (CursorPos{7, uint8_t(c.start_row)}));
        // The display's cursor shape after a completed switch is 0x0007, while the library's own
        // cursor_shape field keeps its earlier value, as checked above.
        if (c.op == TO_8X8 && c.mode_sets != 0) {
            EXPECT_EQ(snap().cursor_shape, 0x0007);
            EXPECT_TRUE(machine->video.alternate_print_screen);
        }
    }
}

TEST_F(ScrLines, SwitchRunsStartUpWhenUninitialised)
{
    // Called without scr_init: the switch fills in the columns itself, asks the BIOS for the mode
    // once with function 0x0F, and ends uninitialised like the other switches.
    scr_set_43_50_lines();
    EXPECT_EQ(screen_state.columns, 80);
    EXPECT_EQ(screen_state.rows, 50);
    EXPECT_EQ(screen_state.initialised, 0);
    EXPECT_EQ(bios_calls(0x0F), 1u);
}

// --- Text output ---

class ScrPutc : public ScreenFixture, public testing::WithParamInterface<OutputPath> {};

TEST_P(ScrPutc, ControlCodesWrapAndScroll)
{
    // Tabs go to the next multiple of 8 but stop at column 79: 3 gives 8, 8 gives 16, and 75 would
    // give 80 and is cut to 79. Vertical tab and form feed act as a line feed and return their own
    // code, except on the last row, where the scroll makes the result 10.
    const struct {
        const char* name;
        uint16_t row, column, code;
        uint16_t want_row, want_column, result;
        bool written, scrolled;
    } cases[] = {
        {"printable", 5, 10, 'A', 5, 11, 'A', true, false},
        {"only the low 8 bits count", 5, 10, 0x141, 5, 11, 'A', true, false},
        {"code 1 is a glyph", 5, 10, 1, 5, 11, 1, true, false},
        {"escape is a glyph", 5, 10, 27, 5, 11, 27, true, false},
        {"code 255", 5, 10, 255, 5, 11, 255, true, false},
        {"last column wraps", 5, 79, 'A', 6, 0, 'A', true, false},
        {"last cell scrolls", 24, 79, 'A', 24, 0, 'A', true, true},
        {"below the screen: back onto the last row", 30, 79, 'A', 24, 0, 'A', true, true},
        {"delete ignored", 5, 10, 127, 5, 10, 127, false, false},
        {"bell", 5, 10, 7, 5, 10, 7, false, false},
        {"backspace", 5, 10, 8, 5, 9, 8, false, false},
        {"backspace at column 0", 5, 0, 8, 5, 0, 8, false, false},
        {"tab from 0", 5, 0, 9, 5, 8, 9, false, false},
        {"tab from 3", 5, 3, 9, 5, 8, 9, false, false},
        {"tab from 8", 5, 8, 9, 5, 16, 9, false, false},
        {"tab from 75", 5, 75, 9, 5, 79, 9, false, false},
        {"tab from 79", 5, 79, 9, 5, 79, 9, false, false},
        {"line feed", 5, 10, 10, 6, 0, 10, false, false},
        {"line feed on last row", 24, 10, 10, 24, 0, 10, false, true},
        {"vertical tab", 5, 10, 11, 6, 0, 11, false, false},
        {"vertical tab on last row", 24, 10, 11, 24, 0, 10, false, true},
        {"form feed", 5, 10, 12, 6, 0, 12, false, false},
        {"form feed on last row", 24, 10, 12, 24, 0, 10, false, true},
        {"carriage return", 5, 10, 13, 5, 0, 13, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(GetParam());
        int bells = 0;
        machine->hooks.bell = [&bells] { ++bells; };
        scr_fill(DOT, 0, 0, 24, 79);
        // The rest of the screen is filled with one repeated cell, so this odd one makes a shift
        // visible: a scroll takes it from row 1 to row 0.
        scr_put_cell(1, 79, 0x0755);  // shows a scroll
        // Set after the fill because both the written character and the blank line that a scroll
        // brings in use the current colour, 0x1E.
        scr_set_colour(0x1E);
        std::vector<uint16_t> want = snap().cells;

        scr_goto(c.row, c.column);
        EXPECT_EQ(scr_putc(c.code), c.result);
        EXPECT_EQ(screen_state.text_row, c.want_row);
        EXPECT_EQ(screen_state.text_column, c.want_column);
        // Code 7 must ring the bell exactly once; none of the other codes may ring it.
        EXPECT_EQ(bells, c.code == 7 ? 1 : 0);

        // A start on row 30 writes nothing visible and has no place in the 2000 expected cells, as
        // 30 * 80 + 79 = 2479.
        if (c.written && c.row < 25) want[size_t(c.row) * 80 + c.column] = uint16_t(0x1E00 | uint8_t(c.code));
        // Has to follow the character's own change: a character written at row 24, column 79 moves
        // up to row 23 with the scroll.
        if (c.scrolled) {
            want.erase(want.begin(), want.begin() + 80);
            want.insert(want.end(), 80, 0x1E20);
        }
        expect_cells(want);
    }
}

// Runs the whole table once for each output path, so the three must agree on position, result and
// picture.
INSTANTIATE_TEST_SUITE_P(Paths, ScrPutc,
                         testing::Values(OutputPath::DIRECT, OutputPath::DIRECT_RETRACE, OutputPath::BIOS),
                         output_path_test_name);

TEST_F(ScrPrintf, FormatsAndCutsAt81Characters)
{
    scr_init();
    scr_fill(DOT, 0, 0, 24, 79);
    scr_set_colour(0x1F);

    scr_goto(0, 0);
    // Of the 100 characters 81 are printed: 80 fill row 0 and the last one goes to row 1, column
    // 0. The text position ends at column 1 and the cell there must still hold the background.
    scr_printf("%s", std::string(100, 'x').c_str());
    EXPECT_EQ(screen_state.text_row, 1);
    EXPECT_EQ(screen_state.text_column, 1);
    EXPECT_EQ(cell(0, 79), 0x1F78);
    EXPECT_EQ(cell(1, 0), 0x1F78);
    EXPECT_EQ(cell(1, 1), DOT) << screen();

    scr_goto(3, 0);
    scr_printf("%d/%s/%c", 42, "ab", 'z');
    EXPECT_EQ(screen_state.text_column, 7);
    // The text form of the display takes 81 characters per row here, so row 3 starts at 3 * 81.
    // Eight are compared though seven were printed, to show that the next cell was left alone.
    EXPECT_EQ(display_text(snap()).substr(3 * 81, 8), "42/ab/z.");
}

TEST_F(ScrPrintf, OutsideTextIsPrintedAsData)
{
    scr_init();
    // Passed as an argument, the percent signs are plain text. Used as the format itself, %s and
    // %n would make printf take arguments that are not there. All 14 characters must appear
    // unchanged.
    const char* data = "C:\\100% %s%n%d";
    scr_goto(2, 0);
    scr_printf("%s", data);
    const std::string row = display_text(snap()).substr(2 * 81, std::strlen(data));
    EXPECT_EQ(row, data) << screen();
    EXPECT_EQ(screen_state.text_column, std::strlen(data));
}

// --- Cells, fills and frames on every path ---

class ScrCells : public ScreenFixture, public testing::WithParamInterface<OutputPath> {};

TEST_P(ScrCells, PutAndGetUseTheLow8BitsOfRowAndColumn)
{
    start(GetParam());
    // Remembered because cell access must not move the text position, even on the BIOS path, where
    // the hardware cursor does move.
    const uint16_t text_row = screen_state.text_row, text_column = screen_state.text_column;
    scr_put_cell(0x103, 0x204, 0x4E41);
    EXPECT_EQ(cell(3, 4), 0x4E41) << screen();
    EXPECT_EQ(scr_get_cell(3, 4), 0x4E41);
    // Other high bytes than in the write, but 0x203 and 0x104 still reduce to row 3, column 4.
    EXPECT_EQ(scr_get_cell(0x203, 0x104), 0x4E41);
    EXPECT_EQ(screen_state.text_row, text_row);
    EXPECT_EQ(screen_state.text_column, text_column);
}

TEST_P(ScrCells, WriteCharKeepsTheTextPosition)
{
    start(GetParam());
    scr_set_colour(0x2F);
    // In the last column scr_putc would wrap to the next row; scr_write_char has to leave the
    // position at column 79.
    scr_goto(4, 79);
    scr_write_char(0x141);
    EXPECT_EQ(cell(4, 79), 0x2F41) << screen();
    EXPECT_EQ(screen_state.text_row, 4);
    EXPECT_EQ(screen_state.text_column, 79);
}

TEST_P(ScrCells, FillWritesTheRectangleOnly)
{
    start(GetParam());
    scr_fill(DOT, 0, 0, 24, 79);
    std::vector<uint16_t> want = snap().cells;
    // Both corners belong to the rectangle: rows 3 to 4 and columns 5 to 8 make 8 cells.
    scr_fill(0x1F41, 3, 5, 4, 8);
    for (int row = 3; row <= 4; ++row)
        for (int column = 5; column <= 8; ++column) want[size_t(row) * 80 + column] = 0x1F41;
    expect_cells(want);

    scr_fill(0x2F42, 6, 0, 5, 79);  // top below bottom
    scr_fill(0x2F42, 0, 9, 24, 8);  // left right of right
    expect_cells(want);
}

TEST_P(ScrCells, FrameShapes)
{
    // An empty list of rows selects the cell-by-cell expectation below. The flat cases show which
    // piece wins when edges coincide: on one row the bottom corners remain, in one column the
    // right-hand corners, and a single cell ends as the bottom-right corner.
    const struct {
        const char* name;
        uint16_t style, attribute, top, left, bottom, right;
        std::vector<std::string> want;  // the frame's rows; '.' is an untouched cell
    } cases[] = {
        {"single 0x6F", FRAME_SINGLE, 0x6F, 10, 24, 15, 55, {}},
        {"double 3x4", FRAME_DOUBLE, 0x1F, 2, 3, 4, 6, {"\xC9\xCD\xCD\xBB", "\xBA..\xBA", "\xC8\xCD\xCD\xBC"}},
        {"solid", FRAME_SOLID, 0x1F, 2, 3, 4, 5, {"\xDB\xDB\xDB", "\xDB.\xDB", "\xDB\xDB\xDB"}},
        {"double horizontal", FRAME_DOUBLE_HORIZONTAL, 0x1F, 2, 3, 4, 5, {"\xD5\xCD\xB8", "\xB3.\xB3", "\xD4\xCD\xBE"}},
        {"double vertical", FRAME_DOUBLE_VERTICAL, 0x1F, 2, 3, 4, 5, {"\xD6\xC4\xB7", "\xBA.\xBA", "\xD3\xC4\xBD"}},
        {"one row", FRAME_SINGLE, 0x1F, 7, 3, 7, 6, {"\xC0\xC4\xC4\xD9"}},
        {"one column", FRAME_SINGLE, 0x1F, 7, 3, 10, 3, {"\xBF", "\xB3", "\xB3", "\xD9"}},
        {"one cell", FRAME_DOUBLE, 0x1F, 7, 3, 7, 3, {"\xBC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(GetParam());
        // A known background makes it visible if the frame touches its inside or anything around
        // it.
        scr_fill(DOT, 0, 0, 24, 79);
        std::vector<uint16_t> want = snap().cells;
        const auto set = [&](int row, int column, uint8_t ch) {
            want[size_t(row) * 80 + column] = uint16_t((c.attribute << 8) | ch);
        };
        if (c.want.empty()) {
            // The installer's panel frame, cell by cell.
            set(10, 24, 0xDA);
            set(10, 55, 0xBF);
            set(15, 24, 0xC0);
            set(15, 55, 0xD9);
            // The edges run between the corners, so columns 24 and 55 are left out here and rows
            // 10 and 15 in the next loop.
            for (int column = 25; column <= 54; ++column) {
                set(10, column, 0xC4);
                set(15, column, 0xC4);
            }
            for (int row = 11; row <= 14; ++row) {
                set(row, 24, 0xB3);
                set(row, 55, 0xB3);
            }
        } else {
            for (size_t r = 0; r < c.want.size(); ++r)
                for (size_t k = 0; k < c.want[r].size(); ++k)
                    if (c.want[r][k] != '.') set(int(c.top + r), int(c.left + k), uint8_t(c.want[r][k]));
        }
        scr_frame(c.style, c.attribute, c.top, c.left, c.bottom, c.right);
        expect_cells(want);
    }
}

TEST_P(ScrCells, UnknownFrameStyleDrawsNothing)
{
    start(GetParam());
    const std::vector<uint16_t> want = snap().cells;
    // Neither number is a known style, so the call must return without drawing, whichever output
    // path is in use.
    scr_frame(5, 0x1F, 2, 2, 6, 6);
    scr_frame(0xFFFF, 0x1F, 2, 2, 6, 6);
    expect_cells(want);
}

TEST_P(ScrCells, ScrollUp)
{
    start(GetParam());
    scr_fill(DOT, 0, 0, 24, 79);
    // Gives each row its own letter in column 3, from 0x0741 on row 0 to 0x0759 on row 24, so the
    // result shows which row moved where.
    for (uint16_t row = 0; row < 25; ++row) scr_put_cell(row, 3, uint16_t(0x0741 + row));
    std::vector<uint16_t> want = snap().cells;
    want.erase(want.begin(), want.begin() + 80);
    want.insert(want.end(), 80, 0x4F20);
    scr_goto(12, 34);
    scr_set_colour(0x4F);
    // The set-up's own BIOS calls may be in the count already, so the check below uses the
    // difference.
    const uint32_t scrolls = bios_calls(0x06);
    scr_scroll_up();
    expect_cells(want);
    // Only direct output without retrace timing moves the cells itself.
    EXPECT_EQ(bios_calls(0x06) - scrolls, GetParam() == OutputPath::DIRECT ? 0u : 1u);
    EXPECT_EQ(screen_state.text_row, 12);
    EXPECT_EQ(screen_state.text_column, 34);
}

TEST_P(ScrCells, ClearToEndOfLineAndScreen)
{
    // Clearing starts at the text position. From column 70 a row has 80 - 70 = 10 cells left; from
    // row 23, column 75 the screen has 5 + 80 = 85. A position outside the screen clears nothing,
    // not even the rows below it.
    const struct {
        const char* name;
        bool to_end_of_screen;
        uint16_t row, column;
        uint32_t cleared;  // cells from the text position on
    } cases[] = {
        {"eol mid-row", false, 5, 70, 10},
        {"eol from column 0", false, 5, 0, 80},
        {"eol at the last column", false, 5, 79, 1},
        {"eol at column 80", false, 5, 80, 0},
        {"eol beyond the row", false, 5, 200, 0},
        {"eos mid-screen", true, 23, 75, 85},
        {"eos from the top", true, 0, 0, 2000},
        {"eos at column 80", true, 5, 80, 0},
        {"eos below the screen", true, 25, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(GetParam());
        scr_fill(DOT, 0, 0, 24, 79);
        std::vector<uint16_t> want = snap().cells;
        const size_t first = size_t(c.row) * 80 + c.column;
        // With a count of 0 the loop is not entered, which matters for row 25, where the first
        // index would already lie behind the last cell.
        for (size_t i = 0; i < c.cleared; ++i) want[first + i] = 0x3F20;
        scr_set_colour(0x3F);
        scr_goto(c.row, c.column);
        // Read after the background fill, so that the fill's own writes are not counted as part of
        // the clear.
        const uint32_t writes = bios_calls(0x09);
        if (c.to_end_of_screen)
            scr_clear_eos();
        else
            scr_clear_eol();
        expect_cells(want);
        EXPECT_EQ(screen_state.text_row, c.row);
        EXPECT_EQ(screen_state.text_column, c.column);
        if (GetParam() == OutputPath::BIOS) {
            // One write of all the cells, at the text position.
            EXPECT_EQ(bios_calls(0x09) - writes, c.cleared ? 1u : 0u);
            // With nothing to clear, no write takes place, and the cursor position is left
            // unchecked.
            if (c.cleared) {
                EXPECT_EQ(snap().cursor_row, c.row);
                EXPECT_EQ(snap().cursor_column, c.column);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ScrCells,
                         testing::Values(OutputPath::DIRECT, OutputPath::DIRECT_RETRACE, OutputPath::BIOS),
                         output_path_test_name);

TEST_F(ScrBiosOutput, ScrollWindowBySignedCount)
{
    // The count is taken as a signed 8-bit number: 0x00FE is 254 - 256 = -2, so the window moves
    // down by two. Zero does not mean no movement but blanks the whole window.
    const struct {
        const char* name;
        int16_t lines;
        std::vector<int> want_rows;  // source row of each window row 2..6, or -1 for a blank
    } cases[] = {
        {"up 2", 2, {4, 5, 6, -1, -1}},
        {"down 1", -1, {-1, 2, 3, 4, 5}},
        {"0x00FE is down 2", 0x00FE, {-1, -1, 2, 3, 4}},
        {"0 blanks the window", 0, {-1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(OutputPath::DIRECT);
        // Gives each row a letter of its own across its full width, so a wrong source row is
        // recognised in any column.
        for (uint16_t row = 0; row < 25; ++row) scr_fill(uint16_t(0x0741 + row), row, 0, row, 79);
        // Kept apart from the expected picture: source rows have to be read as they were before
        // the scroll, not from rows already replaced.
        const std::vector<uint16_t> before = snap().cells;
        std::vector<uint16_t> want = before;
        for (int k = 0; k < 5; ++k)
            for (int column = 3; column <= 10; ++column) {
                // For "up 2" the first window row, 2, takes its cells from row 4, and the last two
                // rows have no source and become blanks in attribute 0x5E.
                const int from = c.want_rows[size_t(k)];
                want[size_t(2 + k) * 80 + column] = from < 0 ? 0x5E20 : before[size_t(from) * 80 + column];
            }
        scr_scroll_window(c.lines, 2, 3, 6, 10, 0x5E);
        expect_cells(want);
    }
}

TEST_F(ScrBiosOutput, PutCellLeavesCursorOnTheCellAndCacheTrue)
{
    start(OutputPath::BIOS);
    scr_put_cell(7, 9, 0x1F41);
    EXPECT_EQ(snap().cursor_row, 7);
    EXPECT_EQ(snap().cursor_column, 9);
    EXPECT_EQ(screen_state.cursor_cache, (CursorPos{9, 7}));
    // Taken after the cell write, which moved the cursor itself; from here on no further move is
    // expected.
    const uint32_t moves = bios_calls(0x02);
    scr_goto(7, 9);
    scr_sync_cursor();
    EXPECT_EQ(bios_calls(0x02), moves);
    scr_putc('B');  // already in place: no cursor move, the character over the cell
    EXPECT_EQ(bios_calls(0x02), moves);
    // Overwrites the 0x1F41 put there before: 'B' in the current colour 0x07.
    EXPECT_EQ(cell(7, 9), 0x0742);
}

TEST_F(ScrBiosOutput, GraphicsModesUseTheBios)
{
    const struct {
        const char* name;
        MachineConfig config;
    } cases[] = {
        {"ega mode 15", machine_config(Adapter::EGA, 15)},
        {"vga mode 18", machine_config(Adapter::VGA, 18)},
        {"cga mode 6", machine_config(Adapter::CGA, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boot(c.config);
        scr_init();
        // The condition for this test: with no segment to write to, the library has to go through
        // the BIOS.
        ASSERT_EQ(screen_state.display_segment, 0);
        scr_fill(0x1F20, 0, 0, 2, 9);
        scr_frame(FRAME_SINGLE, 0x1F, 0, 0, 2, 9);
        scr_goto(1, 1);
        scr_set_colour(0x1E);
        scr_printf("%s", "OK");
        EXPECT_EQ(cell(0, 0), 0x1FDA) << screen();
        EXPECT_EQ(cell(1, 1), 0x1E4F) << screen();
        EXPECT_EQ(cell(1, 2), 0x1E4B) << screen();
        EXPECT_EQ(scr_get_cell(2, 9), 0x1FD9);
        // No access to display memory was seen at all, so drawing, text and the read of the corner
        // went through BIOS calls.
        EXPECT_EQ(machine->crt.display_accesses, 0u);
    }
}

// --- Retrace timing on CGA ---

struct TraceLog {
    std::vector<BusEvent> events;
    // The hook refers to this object, so the log must not move or end while the machine can still
    // report events to it.
    void attach(Machine& m)
    {
        m.hooks.trace = [this](const BusEvent& e) { events.push_back(e); };
    }
};

TEST_F(ScrRetrace, MainScreenMakesNoSnow)
{
    start(OutputPath::DIRECT_RETRACE);
    // Makes sure that the library chose to wait for the retrace; otherwise the test would not
    // exercise the timed path.
    ASSERT_EQ(screen_state.retrace_wait, 1);
    TraceLog log;
    log.attach(*machine);
    scr_fill(0x1F20, 0, 0, 24, 79);
    scr_frame(FRAME_DOUBLE, 0x1F, 0, 0, 24, 79);
    scr_goto(1, 25);
    scr_set_colour(0x1C);
    scr_printf("%s", "VELMARSH `93 INSTALL");
    EXPECT_EQ(scr_get_cell(1, 25), 0x1C56);
    // After 20 characters the text position is row 1, column 45, so this clears 35 cells. The next
    // call clears from the same position to the end of the screen.
    scr_clear_eol();
    scr_clear_eos();

    EXPECT_EQ(machine->crt.snow, 0u) << screen();
    EXPECT_TRUE(machine->cpu.interrupts_enabled);
    uint64_t accesses = 0;
    for (const BusEvent& e : log.events) {
        // Port reads and interrupt switches are in the log too; the two rules below concern
        // display memory accesses.
        if (e.kind != BusEventKind::DISPLAY_READ && e.kind != BusEventKind::DISPLAY_WRITE) continue;
        ++accesses;
        ASSERT_TRUE(e.retrace) << "access " << accesses << " while the CRT draws";
        ASSERT_FALSE(e.interrupts_enabled) << "access " << accesses << " with interrupts enabled";
    }
    // The fill alone writes 25 * 80 = 2000 cells, so a smaller count would mean that accesses were
    // missing from the log.
    EXPECT_GT(accesses, 2000u);
    // Row 0 lies above the cleared area, so the double frame's corner must still be there.
    EXPECT_EQ(cell(0, 0), 0x1FC9) << screen();
}

TEST_F(ScrRetrace, WithoutRetraceWaitTheCgaShowsSnow)
{
    start(OutputPath::DIRECT_RETRACE);
    // Switched off after start-up on the same CGA. The fill then writes without waiting, which
    // proves that the snow counter works and that a zero in the other tests means something.
    screen_state.retrace_wait = 0;
    scr_fill(0x1F20, 0, 0, 24, 79);
    EXPECT_GT(machine->crt.snow, 0u);
}

// A retrace already in progress is let pass with interrupts enabled; they go off only for
// the wait for the next one.
TEST_F(ScrRetrace, WaitForRetraceInProgressRunsWithInterruptsEnabled)
{
    start(OutputPath::DIRECT_RETRACE);
    machine->crt.clock = uint64_t(CRT_VISIBLE_LINES) * CRT_TICKS_PER_LINE + 5;  // inside a vertical retrace
    TraceLog log;
    log.attach(*machine);
    scr_put_cell(0, 0, 0x1F41);
    ASSERT_FALSE(log.events.empty());
    size_t i = 0;
    // Counts the leading reads with bit 0 set, which belong to the retrace already running;
    // interrupts must still be enabled during each of them.
    for (; i < log.events.size() && log.events[i].kind == BusEventKind::PORT_READ && (log.events[i].value & 1); ++i)
        EXPECT_TRUE(log.events[i].interrupts_enabled);
    EXPECT_GT(i, size_t(RETRACE_POLLS)) << "the vertical retrace was not waited out";
    // Both log entries i and i + 1 are looked at next, so they have to exist.
    ASSERT_LT(i + 1, log.events.size());
    EXPECT_EQ(log.events[i].kind, BusEventKind::PORT_READ);  // the read that shows drawing
    EXPECT_TRUE(log.events[i].interrupts_enabled);
    // Interrupts go off directly after the read that saw the retrace end, and the STI at the end
    // of the log turns them on again after the cell is written.
    EXPECT_EQ(log.events[i + 1].kind, BusEventKind::CLI);
    EXPECT_EQ(log.events.back().kind, BusEventKind::STI);
    EXPECT_EQ(machine->crt.snow, 0u);
}

}  // namespace
