// Screen rectangle save and restore: buffer order, the round trip, the BIOS path's cursor,
// and on CGA the retrace discipline (no snow, bursts only inside vertical retraces).
#include "support/screen_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A cell that tells its place: attribute 0x10 + row, character = column.
uint16_t pattern(int row, int column) { return uint16_t(((0x10 + row) << 8) | uint8_t(column)); }

// Paints display memory from `base` directly, bypassing the library and the CRT clock.
void paint_pattern(uint32_t base, int rows, int columns)
{
    // Cells are stored row after row with two bytes each, so on an 80-column layout row 1, column
    // 2 lies at base + (80 + 2) * 2 = base + 164.
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            uint8_t* p = mem_host(base + uint32_t(row * columns + column) * 2, 2);
            // The character goes to the lower address and the attribute after it: row 5, column 10
            // is 0x150A and is stored as 0x0A, 0x15. The column is kept in 8 bits, so columns up
            // to 255 stay distinct.
            const uint16_t v = pattern(row, column);
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        }
}

// Reads a cell straight from memory with the same byte order paint_pattern writes, so a result can
// be checked without relying on the library under test.
uint16_t memory_cell(uint32_t lin)
{
    const uint8_t* p = mem_host(lin, 2);
    return uint16_t(p[0] | (p[1] << 8));
}

// Cannot be mistaken for a painted cell: pattern attributes run from 0x10 to 0x28 on 25 rows,
// while this value has 0xDE in the high byte.
constexpr uint16_t SENTINEL = 0xDEAD;

class ScrRect : public ScreenFixture, public testing::WithParamInterface<OutputPath> {
protected:
    // The machine must be started first, because the address to paint is looked up from it.
    void start_with_pattern()
    {
        start(GetParam());
        paint_pattern(shown_text_base(*machine), 25, 80);
    }
};

TEST_P(ScrRect, BufferIsRowMajor)
{
    start_with_pattern();
    // The rectangle has 2 * 3 = 6 cells. The two spare slots must keep the sentinel, which shows
    // that the save stops at the end of the rectangle.
    std::vector<uint16_t> buffer(8, SENTINEL);
    scr_save_rect(buffer.data(), 5, 10, 6, 12);
    const std::vector<uint16_t> want = {pattern(5, 10), pattern(5, 11), pattern(5, 12), pattern(6, 10),
                                        pattern(6, 11), pattern(6, 12), SENTINEL,       SENTINEL};
    EXPECT_EQ(buffer, want);

    // The smallest rectangle, at the last cell of the screen (index 24 * 80 + 79 = 1999), must
    // store one value and leave the next slot alone.
    std::vector<uint16_t> one(2, SENTINEL);
    scr_save_rect(one.data(), 24, 79, 24, 79);
    EXPECT_EQ(one, (std::vector<uint16_t>{pattern(24, 79), SENTINEL}));
}

TEST_P(ScrRect, RestoreWritesExactlyTheRectangle)
{
    start_with_pattern();
    std::vector<uint16_t> want = snap().cells;
    const std::vector<uint16_t> buffer = {0x4E41, 0x4E42, 0x4E43, 0x1F44, 0x1F45, 0x1F46};
    scr_restore_rect(buffer.data(), 23, 77, 24, 79);
    // The rectangle touches the right edge and the last row: its cells are indexes 1917 to 1919
    // and 1997 to 1999. A wrong row step or one cell too many would show up in the comparison of
    // the whole screen.
    std::copy(buffer.begin(), buffer.begin() + 3, want.begin() + 23 * 80 + 77);
    std::copy(buffer.begin() + 3, buffer.end(), want.begin() + 24 * 80 + 77);
    expect_cells(want);

    // A one-cell restore takes just the first buffer value; the five values after it must not
    // reach the screen.
    scr_restore_rect(buffer.data(), 0, 0, 0, 0);
    want[0] = 0x4E41;
    expect_cells(want);
}

// The installer's dialog area: saved, drawn over, put back.
TEST_P(ScrRect, RestoreAfterDrawingGivesBackTheScreen)
{
    start_with_pattern();
    const std::vector<uint16_t> before = snap().cells;
    scr_goto(3, 4);
    scr_set_colour(0x1C);
    // Both bounds are inclusive: rows 10 to 15 make 6 and columns 24 to 65 make 42, so 252 cells.
    // The sentinel count below shows that each slot was filled.
    std::vector<uint16_t> buffer(6 * 42, SENTINEL);
    scr_save_rect(buffer.data(), 10, 24, 15, 65);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), SENTINEL), 0);

    scr_fill(0x0F20, 10, 24, 15, 65);
    scr_frame(FRAME_SINGLE, 0x0F, 10, 24, 15, 65);
    scr_goto(12, 28);
    scr_printf("%s", "Not enough memory");
    // Without this check the test would also pass if the drawing calls had changed nothing and
    // there were nothing to restore.
    ASSERT_NE(snap().cells, before);
    // Printing the message moved the text position, so it is set back here; the checks below then
    // show that the restore leaves position and colour as it finds them.
    scr_goto(3, 4);

    scr_restore_rect(buffer.data(), 10, 24, 15, 65);
    expect_cells(before);
    EXPECT_EQ(screen_state.text_row, 3);
    EXPECT_EQ(screen_state.text_column, 4);
    EXPECT_EQ(screen_state.colour, 0x1C);
    EXPECT_TRUE(machine->cpu.interrupts_enabled);
}

TEST_P(ScrRect, EmptyRectangleTouchesNothing)
{
    start_with_pattern();
    const std::vector<uint16_t> before = snap().cells;
    std::vector<uint16_t> buffer(4, SENTINEL);
    // The save has its bottom above its top and the restore has its left beyond its right, so both
    // ways of being empty are covered. Neither the buffer nor the screen may change.
    scr_save_rect(buffer.data(), 6, 10, 5, 12);
    scr_restore_rect(buffer.data(), 5, 12, 6, 10);
    EXPECT_EQ(buffer, std::vector<uint16_t>(4, SENTINEL));
    expect_cells(before);
}

INSTANTIATE_TEST_SUITE_P(Paths, ScrRect,
                         testing::Values(OutputPath::DIRECT, OutputPath::DIRECT_RETRACE, OutputPath::BIOS),
                         output_path_test_name);

class ScrRectBios : public ScreenFixture {};

// The cursor ends on the bottom-right cell and the cache says so, so the next text output
// puts the cursor back at the text position rather than writing where the cursor was left.
TEST_F(ScrRectBios, CursorEndsBottomRightAndCacheFollows)
{
    start(OutputPath::BIOS);
    paint_pattern(shown_text_base(*machine), 25, 80);
    // Puts both the text position and the real cursor at row 3, column 4, so finding the cursor at
    // row 15, column 65 afterwards can only be the work of the save.
    scr_goto(3, 4);
    scr_sync_cursor();
    std::vector<uint16_t> buffer(6 * 42);

    scr_save_rect(buffer.data(), 10, 24, 15, 65);
    EXPECT_EQ(snap().cursor_row, 15);
    EXPECT_EQ(snap().cursor_column, 65);
    EXPECT_EQ(screen_state.cursor_cache, (CursorPos{65, 15}));
    // The character must land at the text position, 'Z' being 0x5A in colour 0x07, and the cell
    // under the parked cursor must keep its pattern. This also advances the text column to 5,
    // which the last check expects.
    scr_putc('Z');
    EXPECT_EQ(cell(3, 4), 0x075A) << screen();
    EXPECT_EQ(cell(15, 65), pattern(15, 65)) << screen();

    scr_restore_rect(buffer.data(), 10, 24, 15, 65);
    EXPECT_EQ(snap().cursor_row, 15);
    EXPECT_EQ(snap().cursor_column, 65);
    scr_sync_cursor();
    EXPECT_EQ(snap().cursor_row, 3);
    EXPECT_EQ(snap().cursor_column, 5);
}

class ScrRectDirect : public ScreenFixture, public testing::WithParamInterface<OutputPath> {};

// Rows of the rectangle are 199 cells apart on a 200-column layout: every rectangle row is
// still copied from and to its own place.
TEST_P(ScrRectDirect, RowStepAbove127Cells)
{
    start(GetParam());
    const uint32_t base = shown_text_base(*machine);
    // Changes the layout the library works with after start-up. From the end of a one-cell row to
    // the next row is then 200 - 1 = 199 cells, or 398 bytes.
    screen_state.columns = 200;
    paint_pattern(base, 3, 200);
    std::vector<uint16_t> buffer(3, SENTINEL);
    scr_save_rect(buffer.data(), 0, 5, 2, 5);
    EXPECT_EQ(buffer, (std::vector<uint16_t>{pattern(0, 5), pattern(1, 5), pattern(2, 5)}));

    const std::vector<uint16_t> back = {0x4E41, 0x4E42, 0x4E43};
    scr_restore_rect(back.data(), 0, 5, 2, 5);
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(memory_cell(base + uint32_t(row * 200 + 5) * 2), back[size_t(row)]);
        // The cells left and right of the restored column must keep the pattern, so a write that
        // is off by one cell is caught.
        EXPECT_EQ(memory_cell(base + uint32_t(row * 200 + 4) * 2), pattern(row, 4));
        EXPECT_EQ(memory_cell(base + uint32_t(row * 200 + 6) * 2), pattern(row, 6));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ScrRectDirect, testing::Values(OutputPath::DIRECT, OutputPath::DIRECT_RETRACE),
                         output_path_test_name);

// --- The CGA retrace discipline, seen on the bus ---

enum class Copy { NONE, PHASE_A_CELL, PHASE_B_CELL, BURST };

// One stretch with interrupts disabled: the port reads and display accesses inside it.
struct Window {
    std::vector<BusEvent> reads;
    std::vector<BusEvent> accesses;
    bool closed = false;  // ended by an STI

    // Tells the way of copying from the bus traffic alone. More than one access is a burst. A
    // single access after exactly RETRACE_POLLS reads, each with bit 0 set, is a phase A cell; a
    // different read count or a read with bit 0 clear makes it phase B.
    Copy kind() const
    {
        if (accesses.empty()) return Copy::NONE;
        if (accesses.size() > 1) return Copy::BURST;
        const bool all_blanked = std::all_of(reads.begin(), reads.end(), [](const BusEvent& e) { return e.value & 1; });
        return reads.size() == size_t(RETRACE_POLLS) && all_blanked ? Copy::PHASE_A_CELL : Copy::PHASE_B_CELL;
    }
};

struct BusLog {
    std::vector<BusEvent> events;
    // The hook holds a pointer to this log, so the log must stay alive and in place for as long as
    // the machine can still send it events.
    void attach(Machine& m)
    {
        m.hooks.trace = [this](const BusEvent& e) { events.push_back(e); };
    }
    // Each CLI opens a window and the next STI closes it; events outside a window are dropped. A
    // window that no STI ended stays in the result with closed false, so callers can detect it.
    std::vector<Window> windows() const
    {
        std::vector<Window> out;
        bool open = false;
        for (const BusEvent& e : events) {
            if (e.kind == BusEventKind::CLI) {
                out.emplace_back();
                open = true;
            } else if (e.kind == BusEventKind::STI) {
                if (open) out.back().closed = true;
                open = false;
            } else if (open) {
                (e.kind == BusEventKind::PORT_READ ? out.back().reads : out.back().accesses).push_back(e);
            }
        }
        return out;
    }
};

class ScrRectRetrace : public ScreenFixture {
protected:
    // Also called by hand from the case loop below, to give each case a newly started machine and
    // a freshly painted screen.
    void SetUp() override
    {
        start(OutputPath::DIRECT_RETRACE);
        ASSERT_EQ(screen_state.retrace_wait, 1);
        paint_pattern(shown_text_base(*machine), 25, 80);
    }
};

uint64_t line_start(uint32_t line) { return uint64_t(line) * CRT_TICKS_PER_LINE; }

TEST_F(ScrRectRetrace, NoSnowAndBurstsOnlyInVerticalRetrace)
{
    const std::vector<uint16_t> before = snap().cells;
    BusLog log;
    log.attach(*machine);
    std::vector<uint16_t> screen_buffer(25 * 80), dialog(6 * 42);
    scr_save_rect(screen_buffer.data(), 0, 0, 24, 79);
    scr_save_rect(dialog.data(), 10, 24, 15, 65);
    scr_restore_rect(screen_buffer.data(), 0, 0, 24, 79);
    scr_restore_rect(dialog.data(), 10, 24, 15, 65);

    EXPECT_EQ(machine->crt.snow, 0u);
    EXPECT_TRUE(machine->cpu.interrupts_enabled);
    EXPECT_EQ(screen_buffer, before);
    expect_cells(before);

    int bursts = 0, horizontal_cells = 0, vertical_cells = 0;
    for (const Window& w : log.windows()) {
        // A window that stayed open would mean interrupts were left disabled between two copies or
        // at the end.
        ASSERT_TRUE(w.closed);
        for (const BusEvent& a : w.accesses) {
            ASSERT_TRUE(a.retrace) << "display access while the CRT draws";
            ASSERT_FALSE(a.interrupts_enabled);
        }
        switch (w.kind()) {
        case Copy::BURST:
            ++bursts;
            ASSERT_LE(w.accesses.size(), size_t(BURST_CELLS));
            // Six blanked reads, the last inside the vertical retrace (status bit 3).
            ASSERT_EQ(w.reads.size(), size_t(RETRACE_POLLS));
            for (const BusEvent& r : w.reads) ASSERT_EQ(r.value & 0x01, 0x01);
            ASSERT_EQ(w.reads.back().value & 0x08, 0x08);
            break;
        case Copy::PHASE_A_CELL: ++vertical_cells; break;
        case Copy::PHASE_B_CELL: ++horizontal_cells; break;
        case Copy::NONE: break;
        }
    }
    // All three ways of copying must have occurred, otherwise the checks in the loop could pass
    // without having looked at one of them.
    EXPECT_GT(bursts, 0);
    EXPECT_GT(horizontal_cells, 0);
    EXPECT_GT(vertical_cells, 0);
}

TEST_F(ScrRectRetrace, BufferSameWithRetraceWaitSetOrClear)
{
    std::vector<uint16_t> timed(25 * 80, SENTINEL), untimed(25 * 80, SENTINEL);
    machine->crt.clock = line_start(150) + 3;
    scr_save_rect(timed.data(), 0, 0, 24, 79);
    screen_state.retrace_wait = 0;
    scr_save_rect(untimed.data(), 0, 0, 24, 79);
    EXPECT_EQ(timed, untimed);
    EXPECT_EQ(timed, snap().cells);

    // Restore a different picture both ways: the display ends the same.
    std::vector<uint16_t> picture(6 * 42);
    // The letters repeat every 26 cells while a row has 42, so rows differ: the first starts with
    // 0x2F41 and the second, at i = 42, with 0x2F51. Mixed-up rows would be noticed.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint16_t(0x2F00 | (0x41 + i % 26));
    scr_restore_rect(picture.data(), 10, 24, 15, 65);
    const std::vector<uint16_t> untimed_screen = snap().cells;
    // Painting the pattern again removes the first restore's result, so the timed restore has to
    // produce the picture itself.
    paint_pattern(shown_text_base(*machine), 25, 80);
    screen_state.retrace_wait = 1;
    scr_restore_rect(picture.data(), 10, 24, 15, 65);
    expect_cells(untimed_screen);
}

// Whichever way the last cell was copied, interrupts are on again at return.
TEST_F(ScrRectRetrace, InterruptsEnabledWhateverPathTheLastCellTook)
{
    // The clock picks the point in the frame where the save starts. In the third case 10 cells end
    // in a burst of 9, so one was copied singly before it; in the fourth 250 of 255 go in one
    // burst and the last cell follows singly.
    const struct {
        const char* name;
        uint64_t clock;
        uint16_t columns, width;
        Copy last;
        size_t longest_burst;
    } cases[] = {
        {"drawing: one cell per horizontal retrace", line_start(10), 80, 5, Copy::PHASE_B_CELL, 0},
        {"vertical retrace in progress", line_start(210), 80, 5, Copy::PHASE_A_CELL, 0},
        {"vertical retrace begins: burst", line_start(199), 80, 10, Copy::BURST, 9},
        {"burst capped, rest in the same retrace", line_start(199), 255, 255, Copy::PHASE_A_CELL, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        screen_state.columns = c.columns;
        paint_pattern(shown_text_base(*machine), 1, c.columns);
        machine->crt.clock = c.clock;
        // Attached after the set-up so that the log holds the events of the save alone.
        BusLog log;
        log.attach(*machine);
        std::vector<uint16_t> buffer(c.width + 1, SENTINEL);
        scr_save_rect(buffer.data(), 0, 0, 0, uint16_t(c.width - 1));

        EXPECT_TRUE(machine->cpu.interrupts_enabled);
        ASSERT_FALSE(log.events.empty());
        EXPECT_EQ(log.events.back().kind, BusEventKind::STI);
        const std::vector<Window> windows = log.windows();
        // Searched from the end and skipping windows without an access, since a window may hold
        // nothing but port reads.
        auto last = std::find_if(windows.rbegin(), windows.rend(), [](const Window& w) { return !w.accesses.empty(); });
        ASSERT_NE(last, windows.rend());
        EXPECT_EQ(last->kind(), c.last);
        size_t longest = 0;
        for (const Window& w : windows)
            if (w.kind() == Copy::BURST) longest = std::max(longest, w.accesses.size());
        EXPECT_EQ(longest, c.longest_burst);
        EXPECT_EQ(machine->crt.snow, 0u);
        for (uint16_t column = 0; column < c.width; ++column) EXPECT_EQ(buffer[column], pattern(0, column));
        EXPECT_EQ(buffer[c.width], SENTINEL);

        // The same rectangle back: the restore ends with interrupts on as well.
        scr_restore_rect(buffer.data(), 0, 0, 0, uint16_t(c.width - 1));
        EXPECT_TRUE(machine->cpu.interrupts_enabled);
        EXPECT_EQ(machine->crt.snow, 0u);
        // The log ends with this pass of the loop, so the hook that points to it has to be removed
        // first.
        machine->hooks.trace = nullptr;
    }
}

}  // namespace
